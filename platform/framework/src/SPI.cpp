// The SPI bus: hands each transfer whole to the installed chip.

#include "SPI.h"

#include <cstring>

SPIClass SPI;

void SPIClass::beginTransaction(const SPISettings& settings) {
  if (_chip) _chip->beginTransaction(settings.clock);
}

void SPIClass::endTransaction() {
  if (_chip) _chip->endTransaction();
}

uint8_t SPIClass::transfer(uint8_t data) {
  uint8_t in = 0;
  transfer(&data, &in, 1);
  return in;
}

// The same memory serves as source and destination, so the received bytes replace the sent ones.
void SPIClass::transfer(void* buf, size_t count) {
  uint8_t* bytes = static_cast<uint8_t*>(buf);
  transfer(bytes, bytes, count);
}

// With no chip installed the input reads as zeros, so callers never see stale memory. A null `in`
// is then left alone.
void SPIClass::transfer(const uint8_t* out, uint8_t* in, size_t count) {
  if (_chip) {
    _chip->transfer(out, in, count, true);
  } else if (in != nullptr && count > 0) {
    memset(in, 0, count);
  }
}
