// Reading with a timeout: the gap allowed between two bytes.

#include "Arduino.h"

namespace {
// How long a waiting read pauses between two looks at the source.
constexpr uint64_t POLL_PAUSE_US = 1000;
} // namespace

int Stream::timedRead() {
  unsigned long start = millis();
  for (;;) {
    int c = read();
    if (c >= 0) return c;
    if (millis() - start >= _timeout_ms) return -1;
    hostClock().sleepMicros(POLL_PAUSE_US);
  }
}

size_t Stream::readBytes(uint8_t* buf, size_t n) {
  size_t count = 0;
  while (count < n) {
    int c = timedRead();
    if (c < 0) break;
    buf[count++] = static_cast<uint8_t>(c);
  }
  return count;
}
