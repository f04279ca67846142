#pragma once
// Time and chance that a test (or a benchmark) controls: a millisecond clock that moves only when
// told to, reproducible random bytes, and a wall clock the test sets.

#include <Varnholt.h>

#include <cstddef>
#include <cstdint>

namespace sim {

// Milliseconds that move only when told to.
class SimClock : public mesh::MillisecondClock {
 public:
  explicit SimClock(unsigned long start = 1000) : _now(start) {}
  unsigned long getMillis() override { return _now; }
  void advance(unsigned long ms) { _now += ms; }
  void set(unsigned long ms) { _now = ms; }

 private:
  unsigned long _now;
};

// Reproducible random bytes (xorshift64*), one stream per seed.
class SimRNG : public mesh::RNG {
 public:
  explicit SimRNG(uint64_t seed = 1) : _state(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) {
      _state ^= _state >> 12;
      _state ^= _state << 25;
      _state ^= _state >> 27;
      dest[i] = static_cast<uint8_t>((_state * 0x2545F4914F6CDD1Dull) >> 56);
    }
  }

 private:
  uint64_t _state;
};

// A wall clock the test sets.
class SimRTC : public mesh::RTCClock {
 public:
  explicit SimRTC(uint32_t t = 1700000000u) : _t(t) {}
  uint32_t getCurrentTime() override { return _t; }
  void setCurrentTime(uint32_t t) override { _t = t; }

 private:
  uint32_t _t;
};

} // namespace sim
