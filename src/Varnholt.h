#pragma once
// The core's view of its surroundings: time, randomness and the board it runs on.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mesh {

// Monotonic milliseconds, used for every schedule of the node.
class MillisecondClock {
 public:
  virtual ~MillisecondClock() = default;
  virtual unsigned long getMillis() = 0;
};

// Wall clock in seconds since 1970.
class RTCClock {
  uint32_t last_unique = 0;

 public:
  virtual ~RTCClock() = default;
  virtual uint32_t getCurrentTime() = 0;
  virtual void setCurrentTime(uint32_t time) = 0;
  virtual void tick() {}

  // Never the same value twice in a run: runs ahead of the clock when asked more than once a second.
  uint32_t getCurrentTimeUnique() {
    uint32_t t = getCurrentTime();
    if (t > last_unique) {
      last_unique = t;
      return t;
    }
    return ++last_unique;
  }
  // Notes that t was handed out already (in an earlier run, say, for something kept since): the
  // unique values that follow are all above it.
  void noteUsed(uint32_t t) {
    if (t > last_unique) last_unique = t;
  }
};

// A source of random bytes.
class RNG {
 public:
  virtual ~RNG() = default;
  virtual void random(uint8_t* dest, size_t sz) = 0;

  // A value in [min, max); callers pass max > min.
  uint32_t nextInt(uint32_t min, uint32_t max) {
    uint32_t num;
    random(reinterpret_cast<uint8_t*>(&num), sizeof(num));
    return min + (num % (max - min));
  }
};

// The hardware platform as the node sees it.
class MainBoard {
 public:
  virtual ~MainBoard() = default;
  virtual uint16_t getBattMilliVolts() = 0;
  virtual float getMCUTemperature() { return NAN; }
  virtual bool setAdcMultiplier(float) { return false; }
  virtual float getAdcMultiplier() const { return 0.0f; }
  virtual const char* getManufacturerName() const = 0;
  virtual void onBeforeTransmit() {}
  virtual void onAfterTransmit() {}
  virtual void reboot() = 0;
  virtual void powerOff() {}
  virtual void onBootComplete() {}
  virtual uint32_t getIRQGpio() { return UINT32_MAX; }
  virtual void sleep(uint32_t /*secs*/) {}
  virtual void idle(uint32_t max_ms) = 0;
  virtual uint32_t getGpio() { return 0; }
  virtual void setGpio(uint32_t /*values*/) {}
  virtual uint8_t getStartupReason() const = 0;
  virtual bool getBootloaderVersion(char* /*version*/, size_t /*max_len*/) { return false; }
  virtual bool startOTAUpdate(const char* /*id*/, char* /*reply*/) { return false; }
  virtual bool setLoRaFemLnaEnabled(bool) { return false; }
  virtual bool canControlLoRaFemLna() const { return false; }
  virtual bool isLoRaFemLnaEnabled() const { return false; }
  virtual bool setLoRaFemPaGainEnabled(bool) { return false; }
  virtual bool canControlLoRaFemPaGain() const { return false; }
  virtual bool isLoRaFemPaGainEnabled() const { return false; }
  virtual bool isExternalPowered() { return false; }
  virtual uint16_t getBootVoltage() { return 0; }
  virtual uint32_t getResetReason() const { return 0; }
  virtual const char* getResetReasonString(uint32_t /*reason*/) { return "Not available"; }
  virtual uint8_t getShutdownReason() const { return 0; }
  virtual const char* getShutdownReasonString(uint8_t /*reason*/) { return "Not available"; }
};

} // namespace mesh
