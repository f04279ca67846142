#pragma once
// What a monitor of the medium saw: every frame with the time the medium stamped on it, and every
// outcome at every receiver. From it, the share of (frame, receiver) pairs that arrived intact.

#include "EtherWire.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace etherload {

struct SeenFrame {
  uint32_t sender;
  uint64_t start_us; // the medium's clock
  uint32_t sequence; // the generator's number for the send
};

struct SeenOutcome {
  uint32_t frame_id;
  uint32_t receiver;
  uint8_t outcome; // ether::Outcome
};

class MediumView {
 public:
  // Takes one datagram sent to the monitor; anything but TAP_TX and TAP_RX is left alone.
  void take(const uint8_t* data, size_t len);

  std::unordered_map<uint32_t, SeenFrame> frames; // by frame id
  std::vector<SeenOutcome> outcomes;
};

// Counted over "clean" frames only: frames whose sender had no other frame on the air within their
// airtime. A station of the generator is a pure Poisson process and may start a frame while its last
// one is on the air; a radio sends one frame at a time, and whether a frame is clean depends only on
// its own sender, so the other stations' starts stay Poisson and pure ALOHA with half duplex predicts
// exp(-(N - 1) x rate x 2T) for these frames.
struct ShareFigures {
  uint64_t frames = 0;       // frames the monitor saw
  uint64_t clean_frames = 0; // of them clean
  uint64_t pairs = 0;        // outcomes of clean frames
  uint64_t intact = 0;
  uint64_t corrupted = 0;
  uint64_t missed = 0;           // the receiver was transmitting
  uint64_t outcomes_missing = 0; // clean frames x (N - 1) - pairs: outcomes the monitor never got
  double share() const { return pairs ? double(intact) / double(pairs) : 0.0; }
};

ShareFigures cleanShare(const MediumView& view, uint32_t airtime_us, uint32_t stations);

// Pure ALOHA with half duplex: exp(-(N - 1) x rate x 2T).
double alohaShare(uint32_t stations, double rate_per_s, uint32_t airtime_us);

} // namespace etherload
