/*
 * Exchanges bytes within the caller's receive buffer, so no scratch memory is needed and a
 * separate send buffer stays unchanged.
 */
#include "WholeFrameHal.h"

#include <cstring>

void WholeFrameHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  if (in == nullptr) {
    spi->transfer(out, nullptr, len);
    return;
  }
  if (out == nullptr) {
    // With nothing to send, zeros are clocked out.
    memset(in, 0, len);
  } else if (out != in) {
    memcpy(in, out, len);
  }
  spi->transfer(in, len); // exchanged in place
}

void WholeFrameHal::delayMicroseconds(unsigned long us) {
  if (us <= 1) return;
  ArduinoHal::delayMicroseconds(us);
}
