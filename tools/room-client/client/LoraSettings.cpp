#include "LoraSettings.h"

#include <cmath>

namespace roomclient {

namespace {
constexpr double CRYSTAL_HZ = 32e6;
constexpr double FREQ_STEPS = 33554432.0; // 2^25: the chip's frequency register resolution
} // namespace

uint32_t LoraSettings::frequencyHz() const {
  double reg = std::floor(freq_mhz * 1e6 * FREQ_STEPS / CRYSTAL_HZ);
  return uint32_t(std::lround(reg * CRYSTAL_HZ / FREQ_STEPS));
}

// A bandwidth the chip has is sent in the chip's exact Hz (7.8 kHz is 7812 Hz), so that the
// medium's matching, which compares bandwidths exactly, pairs the client with a node on it.
uint32_t LoraSettings::bandwidthHz() const {
  if (const lora::Bandwidth* b = lora::bandwidthForKhz(float(bw_khz))) return b->hz;
  return uint32_t(std::lround(bw_khz * 1000.0));
}

bool LoraSettings::valid() const {
  return sf >= 5 && sf <= 12 && cr >= 5 && cr <= 8 && bw_khz >= 7.0 && bw_khz <= 510.0 && freq_mhz >= 150.0 &&
         freq_mhz <= 960.0;
}

lora::Shape LoraSettings::shape() const {
  lora::Shape s;
  s.sf = sf;
  s.bw_hz = bandwidthHz();
  s.cr = cr;
  s.preamble = preambleSymbols();
  s.crc = crc;
  s.implicit = implicit;
  s.ldro = lora::needsLowDataRate(sf, s.bw_hz);
  return s;
}

uint32_t timeOnAirMicros(const LoraSettings& s, int len) {
  return lora::timeOnAirUs(s.shape(), len > 0 ? size_t(len) : 0);
}

} // namespace roomclient
