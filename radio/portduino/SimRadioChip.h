#pragma once
// The pieces of the simulated radio backend: the emulated chip as the SPI bus's chip, the four pins the
// driver sees, and the library's pin callback. Used by the backend's start-up (and its tests); nothing
// else in the program touches them.

#include <GPIO.h>
#include <SPI.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim_radio {

// Every SPI transfer goes whole to the emulated chip.
class SimChip : public SPIChip {
 public:
  SimChip();
  int transfer(const uint8_t* outBuf, uint8_t* inBuf, size_t bufLen, bool deassertCS = true) override;

 private:
  std::vector<uint8_t> out_; // reused for every transfer
  std::vector<uint8_t> in_;
};

// Chip select: writes only store the level.
class NssPin : public GPIOPin {
 public:
  explicit NssPin(pin_size_t num) : GPIOPin(num, "NSS") {}
};

// The reset line: releasing it (high after low) resets the emulated chip.
class ResetPin : public GPIOPin {
 public:
  ResetPin(pin_size_t num, void (*reset)()) : GPIOPin(num, "RESET"), reset_(reset) {}
  void writePin(PinStatus s) override;

 protected:
  PinStatus readPinHardware() override { return level_; }

 private:
  void (*reset_)();
  PinStatus level_ = HIGH;
};

// An output line of the chip whose level the library reports.
class LevelPin : public GPIOPin {
 public:
  LevelPin(pin_size_t num, const char* name, const std::atomic<int>* level)
      : GPIOPin(num, name), level_(level) {}

 protected:
  PinStatus readPinHardware() override { return level_->load() != 0 ? HIGH : LOW; }

 private:
  const std::atomic<int>* level_;
};

// The interrupt line. Every burst of rises the library reports between two refreshes shows as exactly
// one rising edge, even when the line never looked low to the main thread: it then reads low once and
// wakes the idle wait, so that the next refresh sees the rise at once.
class Dio1Pin : public GPIOPin {
 public:
  Dio1Pin(pin_size_t num, void (*wake)()) : GPIOPin(num, "DIO1"), wake_(wake) {}

 protected:
  PinStatus readPinHardware() override;

 private:
  void (*wake_)();
  uint32_t seen_ = 0; // rises already delivered
  PinStatus last_ = LOW;
};

// The library's callback: pin 1 is DIO1, pin 2 BUSY; may run on the library's own thread.
void onPin(void* user, int pin, int level);

} // namespace sim_radio
