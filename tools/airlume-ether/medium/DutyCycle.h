#pragma once
// Each station's airtime per sub-band over a sliding hour, against the band's duty-cycle limit. The
// bands are those of ETSI EN 300 220-2 between 863 and 870 MHz. A frame belongs to a band when its
// whole occupied bandwidth (centre frequency +- half the bandwidth) lies inside it; a frame that
// crosses a band edge or lies in a gap is outside every band. The meter only reports: it never holds
// a frame back.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace ether {

struct SubBand {
  uint32_t low_hz;
  uint32_t high_hz;
  uint32_t limit_ppm; // of the hour: 1000 is 0.1 %
};

constexpr uint64_t DUTY_WINDOW_US = 3'600'000'000; // the sliding hour

// The sub-band holding a frame at `frequency_hz` of `bandwidth_hz`; null when none holds it whole.
const SubBand* etsiSubBand(uint32_t frequency_hz, uint32_t bandwidth_hz);

// What one frame brought its station's use of its band to.
struct DutyUse {
  const SubBand* band = nullptr; // null: outside every band
  uint64_t hour_airtime_us = 0;  // the station's airtime in the band in the hour up to the frame's end
  bool breach = false;           // that airtime is over the band's limit
  uint32_t breaches = 0;         // frames of the station in this band that were, this one included
};

class DutyCycleMeter {
 public:
  // A frame of `station` on the air for [start_us, start_us + airtime_us].
  DutyUse add(uint32_t station, uint64_t start_us, uint64_t airtime_us, uint32_t frequency_hz,
              uint32_t bandwidth_hz);

  // A station's record in one band (or outside every band), for the summary.
  struct Record {
    uint32_t station;
    const SubBand* band;
    uint64_t frames;
    uint64_t airtime_us;   // in all
    uint64_t peak_hour_us; // the most airtime any hour up to one of its frames' ends held
    uint32_t breaches;
  };
  // In station order, bands by frequency, outside every band last.
  std::vector<Record> records() const;

 private:
  struct Tally {
    std::deque<std::pair<uint64_t, uint64_t>> frames; // [start, end] of the frames that may still count
    uint64_t count = 0;
    uint64_t airtime_us = 0;
    uint64_t peak_hour_us = 0;
    uint32_t breaches = 0;
  };
  // (station, band index; the band count for outside every band)
  std::map<std::pair<uint32_t, size_t>, Tally> _tallies;
};

} // namespace ether
