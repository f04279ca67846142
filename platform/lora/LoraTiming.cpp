/*
 * Computes LoRa symbol and packet durations and looks up bandwidths by kHz or by code. Both packet
 * times are counted in quarter symbols and share one conversion to microseconds. An unknown
 * bandwidth code gives 0 Hz, which the time functions turn into a duration of 0 instead of
 * dividing by it.
 */
#include "LoraTiming.h"

#include <cmath>

namespace lora {

namespace {

constexpr Bandwidth BANDWIDTHS[] = {
    {7.8f, 0x00, 7812},     {10.4f, 0x08, 10417},   {15.6f, 0x01, 15625}, {20.8f, 0x09, 20833},
    {31.25f, 0x02, 31250},  {41.7f, 0x0A, 41667},   {62.5f, 0x03, 62500}, {125.0f, 0x04, 125000},
    {250.0f, 0x05, 250000}, {500.0f, 0x06, 500000},
};

// Symbols times four, so that the quarter symbols of the preamble stay whole numbers.
uint64_t quarterSymbolsToUs(uint64_t quarters, uint8_t sf, uint32_t bw_hz) {
  if (bw_hz == 0) return 0;
  uint64_t num = quarters * (uint64_t(1) << sf) * 1000000u;
  uint64_t den = 4u * uint64_t(bw_hz);
  // Adding half the divisor rounds to the nearest microsecond.
  return (num + den / 2) / den;
}

// Sync word and start of frame delimiter: 6.25 symbols at SF5 and SF6, 4.25 above.
uint32_t sfdQuarters(uint8_t sf) {
  return sf <= 6 ? 25 : 17;
}

} // namespace

const Bandwidth* bandwidthForKhz(float khz) {
  for (const Bandwidth& b : BANDWIDTHS)
    if (std::fabs(khz - b.khz) < 0.01f) return &b;
  return nullptr;
}

uint32_t bandwidthHz(uint8_t code) {
  for (const Bandwidth& b : BANDWIDTHS)
    if (b.code == code) return b.hz;
  return 0;
}

double symbolUs(uint8_t sf, uint32_t bw_hz) {
  if (bw_hz == 0) return 0.0;
  return double(uint32_t(1) << sf) * 1e6 / double(bw_hz);
}

bool needsLowDataRate(uint8_t sf, uint32_t bw_hz) {
  // True from 16 ms per symbol, compared without division: at 125 kHz, SF11 (16.384 ms) qualifies
  // and SF10 (8.192 ms) does not.
  return bw_hz != 0 && (uint64_t(1) << sf) * 1000000u >= 16000u * uint64_t(bw_hz);
}

// The payload takes 8 symbols plus its coded blocks of `cr` symbols each.
uint64_t timeOnAirUs(const Shape& s, size_t len) {
  const int64_t pl = int64_t(len), sf = s.sf, crc = s.crc ? 1 : 0, ih = s.implicit ? 1 : 0;
  int64_t blocks;
  if (sf <= 6) {
    int64_t num = 8 * pl + 16 * crc - 4 * sf + 20 * (1 - ih);
    if (num < 0) num = 0;
    int64_t den = 4 * sf;
    blocks = (num + den - 1) / den;
  } else {
    int64_t num = 8 * pl - 4 * sf + 28 + 16 * crc - 20 * ih;
    int64_t den = 4 * (sf - (s.ldro ? 2 : 0));
    // Rounds up to whole blocks. For 10 bytes at SF7 with CRC, explicit header and no ldro, num is
    // 96 and den 28, so 4 blocks; with cr 5 that makes 28 payload symbols.
    blocks = num > 0 ? (num + den - 1) / den : 0;
  }
  uint64_t payload_symbols = 8 + uint64_t(blocks) * s.cr;
  uint64_t quarters = 4u * uint64_t(s.preamble) + sfdQuarters(s.sf) + 4u * payload_symbols;
  return quarterSymbolsToUs(quarters, s.sf, s.bw_hz);
}

uint32_t headerEndUs(uint8_t sf, uint32_t bw_hz, uint16_t preamble) {
  // The last term is the 8 symbols that timeOnAirUs() also counts before the coded blocks.
  uint64_t quarters = 4u * uint64_t(preamble) + sfdQuarters(sf) + 4u * 8u;
  return uint32_t(quarterSymbolsToUs(quarters, sf, bw_hz));
}

} // namespace lora
