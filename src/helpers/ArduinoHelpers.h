#pragma once
// The node's millisecond clock and random sources on top of the host framework.

#include <Varnholt.h>

// The framework's millis(): milliseconds since its first call.
class ArduinoMillis : public mesh::MillisecondClock {
 public:
  unsigned long getMillis() override;
};

// Fast bytes from the framework's random source (rand() modulo 256). Not for secrets.
class StdRNG : public mesh::RNG {
 public:
  // Seeds the framework's random source.
  void begin(long seed);
  void random(uint8_t* dest, size_t sz) override;
};

// Bytes from the operating system's random source, for keys. Waits as long as the system has none.
class GetrandomRNG : public mesh::RNG {
 public:
  void random(uint8_t* dest, size_t sz) override;
};
