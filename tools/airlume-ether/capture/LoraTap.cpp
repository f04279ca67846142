#include "capture/LoraTap.h"

#include <algorithm>

namespace ether {

namespace {

// x / d rounded to the nearest integer, halves away from zero.
long roundedDiv(long x, long d) {
  return x >= 0 ? (x + d / 2) / d : -((-x + d / 2) / d);
}

// RSSI fields hold dBm + 139.
uint8_t rssiField(int16_t rssi_x10) {
  return uint8_t(std::clamp(roundedDiv(rssi_x10, 10) + 139, 0L, 255L));
}

} // namespace

uint8_t loraTapBandwidth(uint32_t bandwidth_hz) {
  return uint8_t(std::clamp((long(bandwidth_hz) + 62'500) / 125'000, 1L, 255L));
}

void writeLoraTapHeader(uint8_t* out, const RadioParams& params, bool received, int16_t rssi_x10,
                        int16_t snr_x10) {
  uint8_t rssi = received ? rssiField(rssi_x10) : 0;
  // SNR in quarter dB, two's complement.
  int8_t snr = received ? int8_t(std::clamp(roundedDiv(long(snr_x10) * 4, 10), -128L, 127L)) : 0;
  out[0] = 0; // version
  out[1] = 0; // padding
  out[2] = 0; // header length, big-endian
  out[3] = uint8_t(LORATAP_HEADER_SIZE);
  out[4] = uint8_t(params.frequency_hz >> 24);
  out[5] = uint8_t(params.frequency_hz >> 16);
  out[6] = uint8_t(params.frequency_hz >> 8);
  out[7] = uint8_t(params.frequency_hz);
  out[8] = loraTapBandwidth(params.bandwidth_hz);
  out[9] = params.spreading_factor;
  out[10] = rssi; // packet
  out[11] = rssi; // max
  out[12] = rssi; // current
  out[13] = uint8_t(snr);
  out[14] = params.sync_word;
}

} // namespace ether
