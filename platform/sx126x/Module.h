#pragma once
// One SX126x on the bus: its pins and its SPI command frames. A write frame is the opcode, fixed
// parameters and data; a read frame is the opcode, fixed parameters, one status byte, then the data.
// Each frame waits for BUSY low first (unless told not to) and is sent in one spiTransfer call, and the
// status byte the chip clocked out is checked.

#include <cstddef>
#include <cstdint>

#include "ArduinoHal.h"

class Module {
 public:
  // Longest frame: opcode, two address bytes, status, 256 data bytes.
  static constexpr size_t MAX_FRAME = 4 + 256;
  // Longest wait for BUSY low before a command.
  static constexpr unsigned long BUSY_TIMEOUT_MS = 100;

  Module(ArduinoHal* hal, uint32_t cs, uint32_t irq, uint32_t rst, uint32_t gpio);

  // Chip select high and idle, reset released, BUSY and DIO1 as inputs.
  void init();

  uint32_t getCs() const { return _cs; }
  uint32_t getIrq() const { return _irq; } // DIO1
  uint32_t getRst() const { return _rst; }
  uint32_t getGpio() const { return _gpio; } // BUSY

  int16_t SPIwriteStream(uint8_t cmd, const uint8_t* data, size_t len, bool waitForBusy = true,
                         bool verify = true);
  int16_t SPIwriteStream(const uint8_t* cmd, size_t cmdLen, const uint8_t* data, size_t len,
                         bool waitForBusy = true, bool verify = true);
  int16_t SPIreadStream(uint8_t cmd, uint8_t* data, size_t len, bool waitForBusy = true, bool verify = true);
  int16_t SPIreadStream(const uint8_t* cmd, size_t cmdLen, uint8_t* data, size_t len, bool waitForBusy = true,
                        bool verify = true);

  // RADIOLIB_ERR_NONE once BUSY is low, RADIOLIB_ERR_SPI_CMD_TIMEOUT after timeoutMs.
  int16_t waitForBusyLow(unsigned long timeoutMs = BUSY_TIMEOUT_MS);

  // The status byte as a driver result.
  static int16_t statusToResult(uint8_t status);

  ArduinoHal* hal;

 private:
  int16_t transferFrame(const uint8_t* cmd, size_t cmdLen, bool write, const uint8_t* dataOut,
                        uint8_t* dataIn, size_t len, bool waitForBusy, bool verify);

  uint32_t _cs, _irq, _rst, _gpio;
  uint8_t _out[MAX_FRAME];
  uint8_t _in[MAX_FRAME];
};
