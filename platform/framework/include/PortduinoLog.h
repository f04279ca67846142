#pragma once
// The framework's log: error and information lines of at most 255 characters on standard output.

void portduinoError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void portduinoInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
