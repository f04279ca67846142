#pragma once
// Where the framework's time comes from. By default the host's monotonic clock and real sleeps; a test
// installs its own clock to move time by hand, so that nothing in it really sleeps.

#include <cstdint>

class HostClock {
 public:
  virtual ~HostClock() = default;
  // Monotonic microseconds from any fixed origin.
  virtual uint64_t nowMicros() = 0;
  // Sleeps that long; 0 only gives other threads a turn.
  virtual void sleepMicros(uint64_t us) = 0;
};

// Puts `clock` behind millis(), micros(), delay(), delayMicroseconds(), yield() and stream timeouts;
// nullptr puts the host's clock back. millis() starts again from 0 at its next call.
void setHostClock(HostClock* clock);
HostClock& hostClock();
