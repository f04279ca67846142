/*
 * Turns the reception models into numbers and text, with no state between calls. Isolation
 * thresholds come from two fixed matrices, and energies from received power times duration.
 * signalToInterferenceDb gives a ratio in dB, while thresholds and verdict margins are dB x 10, so
 * a caller comparing them must scale one side.
 */
#include "medium/ReceptionModels.h"

#include <cmath>
#include <cstdio>

namespace ether {

namespace {

constexpr uint8_t LOWEST_SF = 7; // the matrices cover SF7 to SF12

// Rows: wanted SF7..SF12; columns: interferer SF7..SF12; dB. The diagonals are the authors' own
// capture thresholds for equal spreading factors, which this medium leaves to its capture rule.
constexpr int8_t CROCE[6][6] = {
    {1, -8, -9, -9, -9, -9},      {-11, 1, -11, -12, -13, -13}, {-15, -13, 1, -13, -14, -15},
    {-19, -18, -17, 1, -17, -18}, {-22, -22, -21, -20, 1, -20}, {-25, -25, -25, -24, -23, 1},
};
constexpr int8_t GOURSAUD[6][6] = {
    {6, -16, -18, -19, -19, -20}, {-24, 6, -20, -22, -22, -22}, {-27, -27, 6, -23, -25, -25},
    {-30, -30, -30, 6, -26, -28}, {-33, -33, -33, -33, 6, -29}, {-36, -36, -36, -36, -36, 6},
};

// "4.0 dB above", "2.5 dB below".
std::string level(int16_t margin_x10) {
  // The longest text, "3276.8 dB below", has 15 characters, so any int16_t margin fits.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f dB %s", std::abs(margin_x10) / 10.0,
                margin_x10 >= 0 ? "above" : "below");
  return buf;
}

} // namespace

std::string verdictText(const Verdict& v) {
  const std::string frame = "frame " + std::to_string(v.other_frame);
  switch (v.cause) {
  case CAUSE_COLLISION:
    return frame + " on the same channel " + level(v.margin_x10);
  case CAUSE_LOCKED_ON_EARLIER:
    return "locked on an earlier frame (" + frame + ", " + level(v.margin_x10) + ")";
  case CAUSE_TAKEN_BY_LATER:
    return "taken by a later frame " + level(v.margin_x10) + " (" + frame + ")";
  case CAUSE_SF_CROCE:
  case CAUSE_SF_GOURSAUD:
    return "SF" + std::to_string(v.other_sf) + " interferer " + level(v.margin_x10) +
           (v.cause == CAUSE_SF_CROCE ? " (Croce)" : " (Goursaud)");
  default:
    return "";
  }
}

const char* interferenceName(Interference m) {
  switch (m) {
  case Interference::ORTHOGONAL:
    return "orthogonal";
  case Interference::CROCE:
    return "croce";
  case Interference::GOURSAUD:
    return "goursaud";
  }
  return "?";
}

bool interferenceByName(const std::string& name, Interference& out) {
  for (Interference m : {Interference::ORTHOGONAL, Interference::CROCE, Interference::GOURSAUD}) {
    if (name == interferenceName(m)) {
      out = m;
      return true;
    }
  }
  return false;
}

std::optional<int16_t> isolationThresholdX10(Interference m, uint8_t wanted_sf, uint8_t interferer_sf) {
  // ORTHOGONAL must leave here, because the table choice below takes every model other than CROCE
  // for GOURSAUD.
  if (m == Interference::ORTHOGONAL || wanted_sf == interferer_sf) return std::nullopt;
  if (wanted_sf < LOWEST_SF || wanted_sf > 12 || interferer_sf < LOWEST_SF || interferer_sf > 12)
    return std::nullopt;
  const auto& table = m == Interference::CROCE ? CROCE : GOURSAUD;
  // The row is the wanted frame and the matrix is not symmetric: under CROCE, SF7 against SF9
  // gives -90, but SF9 against SF7 gives -150.
  return int16_t(10 * table[wanted_sf - LOWEST_SF][interferer_sf - LOWEST_SF]);
}

double energyMwUs(int16_t rssi_x10, uint64_t duration_us) {
  // Dividing by 100 undoes both the tenths and the decibels: -700 is -70 dBm, or 1e-7 mW, and over
  // 100000 us gives 0.01.
  return std::pow(10.0, rssi_x10 / 100.0) * double(duration_us);
}

double signalToInterferenceDb(int16_t wanted_rssi_x10, uint64_t wanted_airtime_us,
                              double interference_mw_us) {
  // With a positive wanted energy, zero interference gives plus infinity, which passes any
  // threshold.
  return 10.0 * std::log10(energyMwUs(wanted_rssi_x10, wanted_airtime_us) / interference_mw_us);
}

uint64_t lockPointUs(uint64_t start_us, const RadioParams& p, uint16_t clean_preamble_symbols) {
  // Keeps the subtraction below from going negative and wrapping, and the division from dividing
  // by zero.
  if (p.preamble_symbols <= clean_preamble_symbols || p.bandwidth_hz == 0) return start_us;
  uint64_t symbols = uint64_t(p.preamble_symbols - clean_preamble_symbols);
  // A symbol lasts 2^SF / bandwidth seconds. With 8 preamble symbols, 6 of them clean, at SF7 and
  // 125000 Hz: (2 << 7) * 1000000 / 125000 = 2048 us after the start. Multiplying first keeps the
  // rounding loss below one microsecond.
  return start_us + (symbols << p.spreading_factor) * 1'000'000 / p.bandwidth_hz;
}

} // namespace ether
