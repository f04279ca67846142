#pragma once
// The client's time and randomness, from the host.

#include <Varnholt.h>

namespace roomclient {

// Milliseconds of the monotonic clock since the object was made.
class SteadyMillis : public mesh::MillisecondClock {
 public:
  SteadyMillis();
  unsigned long getMillis() override;

 private:
  long long _start_ns;
};

// The host's wall clock, in seconds since 1970.
class SystemRTC : public mesh::RTCClock {
 public:
  uint32_t getCurrentTime() override;
  // The host clock is not ours to set: the offset applies to this process only.
  void setCurrentTime(uint32_t time) override;

 private:
  long long _offset = 0;
};

// Bytes from the operating system's random source.
class OsRandom : public mesh::RNG {
 public:
  void random(uint8_t* dest, size_t sz) override;
};

// Wall-clock seconds with a fraction, for event times.
double wallSeconds();

} // namespace roomclient
