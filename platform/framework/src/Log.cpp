// The framework's log: one line per message on standard output.

#include "PortduinoLog.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int MAX_MESSAGE = 255;

void logLine(const char* format, va_list args) {
  char line[MAX_MESSAGE + 2];
  int len = vsnprintf(line, MAX_MESSAGE + 1, format, args);
  if (len < 0) return;
  if (len > MAX_MESSAGE) len = MAX_MESSAGE;
  line[len++] = '\n';
  // One write per line, so lines from different threads never interleave.
  fwrite(line, 1, static_cast<size_t>(len), stdout);
}

} // namespace

void portduinoError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logLine(format, args);
  va_end(args);
}

void portduinoInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  logLine(format, args);
  va_end(args);
}
