#pragma once
// The Linux host board: a process that reports a full battery, sleeps in the main loop's idle wait
// and ends on reboot.

#include <Varnholt.h>

#include <cstdint>

class PortduinoBoard : public mesh::MainBoard {
 public:
  // The main loop's idle wait: sleeps up to max_ms, or less when something wakes the loop.
  using IdleWait = void (*)(uint32_t max_ms);

  // The board sleeps in `wait`, which the build that places the board supplies.
  explicit PortduinoBoard(IdleWait wait) : _wait(wait) {}

  uint16_t getBattMilliVolts() override { return 4200; }
  const char* getManufacturerName() const override { return "Portduino"; }
  // Flushes every output stream and ends the process at once with status 0; exit handlers do not run.
  void reboot() override;
  // Sleeps until max_ms have passed or something wakes the main loop.
  void idle(uint32_t max_ms) override;
  uint8_t getStartupReason() const override { return 0; }

  // Prints the start-up banner and flushes standard output.
  void begin();
  // The build's version, commit and build time, the board's name and the root of the node's files.
  virtual void printBanner();

 private:
  IdleWait _wait;
};
