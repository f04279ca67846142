/*
 * Builds and exchanges the chip's SPI command frames. The four stream methods only choose the
 * direction and the form of the opcode; transferFrame checks the sizes, waits for BUSY, fills the
 * send buffer, clocks the frame with chip select low and maps the returned status byte to a driver
 * result. Both frame buffers belong to the object, so one frame must end before another starts.
 */
#include "Module.h"

#include <cstring>

#include "RadioStatus.h"

Module::Module(ArduinoHal* hal, uint32_t cs, uint32_t irq, uint32_t rst, uint32_t gpio)
    : hal(hal), _cs(cs), _irq(irq), _rst(rst), _gpio(gpio) {}

void Module::init() {
  hal->pinMode(_cs, OUTPUT);
  hal->digitalWrite(_cs, HIGH);
  hal->pinMode(_rst, OUTPUT);
  hal->digitalWrite(_rst, HIGH);
  hal->pinMode(_gpio, INPUT);
  hal->pinMode(_irq, INPUT);
}

int16_t Module::waitForBusyLow(unsigned long timeoutMs) {
  unsigned long start = hal->millis();
  while (hal->digitalRead(_gpio) != LOW) {
    // The unsigned difference stays right when millis() wraps. The pin is read before the clock,
    // so a timeout of 0 still succeeds if BUSY is already low.
    if (hal->millis() - start >= timeoutMs) return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
    hal->yield();
  }
  return RADIOLIB_ERR_NONE;
}

// Bits 3:1 of the status byte carry the command status: 3 timeout, 4 rejected, 5 not executed. A bus
// with no chip reads all zeros or all ones.
int16_t Module::statusToResult(uint8_t status) {
  if (status == 0x00 || status == 0xFF) return RADIOLIB_ERR_CHIP_NOT_FOUND;
  // For example, 0x2A shifted right by one is 0x15, whose low three bits are 5: not executed.
  switch ((status >> 1) & 0x07) {
  case 3:
    return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
  case 4:
    return RADIOLIB_ERR_SPI_CMD_INVALID;
  case 5:
    return RADIOLIB_ERR_SPI_CMD_FAILED;
  default:
    return RADIOLIB_ERR_NONE;
  }
}

int16_t Module::SPIwriteStream(uint8_t cmd, const uint8_t* data, size_t len, bool waitForBusy, bool verify) {
  return transferFrame(&cmd, 1, true, data, nullptr, len, waitForBusy, verify);
}

int16_t Module::SPIwriteStream(const uint8_t* cmd, size_t cmdLen, const uint8_t* data, size_t len,
                               bool waitForBusy, bool verify) {
  return transferFrame(cmd, cmdLen, true, data, nullptr, len, waitForBusy, verify);
}

int16_t Module::SPIreadStream(uint8_t cmd, uint8_t* data, size_t len, bool waitForBusy, bool verify) {
  return transferFrame(&cmd, 1, false, nullptr, data, len, waitForBusy, verify);
}

int16_t Module::SPIreadStream(const uint8_t* cmd, size_t cmdLen, uint8_t* data, size_t len, bool waitForBusy,
                              bool verify) {
  return transferFrame(cmd, cmdLen, false, nullptr, data, len, waitForBusy, verify);
}

int16_t Module::transferFrame(const uint8_t* cmd, size_t cmdLen, bool write, const uint8_t* dataOut,
                              uint8_t* dataIn, size_t len, bool waitForBusy, bool verify) {
  // Reading 16 bytes from a register has cmdLen 3, so the status is at index 3, the data at 4 and
  // the total is 20.
  const size_t status_at = write ? 1 : cmdLen;
  const size_t data_at = write ? cmdLen : cmdLen + 1;
  const size_t total = data_at + len;
  if (cmd == nullptr || cmdLen == 0 || total > MAX_FRAME ||
      (len > 0 && (write ? dataOut : dataIn) == nullptr))
    return RADIOLIB_ERR_SPI_CMD_INVALID;
  if (waitForBusy) {
    int16_t state = waitForBusyLow();
    if (state != RADIOLIB_ERR_NONE) return state;
  }
  memcpy(_out, cmd, cmdLen);
  memset(_out + cmdLen, 0, total - cmdLen);
  if (write && len > 0) memcpy(_out + data_at, dataOut, len);
  memset(_in, 0, total);

  hal->spiBeginTransaction();
  hal->digitalWrite(_cs, LOW);
  hal->spiTransfer(_out, total, _in);
  hal->digitalWrite(_cs, HIGH);
  hal->spiEndTransaction();

  // The data is copied before the status is judged, so dataIn may have changed even when an error
  // is returned.
  if (!write && len > 0) memcpy(dataIn, _in + data_at, len);
  // A write frame of the opcode alone carries no status.
  if (!verify || status_at >= total) return RADIOLIB_ERR_NONE;
  return statusToResult(_in[status_at]);
}
