#include "medium/DutyCycle.h"

#include <algorithm>

namespace ether {

namespace {

// ETSI EN 300 220-2, the sub-bands of 863 to 870 MHz with a duty-cycle limit.
constexpr SubBand BANDS[] = {
    {863'000'000, 865'000'000, 1'000},   // 0.1 %
    {865'000'000, 868'000'000, 10'000},  // 1 %
    {868'000'000, 868'600'000, 10'000},  // 1 %
    {868'700'000, 869'200'000, 1'000},   // 0.1 %
    {869'400'000, 869'650'000, 100'000}, // 10 %
    {869'700'000, 870'000'000, 10'000},  // 1 %
};
constexpr size_t BAND_COUNT = sizeof BANDS / sizeof BANDS[0];

size_t bandIndex(const SubBand* b) {
  return b ? size_t(b - BANDS) : BAND_COUNT;
}

} // namespace

const SubBand* etsiSubBand(uint32_t frequency_hz, uint32_t bandwidth_hz) {
  if (bandwidth_hz > 2 * uint64_t(frequency_hz)) return nullptr;
  // In half hertz, so that an odd bandwidth's half is exact.
  const uint64_t low = 2 * uint64_t(frequency_hz) - bandwidth_hz;
  const uint64_t high = 2 * uint64_t(frequency_hz) + bandwidth_hz;
  for (const SubBand& b : BANDS)
    if (low >= 2 * uint64_t(b.low_hz) && high <= 2 * uint64_t(b.high_hz)) return &b;
  return nullptr;
}

DutyUse DutyCycleMeter::add(uint32_t station, uint64_t start_us, uint64_t airtime_us, uint32_t frequency_hz,
                            uint32_t bandwidth_hz) {
  DutyUse use;
  use.band = etsiSubBand(frequency_hz, bandwidth_hz);
  Tally& t = _tallies[{station, bandIndex(use.band)}];
  const uint64_t end = start_us + airtime_us;
  const uint64_t window_start = end > DUTY_WINDOW_US ? end - DUTY_WINDOW_US : 0;
  t.frames.emplace_back(start_us, end);
  t.count++;
  t.airtime_us += airtime_us;
  // Frames come in order of their start: those wholly before the window leave from the front (one
  // behind a longer, earlier frame waits for it, and counts nothing meanwhile).
  while (!t.frames.empty() && t.frames.front().second <= window_start) t.frames.pop_front();
  for (const auto& [s, e] : t.frames) {
    uint64_t from = std::max(s, window_start), to = std::min(e, end);
    if (to > from) use.hour_airtime_us += to - from;
  }
  t.peak_hour_us = std::max(t.peak_hour_us, use.hour_airtime_us);
  if (use.band && use.hour_airtime_us * 1'000'000 > uint64_t(use.band->limit_ppm) * DUTY_WINDOW_US) {
    use.breach = true;
    t.breaches++;
  }
  use.breaches = t.breaches;
  return use;
}

std::vector<DutyCycleMeter::Record> DutyCycleMeter::records() const {
  std::vector<Record> out;
  for (const auto& [key, t] : _tallies) {
    const SubBand* band = key.second < BAND_COUNT ? &BANDS[key.second] : nullptr;
    out.push_back({key.first, band, t.count, t.airtime_us, t.peak_hour_us, t.breaches});
  }
  return out;
}

} // namespace ether
