#pragma once
// The load on a real medium server: every station a UDP socket of its own on the loopback network,
// plus one monitor socket. Frames go out at their scheduled times (a timer on CLOCK_MONOTONIC, the
// server's clock too), and everything the server sends back is read and counted.

#include "LoadSettings.h"
#include "MediumView.h"

#include <cstdint>
#include <string>
#include <vector>

namespace etherload {

struct SocketLoadResult {
  bool ok = false;
  std::string error;
  uint64_t start_us = 0;         // CLOCK_MONOTONIC at schedule time zero
  std::vector<uint64_t> sent_us; // per send of the schedule: when sendto returned (0: failed)
  MediumView view;               // what the monitor saw (empty without a monitor)
  uint64_t rx_start = 0;         // RX_START received by the stations
  uint64_t rx_end_intact = 0;    // RX_END with outcome intact
  uint64_t rx_end_corrupted = 0; // RX_END with outcome corrupted
  uint64_t send_failures = 0;    // sendto refused
};

// `monitor` off leaves the server's work to the stations' traffic alone (for throughput runs); the
// share then cannot be told per frame.
SocketLoadResult runOnSockets(const LoadSettings& s, const std::vector<Send>& schedule,
                              const std::string& host, uint16_t port, bool monitor);

} // namespace etherload
