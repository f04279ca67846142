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
  uint64_t receptions = 0; // RX_END datagrams handed to the kernel
  uint64_t late = 0;       // of these, sent more than the threshold after they were due
  uint64_t largest_us = 0; // the largest lateness of any reception
  uint64_t unsent = 0;     // datagrams the kernel refused
};

class SendPool {
 public:
  // `workers` 0 sends on the caller's thread. `clock` is read from the workers too.
  SendPool(Clock& clock, unsigned workers, uint64_t late_threshold_us);
  ~SendPool();
  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  // The socket every datagram leaves from; set before the first flush.
  void setSocket(int fd) { _fd = fd; }
  // Adds a datagram to the batch being built.
  void add(const Peer& to, const uint8_t* data, size_t len);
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
  struct Worker {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Batch>> queue;
    std::vector<std::unique_ptr<Batch>> spare; // sent batches, kept for their memory
    std::unique_ptr<Batch> building;
    std::atomic<unsigned> pending{0}; // batches handed over and not yet sent
    bool stop = false;
    std::thread thread;
  };

  Clock& _clock;
  uint64_t _threshold_us;
  int _fd = -1;
  Batch _staging; // the batch being built
  std::vector<std::unique_ptr<Worker>> _workers;
  std::atomic<uint64_t> _receptions{0};
  std::atomic<uint64_t> _late{0};
  std::atomic<uint64_t> _largest_us{0};
  std::atomic<uint64_t> _unsent{0};

  bool workersIdle() const;
  void append(Batch& to, const Batch& from, const Entry& e);
  void send(Batch& b);
  void serve(Worker& w);
};

} // namespace ether
