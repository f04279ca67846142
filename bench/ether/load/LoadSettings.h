#pragma once
// What the load generator sends: N stations, each a Poisson process of frame starts at one rate, all
// with the same settings and payload length, for a fixed time, from one seed.

#include "EtherWire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace etherload {

struct LoadSettings {
  uint32_t stations = 10;
  uint32_t first_id = 1;   // stations are node ids first_id .. first_id + stations - 1
  double rate_per_s = 0.2; // frame starts per second of each station
  uint8_t payload = 20;    // bytes per frame
  uint8_t sf = 8;
  uint32_t bandwidth_hz = 62'500;
  uint32_t frequency_hz = 869'525'000;
  double seconds = 300; // sending time; frames still on the air at the end are waited for
  uint64_t seed = 1;
};

// One frame of the settings, with its time on air from the transceiver data sheet's formula (the
// node's preamble: 32 symbols up to SF8, 16 above; low data rate optimisation from 16 ms symbols).
ether::Frame loadFrame(const LoadSettings& s);

// A frame start: which station (0-based) and when, in microseconds from the start of the run.
struct Send {
  uint32_t station;
  uint64_t at_us;
};

// Every start of every station in time order. Gaps are exponential, drawn by inversion from the top
// 53 bits of a 64-bit Mersenne twister, so one seed gives the same schedule everywhere.
std::vector<Send> poissonSchedule(const LoadSettings& s);

// Puts the frame's sequence number (its index in the schedule) in its first payload bytes, so that
// a monitor can tell which send the medium stamped.
void stampSequence(ether::Frame& f, uint32_t sequence);
bool readSequence(const ether::Frame& f, uint32_t& sequence);

} // namespace etherload
