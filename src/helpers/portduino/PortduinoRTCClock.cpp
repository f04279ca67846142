/*
 * Stores only the difference from the host clock, so a later change of the host's time shifts this
 * clock too.
 */
#include <helpers/portduino/PortduinoRTCClock.h>

#include <ctime>

int64_t PortduinoRTCClock::hostTime() {
  return static_cast<int64_t>(::time(nullptr));
}

uint32_t PortduinoRTCClock::getCurrentTime() {
  return static_cast<uint32_t>(hostTime()) + static_cast<uint32_t>(_offset);
}

void PortduinoRTCClock::setCurrentTime(uint32_t time) {
  _offset = static_cast<int64_t>(time) - hostTime();
}
