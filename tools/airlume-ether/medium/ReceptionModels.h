#pragma once
// The medium's optional reception models, beside its own rule (frames of one channel that overlap
// spoil each other unless one is at least the capture margin stronger):
//
// - capture timing: a receiver locks onto the first frame it detects on a channel and holds it; a
//   later frame takes the receiver only while the held frame is still before its lock point (the
//   last `clean_preamble_symbols` of its preamble must be clean) and only when it is at least the
//   capture margin stronger. A frame that finds the receiver held is lost to it, and still spoils the
//   held one unless that one is the margin stronger.
// - interference between spreading factors: a frame of another spreading factor on the same channel
//   adds its energy (received power times overlap), summed per interferer spreading factor over the
//   wanted frame's airtime; the wanted frame is spoiled when its own energy is not at least the
//   isolation threshold of the pair above that sum (the measured matrices of Croce et al. 2018 or
//   Goursaud and Gorce 2015). Frames of one spreading factor stay with the capture rule above.
// - duty cycle: each station's airtime per sub-band over a sliding hour, against the band's limit
//   (DutyCycle.h). Reported only: no frame is ever held back.
//
// All are off by default, and then the medium decides exactly as without them.

#include "EtherWire.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ether {

enum class Interference : uint8_t {
  ORTHOGONAL, // spreading factors never disturb each other
  CROCE,      // Croce et al. 2018, measured on SX1272
  GOURSAUD,   // Goursaud and Gorce 2015
};

struct ReceptionModels {
  bool capture_timing = false;
  uint16_t clean_preamble_symbols = 6; // of the held frame's preamble, that must stay clean
  Interference interference = Interference::ORTHOGONAL;
  bool duty_cycle = false; // the sub-bands of 863 to 870 MHz and their limits (ETSI EN 300 220-2)

  // Whether the medium reports why a reception failed (TAP_CAUSE, capture comments).
  bool any() const { return capture_timing || interference != Interference::ORTHOGONAL || duty_cycle; }
};

// Which rule decided a failed reception, when the medium runs a reception model (otherwise none).
struct Verdict {
  uint8_t cause = 0;        // CAUSE_* of EtherWire.h; 0 none
  uint32_t other_frame = 0; // the frame that decided it (for interference, the one that took the sum over)
  uint8_t other_sf = 0;     // its spreading factor
  int16_t margin_x10 = 0;   // dB x 10 by which it (the summed interference) stood above this frame; < 0 below
};

// The verdict for people: "locked on an earlier frame (frame 12, 4.0 dB above)", "SF9 interferer
// 14.0 dB above (Croce)"; empty for none.
std::string verdictText(const Verdict& v);

// "orthogonal", "croce", "goursaud".
const char* interferenceName(Interference m);
bool interferenceByName(const std::string& name, Interference& out);

// The isolation threshold, dB x 10, that a frame of `wanted_sf` needs above the interference energy
// of frames of `interferer_sf`; none where the pair does not interact under the model (orthogonal,
// equal spreading factors, or a spreading factor the matrices do not cover: 5 and 6).
std::optional<int16_t> isolationThresholdX10(Interference m, uint8_t wanted_sf, uint8_t interferer_sf);

// Energy a frame received at `rssi_x10` dBm x 10 delivers over `duration_us`, in mW x us.
double energyMwUs(int16_t rssi_x10, uint64_t duration_us);

// How far (dB) the wanted frame's energy over its airtime stands above `interference_mw_us`.
double signalToInterferenceDb(int16_t wanted_rssi_x10, uint64_t wanted_airtime_us, double interference_mw_us);

// The moment a frame that started at `start_us` holds its receiver for good: its preamble minus the
// symbols that must stay clean (the start itself when the preamble is no longer than those).
uint64_t lockPointUs(uint64_t start_us, const RadioParams& p, uint16_t clean_preamble_symbols);

} // namespace ether
