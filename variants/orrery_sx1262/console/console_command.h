#pragma once
// The executor of framed console requests. The program defines it (running the line through the same
// command handler as typed lines); a program without it has no framed console.

// Runs one command line and writes its reply, at most 1023 characters and terminated, into reply
// (1024 bytes). The reply is empty when the command has nothing to report.
bool simConsoleCommand(const char* line, char* reply);
