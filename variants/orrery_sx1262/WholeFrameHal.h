#pragma once
// The driver's hardware layer for the emulated chip: every SPI command frame goes to the bus in one
// transfer (the emulator executes whole frames), and the driver's 1 µs settling pauses are skipped.

#include <ArduinoHal.h>

#include <cstddef>
#include <cstdint>

class WholeFrameHal : public ArduinoHal {
 public:
  WholeFrameHal(SPIClass& spi, SPISettings settings) : ArduinoHal(spi, settings) {}

  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override;
  void delayMicroseconds(unsigned long us) override;
};
