#pragma once
// The medium on a real UDP socket: one non-blocking socket, a ppoll loop that wakes for datagrams and
// for the medium's next due event, and the check that LINK messages come from this machine.
//
// The medium itself runs on the calling thread alone, one step at a time (a datagram, or the frame
// ends due at one moment), so a run is repeated exactly by its seed and traffic. Datagrams are read
// in batches (recvmmsg) into a large socket buffer, and what each step sends goes out as one batch
// through the SendPool, on worker threads when asked.

#include "clock/Conductor.h"
#include "medium/Medium.h"
#include "server/SendPool.h"

#include <functional>
#include <memory>
#include <optional>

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

// How the server sends and what it calls late.
struct SendSettings {
  unsigned workers = 0;               // threads sending datagrams; 0: the medium's own thread
  uint64_t late_threshold_us = 5'000; // a reception sent later than this after its frame's end is late
  size_t queue_bytes = SendPool::DEFAULT_QUEUE_BYTES; // what may wait for each thread (see SendPool)
};

// A clock that always reads 0: where time is simulated, nothing sent is ever late.
class StoppedClock : public Clock {
 public:
  uint64_t nowUs() override { return 0; }
};

class EtherServer : private Outbox {
 public:
  // With `sim`, the medium keeps simulated time: a Conductor moves it (clock/Conductor.h), and
  // `clock` is only the wall clock that forgets silent stations and paces the speed limit.
  EtherServer(LinkTable links, uint64_t seed, Clock& clock, SendSettings send = {}, MediumLimits limits = {},
              std::optional<SimSettings> sim = std::nullopt);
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
  // The conductor of simulated time; null when the medium runs on the wall clock.
  Conductor* conductor() { return _conductor.get(); }
  uint64_t sendFailures() const { return _pool.lateness().unsent; }
  Lateness lateness() const { return _pool.lateness(); }
  uint64_t lateThresholdUs() const { return _pool.lateThresholdUs(); }
  // Datagrams to the server that its socket buffer had no room for, as the kernel counts them.
  uint64_t receiveDrops() const { return _receive_drops; }
  // Told when receptions went out late or datagrams were dropped for want of sending time (each at
  // most every ten seconds); also where the socket buffer size the kernel granted is reported when it
  // is smaller than asked.
  void setWarn(std::function<void(const std::string&)> warn);

 private:
  // What the conductor sends goes straight into the pool.
  class PoolOut : public Outbox {
   public:
    explicit PoolOut(SendPool& pool) : _pool(pool) {}
    void send(const Peer& to, const uint8_t* data, size_t len) override { _pool.add(to, data, len); }

   private:
    SendPool& _pool;
  };

  Clock& _clock;
  StoppedClock _stopped;
  SendPool _pool; // before the medium: the medium sends into it from its first step
  PoolOut _pool_out{_pool};
  Medium _medium;
  OwnHost _own;
  std::unique_ptr<Conductor> _conductor;
  int _fd = -1;
  uint16_t _port = 0;
  uint64_t _receive_drops = 0;
  uint64_t _next_report_us = 0;
  uint64_t _next_warn_us = 0;
  uint64_t _late_warned = 0;
  uint64_t _next_drop_warn_us = 0;
  uint64_t _drops_warned = 0;
  std::function<void(const std::string&)> _warn;

  void send(const Peer& to, const uint8_t* data, size_t len) override;
  // Runs the medium up to `now_us` one due moment at a time, each moment's datagrams one batch.
  void advanceTo(uint64_t now_us);
  void drain();
  void readErrors();
  void report(uint64_t now_us);
  // The medium's time: simulated, or the wall clock's.
  uint64_t mediumNow();
};

} // namespace ether
