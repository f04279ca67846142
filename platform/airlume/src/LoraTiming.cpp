/*
 * Computes LoRa bandwidths, symbol times and frame durations. The frame times are summed in whole
 * quarter symbols and turned into microseconds once, at the end, so rounding happens a single
 * time.
 */
#include "LoraTiming.h"

namespace airlume {

uint32_t bandwidthHz(uint8_t code) {
  switch (code) {
  case 0x00:
    return 7812;
  case 0x08:
    return 10417;
  case 0x01:
    return 15625;
  case 0x09:
    return 20833;
  case 0x02:
    return 31250;
  case 0x0A:
    return 41667;
  case 0x03:
    return 62500;
  case 0x04:
    return 125000;
  case 0x05:
    return 250000;
  case 0x06:
    return 500000;
  default:
    return 0;
  }
}

double symbolUs(uint8_t sf, uint32_t bw_hz) {
  if (bw_hz == 0) return 0.0;
  return double(uint32_t(1) << sf) * 1e6 / double(bw_hz);
}

// Symbols times four, so that the quarter symbols of the preamble stay whole numbers.
static uint64_t quarterSymbolsToUs(uint64_t quarters, uint8_t sf, uint32_t bw_hz) {
  // An unknown bandwidth yields a time of 0 instead of a division by zero.
  if (bw_hz == 0) return 0;
  uint64_t num = quarters * (uint64_t(1) << sf) * 1000000u;
  uint64_t den = 4u * uint64_t(bw_hz);
  return (num + den / 2) / den;
}

static uint32_t sfdQuarters(uint8_t sf) {
  return sf <= 6 ? 25 : 17;
} // 6.25 or 4.25 symbols

// Example: SF7, 125 kHz, 4/5, preamble 8, CRC, explicit header, 10 bytes. num is 96 and den 28, so
// 4 blocks and 8 + 4 * 5 = 28 payload symbols; 32 + 17 + 112 = 161 quarters last 41216 us.
uint64_t timeOnAirUs(const LoraShape& s, uint8_t len) {
  const int pl = len, sf = s.sf, crc = s.crc ? 1 : 0, ih = s.implicit ? 1 : 0;
  int blocks;
  if (sf <= 6) {
    int num = 8 * pl + 16 * crc - 4 * sf + 20 * (1 - ih);
    if (num < 0) num = 0;
    int den = 4 * sf;
    blocks = (num + den - 1) / den;
  } else {
    int num = 8 * pl - 4 * sf + 28 + 16 * crc - 20 * ih;
    int den = 4 * (sf - (s.ldro ? 2 : 0));
    blocks = num > 0 ? (num + den - 1) / den : 0;
  }
  uint64_t payload_symbols = 8 + uint64_t(blocks) * s.cr;
  uint64_t quarters = 4u * uint64_t(s.preamble) + sfdQuarters(s.sf) + 4u * payload_symbols;
  return quarterSymbolsToUs(quarters, s.sf, s.bw_hz);
}

// At SF7, 125 kHz and preamble 8: 32 + 17 + 32 = 81 quarters, or 20736 us.
uint32_t headerEndUs(uint8_t sf, uint32_t bw_hz, uint16_t preamble) {
  uint64_t quarters = 4u * uint64_t(preamble) + sfdQuarters(sf) + 4u * 8u;
  return uint32_t(quarterSymbolsToUs(quarters, sf, bw_hz));
}

} // namespace airlume
