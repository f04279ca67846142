/*
 * Works out symbol time, the frequency and bandwidth in whole Hz, and the time on air of a frame
 * from the radio settings.
 */
#include "LoraAirtime.h"

#include <cmath>

namespace roomclient {

namespace {
constexpr double CRYSTAL_HZ = 32e6;
constexpr double FREQ_STEPS = 33554432.0; // 2^25: the chip's frequency register resolution
} // namespace

double LoraSettings::symbolMicros() const {
  return double(uint32_t(1) << sf) * 1000.0 / bw_khz;
}

bool LoraSettings::lowDataRate() const {
  // At 125 kHz, SF11 has symbols of 16384 us and passes the limit; SF10 has 8192 us and does not.
  return symbolMicros() >= 16000.0;
}

uint32_t LoraSettings::frequencyHz() const {
  double reg = std::floor(freq_mhz * 1e6 * FREQ_STEPS / CRYSTAL_HZ);
  return uint32_t(std::lround(reg * CRYSTAL_HZ / FREQ_STEPS));
}

uint32_t LoraSettings::bandwidthHz() const {
  return uint32_t(std::lround(bw_khz * 1000.0));
}

bool LoraSettings::valid() const {
  return sf >= 5 && sf <= 12 && cr >= 5 && cr <= 8 && bw_khz >= 7.0 && bw_khz <= 510.0 && freq_mhz >= 150.0 &&
         freq_mhz <= 960.0;
}

uint32_t timeOnAirMicros(const LoraSettings& s, int len) {
  const int crc = s.crc ? 1 : 0, ih = s.implicit ? 1 : 0, sf = s.sf;
  int blocks;
  double sfd; // sync word and start-of-frame delimiter, in symbols
  if (sf <= 6) {
    int num = 8 * len + 16 * crc - 4 * sf + 20 * (1 - ih);
    if (num < 0) num = 0;
    blocks = (num + 4 * sf - 1) / (4 * sf);
    sfd = 6.25;
  } else {
    int num = 8 * len - 4 * sf + 28 + 16 * crc - 20 * ih;
    int den = 4 * (sf - (s.lowDataRate() ? 2 : 0));
    // Rounds up to whole blocks. For 20 bytes at SF8 with CRC, an explicit header and no low data
    // rate, num is 172 and den 32, giving 6 blocks, or 30 symbols at cr 5.
    blocks = num > 0 ? (num + den - 1) / den : 0;
    sfd = 4.25;
  }
  double symbols = s.preambleSymbols() + sfd + 8.0 + double(blocks) * s.cr;
  return uint32_t(std::lround(symbols * s.symbolMicros()));
}

} // namespace roomclient
