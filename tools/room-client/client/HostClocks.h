#pragma once
// The client's time and randomness, from the host; or, once the medium says it keeps simulated time,
// from the medium: every clock here then reads that time, and the random bytes are a sequence drawn
// from the medium's seed and the node id, so that a run repeats exactly.

#include <Varnholt.h>

#include <cstdint>

namespace roomclient {

// Switches every clock below to simulated time: `now_us` reads it, `start_epoch_s` is the wall clock
// at its start. Call once, right after joining the medium.
void useSimulatedTime(uint64_t (*now_us)(const void* source), const void* source, uint64_t start_epoch_s,
                      uint64_t seed, uint32_t node_id);
bool simulatedTime();

// Milliseconds of the monotonic clock since the object was made (in simulated time: since its start).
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

// Bytes from the operating system's random source (in simulated time: the seeded sequence).
class OsRandom : public mesh::RNG {
 public:
  void random(uint8_t* dest, size_t sz) override;
};

// Wall-clock seconds with a fraction, for event times.
double wallSeconds();

} // namespace roomclient
