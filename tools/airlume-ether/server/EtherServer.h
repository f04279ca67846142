#pragma once
// The medium on a real UDP socket: one non-blocking socket, a ppoll loop that wakes for datagrams and
// for the medium's next due event, and the check that LINK messages come from this machine.

#include "medium/Medium.h"

#include <csignal>
#include <string>
#include <vector>

namespace ether {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t nowUs() = 0;
};

// CLOCK_MONOTONIC in microseconds.
class MonotonicClock : public Clock {
 public:
  uint64_t nowUs() override;
};

// Addresses of this machine: the loopback network and every address of its interfaces, re-read at
// most once a second when an unknown address asks.
class OwnHost {
 public:
  explicit OwnHost(Clock& clock) : _clock(clock) {}
  bool contains(uint32_t ip);

 private:
  Clock& _clock;
  std::vector<uint32_t> _addresses;
  uint64_t _read_at_us = 0;
  bool _read = false;
  void reread();
};

class EtherServer : private Outbox {
 public:
  EtherServer(LinkTable links, uint64_t seed, Clock& clock, MediumLimits limits = {});
  ~EtherServer() override;
  EtherServer(const EtherServer&) = delete;
  EtherServer& operator=(const EtherServer&) = delete;

  bool open(const std::string& host, uint16_t port, std::string& error);
  uint16_t port() const { return _port; }

  // Waits at most `max_wait_us` for a datagram or the medium's next due event and handles what is
  // ready then.
  void pollOnce(uint64_t max_wait_us);
  // Serves until `*stop` becomes non-zero (set from a signal handler).
  void run(volatile std::sig_atomic_t* stop);

  Medium& medium() { return _medium; }
  uint64_t sendFailures() const { return _send_failures; }

 private:
  Clock& _clock;
  Medium _medium;
  OwnHost _own;
  int _fd = -1;
  uint16_t _port = 0;
  uint64_t _send_failures = 0;

  void send(const Peer& to, const uint8_t* data, size_t len) override;
  void drain();
};

} // namespace ether
