#pragma once
// The command line of airlume-ether.

#include "clock/Conductor.h"
#include "medium/Medium.h"

#include <EtherWire.h>

#include <cstdint>
#include <string>

namespace ether {

struct ServerOptions {
  std::string host = DEFAULT_HOST; // dotted IPv4
  uint16_t port = DEFAULT_PORT;    // 0 picks a free port
  std::string topology;            // empty: every pair of stations is linked
  uint64_t seed = 1;
  bool verbose = false;
  MediumLimits limits;
  ReceptionModels models;
  std::string pcap;                   // capture file of the air; "-" is standard output; empty: none
  unsigned send_threads = 8;          // threads sending the medium's datagrams; 0: its own thread
  uint64_t late_threshold_us = 5'000; // receptions sent later than this after their frame's end are late
  bool sim_clock = false;             // --clock sim: the medium keeps simulated time
  SimSettings sim;                    // its speed limit and start epoch
  size_t send_queue_bytes = 4 << 20;  // what may wait for each sending thread
};

enum class OptionsResult { RUN, SHOW_HELP, SHOW_VERSION, BAD };

// On BAD, `error` says which argument is wrong.
OptionsResult parseOptions(int argc, const char* const* argv, ServerOptions& out, std::string& error);

// "HOST:PORT" with an optional "udp://" prefix; HOST must be a dotted IPv4 address.
bool parseListenAddress(const std::string& text, std::string& host, uint16_t& port);

const char* usageText();

} // namespace ether
