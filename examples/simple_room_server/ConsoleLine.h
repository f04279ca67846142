#pragma once
// The console line reader: typed characters gather into one command line, each echoed back; a carriage
// return (or a full buffer) completes it. Line feeds are echoed but never stored.

#include <Stream.h>

#include <cstddef>

constexpr size_t COMMAND_BUF_LEN = 152; // 151 characters and the terminator
constexpr size_t REPLY_BUF_LEN = 160;

// Takes what the console has into `command` (zero-terminated, kept between calls) and tells whether
// it now holds a complete line; then a final carriage return has been replaced by the terminator.
// Completeness is judged on the last character gathered, so text after a carriage return in the same
// call stays on the same line.
bool gatherCommandLine(Stream& console, char* command);
// As above, except that the next `held` bytes (those that arrived before the console was first read,
// counted down as they are taken) end the call at each carriage return: lines sent before the node
// read its console run one by one, in order, on the passes that follow.
bool gatherCommandLine(Stream& console, char* command, size_t& held);

// Prints "  -> ", the reply and a line end; an empty reply prints nothing.
void printCommandReply(Print& console, const char* reply);
