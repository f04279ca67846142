/*
 * Builds the load generator's frame template and its timetable of sends, and carries a sequence
 * number in the payload. The same settings give the same schedule, because all stations draw from
 * one seeded generator in a fixed order.
 */
#include "LoadSettings.h"

#include "LoraTiming.h"

#include <cmath>
#include <queue>
#include <random>

namespace etherload {

ether::Frame loadFrame(const LoadSettings& s) {
  lora::Shape shape;
  shape.sf = s.sf;
  shape.bw_hz = s.bandwidth_hz;
  shape.cr = 5;
  shape.preamble = s.sf <= 8 ? 32 : 16;
  shape.crc = true;
  shape.ldro = lora::needsLowDataRate(s.sf, s.bandwidth_hz);
  ether::Frame f;
  f.params = ether::RadioParams{s.frequency_hz, s.bandwidth_hz,     s.sf, 5, 0x12, 22,
                                shape.preamble, ether::FRAME_CRC_ON};
  f.airtime_us = lora::timeOnAirUs(shape, s.payload);
  f.payload_len = s.payload;
  for (uint8_t i = 0; i < s.payload; i++) f.payload[i] = uint8_t(0xA5 ^ i);
  return f;
}

std::vector<Send> poissonSchedule(const LoadSettings& s) {
  std::mt19937_64 rng(s.seed);
  auto gap_us = [&] {
    double u = double(rng() >> 11) * 0x1.0p-53;
    // u lies in [0, 1), so the logarithm stays finite. At 0.2 starts per second, u = 0.5 gives a
    // gap of about 3.47 s.
    return -std::log1p(-u) / s.rate_per_s * 1e6;
  };
  using Next = std::pair<double, uint32_t>; // time, station
  // Holds one pending start per station, earliest first; equal times go to the lower station
  // number.
  std::priority_queue<Next, std::vector<Next>, std::greater<Next>> next;
  for (uint32_t i = 0; i < s.stations; i++) next.push({gap_us(), i});
  std::vector<Send> out;
  const double end_us = s.seconds * 1e6;
  while (!next.empty() && next.top().first < end_us) {
    auto [t, i] = next.top();
    next.pop();
    out.push_back({i, uint64_t(std::llround(t))});
    next.push({t + gap_us(), i});
  }
  return out;
}

void stampSequence(ether::Frame& f, uint32_t sequence) {
  // Low byte first: 0x01020304 is stored as 04 03 02 01. Payloads under 4 bytes get only the low
  // bytes, and readSequence rejects them.
  for (int i = 0; i < 4 && i < f.payload_len; i++) f.payload[i] = uint8_t(sequence >> (8 * i));
}

bool readSequence(const ether::Frame& f, uint32_t& sequence) {
  if (f.payload_len < 4) return false;
  sequence = 0;
  for (int i = 0; i < 4; i++) sequence |= uint32_t(f.payload[i]) << (8 * i);
  return true;
}

} // namespace etherload
