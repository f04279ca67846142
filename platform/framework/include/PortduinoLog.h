#pragma once
// The framework's log: error and information lines on standard output. Each message is cut to 255
// characters and followed by "\n".

void portduinoError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void portduinoInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
