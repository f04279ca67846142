#pragma once
// The SX1262 stack of the program (hardware layer, module, CustomSX1262, its wrapper) on the framework's
// SPI bus and pins, with the framework's time on a clock the test moves. The chip on the bus is the
// test's: a scripted one or an emulated SX1262.

#include <CustomSX1262.h>
#include <CustomSX1262Wrapper.h>
#include <WholeFrameHal.h>

#include <Arduino.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace radio_test {

class TestClock : public HostClock {
 public:
  uint64_t now_us = 1'000'000;
  uint64_t nowMicros() override { return now_us; }
  void sleepMicros(uint64_t us) override { now_us += us; }
};

class TestBoard : public mesh::MainBoard {
 public:
  uint16_t getBattMilliVolts() override { return 4200; }
  const char* getManufacturerName() const override { return "test"; }
  void reboot() override {}
  void idle(uint32_t) override {}
  uint8_t getStartupReason() const override { return 0; }
};

// Records every SPI transfer as one frame.
class RecordingChip : public SPIChip {
 public:
  std::vector<std::vector<uint8_t>> frames;

  // The frames that began with opcode `op`.
  std::vector<std::vector<uint8_t>> framesOf(uint8_t op) const {
    std::vector<std::vector<uint8_t>> r;
    for (const auto& f : frames)
      if (!f.empty() && f[0] == op) r.push_back(f);
    return r;
  }

 protected:
  void record(const uint8_t* out, size_t len) { frames.emplace_back(out, out + len); }
};

constexpr uint32_t PIN_NSS = 1, PIN_RESET = 2, PIN_BUSY = 3, PIN_DIO1 = 4;

class RadioRig : public ::testing::Test {
 protected:
  TestClock clock;
  TestBoard board;
  WholeFrameHal hal{SPI, SPISettings(2000000, MSBFIRST, SPI_MODE0)};
  Module mod{&hal, PIN_NSS, PIN_DIO1, PIN_RESET, PIN_BUSY};
  CustomSX1262 radio{&mod};
  CustomSX1262Wrapper wrapper{radio, board};

  void SetUp() override {
    setHostClock(&clock);
    millis(); // time starts here
    clock.now_us += 1'000'000;
    for (uint32_t pin = PIN_NSS; pin <= PIN_DIO1; pin++) gpioPin(pin)->setSilent(true);
  }
  void TearDown() override {
    SPI.setChip(nullptr);
    gpioUnbindAll();
    setHostClock(nullptr);
  }
  void advanceMs(uint64_t ms) { clock.now_us += ms * 1000; }
};

} // namespace radio_test
