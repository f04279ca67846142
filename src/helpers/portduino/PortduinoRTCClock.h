#pragma once
// The node's wall clock: the host's clock plus an offset set by the clock commands. The host clock
// itself is never changed.

#include <Varnholt.h>

#include <cstdint>

class PortduinoRTCClock : public mesh::RTCClock {
 public:
  // Host seconds plus the offset, cut to 32 bits (the sum wraps).
  uint32_t getCurrentTime() override;
  // The clock reads `time` from now on and runs on with the host clock.
  void setCurrentTime(uint32_t time) override;

 protected:
  // The host's seconds since 1970.
  virtual int64_t hostTime();

 private:
  int64_t _offset = 0;
};
