#pragma once
// The medium server under load in real time: the stations transmit in turn at even intervals, each
// frame carrying its send time, and every RX_END that comes back is measured against that time plus
// the frame's airtime. Busy-polling threads read the stations' sockets, so that what is measured is
// the server's lateness, not the generator's wake-ups.

#include "LoadSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace etherload {

struct RealtimeSettings {
  double frames_per_s = 100; // all stations together
  unsigned threads = 4;      // receiving threads, each busy on its share of the sockets
};

// Where the send time sits in a frame's payload, after the sequence number; frames need this many
// bytes at least.
constexpr uint8_t SEND_TIME_OFFSET = 4;
constexpr uint8_t REALTIME_MIN_PAYLOAD = SEND_TIME_OFFSET + 8;

struct RealtimeResult {
  bool ok = false;
  std::string error;
  uint32_t airtime_us = 0;
  uint64_t frames = 0;               // frames sent
  uint64_t sending_us = 0;           // from the first send to the last
  std::vector<uint32_t> lateness_us; // one per RX_END, sorted
  uint64_t rx_start = 0;             // RX_START received by the stations
  uint64_t corrupted = 0;            // RX_END with outcome corrupted
};

RealtimeResult runRealtime(const LoadSettings& s, const RealtimeSettings& rt, const std::string& host,
                           uint16_t port);

} // namespace etherload
