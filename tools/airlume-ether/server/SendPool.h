#pragma once
// The medium's outgoing datagrams, sent in batches: everything one step of the medium produces (a
// frame's start to all its receivers, or a frame's end) goes out with sendmmsg, a few calls per step
// instead of one sendto per datagram. With worker threads, each worker owns a share of the
// receivers (by address) and sends its share of every batch, so the medium's own thread only encodes
// and never waits on the kernel; one receiver's datagrams stay in order because one worker sends
// them all. A small batch while every worker is idle goes out on the caller's thread at once: waking
// workers for a handful of datagrams costs more than sending them, and with nothing queued no
// receiver's order can change.
//
// Every RX_END is a reception: after sending it, the sender compares the time with the moment the
// reception was due (the frame's end) and counts it as late when it went out more than a threshold
// after that.
//
// What waits for a worker is bounded: each worker queues at most `queue_bytes` of datagrams for
// stations and a quarter of that for monitors, counting each datagram's bookkeeping with its bytes.
// A worker sends what stations wait for first and monitors' copies of the air when stations have
// nothing waiting (a chunk at a time, so stations never wait behind a long copy). A datagram that
// would take a queue past its bound is dropped and counted: when the workers cannot keep up,
// monitors lose their copies first, and stations lose datagrams only when their own traffic alone is
// more than the workers can send.

#include "medium/Medium.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace ether {

class Clock;

// What the senders measured, read at any time from any thread.
struct Lateness {
  uint64_t receptions = 0;           // RX_END datagrams handed to the kernel
  uint64_t late = 0;                 // of these, sent more than the threshold after they were due
  uint64_t largest_us = 0;           // the largest lateness of any reception
  uint64_t unsent = 0;               // datagrams the kernel refused
  uint64_t dropped_for_monitors = 0; // datagrams to monitors dropped because their queue was full
  uint64_t dropped_for_stations = 0; // datagrams to radio stations dropped for the same reason
};

class SendPool {
 public:
  static constexpr size_t DEFAULT_QUEUE_BYTES = 4 << 20;

  // `workers` 0 sends on the caller's thread. `clock` is read from the workers too.
  SendPool(Clock& clock, unsigned workers, uint64_t late_threshold_us,
           size_t queue_bytes = DEFAULT_QUEUE_BYTES);
  ~SendPool();
  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  // The socket every datagram leaves from; set before the first flush.
  void setSocket(int fd) { _fd = fd; }
  // Adds a datagram to the batch being built; `to_monitor` when it is a monitor's copy of the air.
  void add(const Peer& to, const uint8_t* data, size_t len, bool to_monitor = false);
  // Sends the batch built so far; its receptions were due at `due_us`.
  void flush(uint64_t due_us);

  Lateness lateness() const;
  uint64_t lateThresholdUs() const { return _threshold_us; }
  unsigned workers() const { return unsigned(_workers.size()); }

 private:
  // One datagram of a batch: its address and where its bytes lie in the batch's byte store.
  struct Entry {
    sockaddr_in to;
    uint32_t offset;
    uint16_t len;
    bool to_monitor;
  };
  struct Batch {
    uint64_t due_us = 0;
    std::vector<Entry> entries;
    std::vector<uint8_t> bytes; // every datagram's bytes, one after the other
    void clear() {
      entries.clear();
      bytes.clear();
    }
  };
  // One kind of traffic a worker sends: to stations, or to monitors.
  struct Lane {
    std::deque<std::unique_ptr<Batch>> queue;
    std::unique_ptr<Batch> building;
    std::atomic<size_t> queued{0}; // bytes (with bookkeeping) handed over and not yet sent
  };
  struct Worker {
    std::mutex lock;
    std::condition_variable wake;
    Lane stations, monitors;
    std::vector<std::unique_ptr<Batch>> spare; // sent batches, a few kept for their memory
    std::atomic<unsigned> pending{0};          // batches handed over and not yet sent
    bool stop = false;
    std::thread thread;
  };

  Clock& _clock;
  uint64_t _threshold_us;
  size_t _queue_bytes;
  int _fd = -1;
  Batch _staging; // the batch being built
  std::vector<std::unique_ptr<Worker>> _workers;
  std::atomic<uint64_t> _receptions{0};
  std::atomic<uint64_t> _late{0};
  std::atomic<uint64_t> _largest_us{0};
  std::atomic<uint64_t> _unsent{0};
  std::atomic<uint64_t> _dropped_for_monitors{0};
  std::atomic<uint64_t> _dropped_for_stations{0};

  bool workersIdle() const;
  void append(Batch& to, const Batch& from, const Entry& e);
  static size_t costOf(const Batch& b);
  void handOver(Worker& w, Lane& lane, uint64_t due_us);
  void finished(Worker& w, Lane& lane, std::unique_ptr<Batch> b);
  void send(Batch& b);
  // Sends entries [from, from + n) of `b`.
  void sendRange(Batch& b, size_t from, size_t n);
  void serve(Worker& w);
};

} // namespace ether
