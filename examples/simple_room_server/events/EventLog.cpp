/*
 * Formats and writes the operator's log lines. log() renders the caller's text and hands it to
 * write() with the clock's time, and write() adds the time stamp and line end. Both drop a line
 * whose level is not enabled before formatting anything.
 */
#include "EventLog.h"

#include <helpers/UtcDateTime.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

bool EventLog::parseLevel(const char* text, Level& out) {
  // The order must match the Level enum, as the index is cast to it. On no match, out keeps its
  // value.
  static const char* const NAMES[] = {"off", "events", "debug"};
  for (uint8_t i = 0; i < 3; i++) {
    if (strcmp(text, NAMES[i]) == 0) {
      out = Level(i);
      return true;
    }
  }
  return false;
}

void EventLog::keyPrefix(char* out, const uint8_t* pub_key) {
  snprintf(out, KEY_PREFIX_SIZE, "%02X%02X%02X%02X", pub_key[0], pub_key[1], pub_key[2], pub_key[3]);
}

void EventLog::write(Level level, uint32_t utc_secs, const char* format, ...) {
  if (!enabled(level)) return;
  char line[LINE_SIZE];
  UtcDateTime t = toUtcDateTime(utc_secs);
  int n = snprintf(line, sizeof(line), "%04d-%02d-%02dT%02d:%02d:%02dZ ", t.year, t.month, t.day, t.hour,
                   t.minute, t.second);
  if (n < 0) return;
  va_list args;
  va_start(args, format);
  int m = vsnprintf(line + n, sizeof(line) - size_t(n), format, args);
  va_end(args);
  if (m < 0) return;
  size_t len = size_t(n) + size_t(m);
  // vsnprintf returns the length the full text would have had, so len can exceed the buffer. With
  // a 21-character stamp and 300 characters of text, 321 is cut to 254 and the newline makes 255
  // bytes.
  if (len > sizeof(line) - 2) len = sizeof(line) - 2;
  line[len++] = '\n';
  // One write per line: lines never interleave with other output to the same place.
  _out->write(reinterpret_cast<const uint8_t*>(line), len);
}

void EventLog::log(Level level, const char* format, ...) {
  if (!enabled(level) || _clock == nullptr) return;
  char text[LINE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // Passed through "%s" so that a percent sign in the finished text is not read as a format.
  write(level, _clock->getCurrentTime(), "%s", text);
}
