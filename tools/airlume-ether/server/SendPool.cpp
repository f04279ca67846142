/*
 * Gathers datagrams into a staging batch and sends them with sendmmsg, on the caller's thread or
 * through workers. flush copies each staged entry into the stations or monitors batch of the
 * worker that owns its receiver, then queues those batches under that worker's lock. Each worker
 * sends its queues and returns emptied batches for reuse. Staging and the batches being built have
 * no lock, so add and flush belong to one thread, while the counters are atomics that others may
 * read.
 */
#include "server/SendPool.h"

#include "server/EtherServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace ether {

namespace {

// Datagrams per sendmmsg call; the kernel takes at most UIO_MAXIOV (1024).
constexpr size_t CHUNK = 256;
// Batches up to this size are sent on the caller's thread when no worker has anything to send.
constexpr size_t INLINE_BATCH = 128;
// Sent batches a worker keeps for their memory; any more are let go.
constexpr size_t SPARE_BATCHES = 4;

void raiseTo(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so the loop stops as soon as another thread has stored
  // something at least as large.
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Which worker owns a receiver: its address spread evenly over the workers.
size_t shareOf(const Peer& p, size_t workers) {
  // IP and port fill separate bits of the key, so two addresses never share one. The
  // multiplication mixes them and the upper half of the product picks the worker, the same one
  // each time because the number of workers is fixed.
  uint64_t key = (uint64_t(p.ip) << 16) ^ p.port;
  return size_t((key * 0x9E3779B97F4A7C15ull) >> 32) % workers;
}

} // namespace

SendPool::SendPool(Clock& clock, unsigned workers, uint64_t late_threshold_us, size_t queue_bytes)
    : _clock(clock), _threshold_us(late_threshold_us), _queue_bytes(queue_bytes) {
  for (unsigned i = 0; i < workers; i++) {
    auto w = std::make_unique<Worker>();
    w->stations.building = std::make_unique<Batch>();
    w->monitors.building = std::make_unique<Batch>();
    // The thread keeps this pointer. It stays valid while the vector grows, because the vector
    // moves only the unique_ptr and not the Worker.
    Worker* raw = w.get();
    w->thread = std::thread([this, raw] { serve(*raw); });
    _workers.push_back(std::move(w));
  }
}

// Joining waits until the worker has sent all it was handed, since serve looks at `stop` only when
// its queues are empty. Datagrams added but not flushed are not sent.
SendPool::~SendPool() {
  for (auto& w : _workers) {
    {
      std::lock_guard<std::mutex> g(w->lock);
      w->stop = true;
    }
    w->wake.notify_one();
    w->thread.join();
  }
}

// A batch counts as pending until it is sent, not just until it leaves the queue. Only flush adds
// work, so a true result holds until flush hands over more.
bool SendPool::workersIdle() const {
  for (const auto& w : _workers)
    if (w->pending.load(std::memory_order_acquire) != 0) return false;
  return true;
}

void SendPool::append(Batch& to, const Batch& from, const Entry& e) {
  Entry copy = e;
  // Offsets are relative to a batch's own bytes: an entry at 300 in staging starts at 0 in an
  // empty batch.
  copy.offset = uint32_t(to.bytes.size());
  to.entries.push_back(copy);
  to.bytes.insert(to.bytes.end(), from.bytes.begin() + e.offset, from.bytes.begin() + e.offset + e.len);
}

// The bytes are copied, so the caller may reuse its buffer at once. The peer's IP and port are in
// host byte order.
void SendPool::add(const Peer& to, const uint8_t* data, size_t len, bool to_monitor) {
  if (len > MAX_MESSAGE_SIZE) return;
  Batch& b = _staging;
  Entry e;
  std::memset(&e.to, 0, sizeof e.to);
  e.to.sin_family = AF_INET;
  e.to.sin_port = htons(to.port);
  e.to.sin_addr.s_addr = htonl(to.ip);
  e.offset = uint32_t(b.bytes.size());
  e.len = uint16_t(len);
  e.to_monitor = to_monitor;
  b.entries.push_back(e);
  b.bytes.insert(b.bytes.end(), data, data + len);
}

void SendPool::flush(uint64_t due_us) {
  if (_staging.entries.empty()) return;
  _staging.due_us = due_us;
  if (_workers.empty() || (_staging.entries.size() <= INLINE_BATCH && workersIdle())) {
    send(_staging);
    _staging.clear();
    return;
  }
  for (const Entry& e : _staging.entries) {
    Peer p{ntohl(e.to.sin_addr.s_addr), ntohs(e.to.sin_port)};
    Worker& w = *_workers[shareOf(p, _workers.size())];
    Lane& lane = e.to_monitor ? w.monitors : w.stations;
    const size_t bound = e.to_monitor ? _queue_bytes / 4 : _queue_bytes;
    // Counts what is queued plus what this flush has already added. Workers only lower `queued`,
    // so an outdated reading can be too high but never lets the bound be passed.
    const size_t waiting = lane.queued.load(std::memory_order_acquire) + costOf(*lane.building);
    if (waiting + e.len + sizeof(Entry) > bound) {
      (e.to_monitor ? _dropped_for_monitors : _dropped_for_stations).fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    append(*lane.building, _staging, e);
  }
  _staging.clear();
  for (auto& w : _workers) {
    handOver(*w, w->stations, due_us);
    handOver(*w, w->monitors, due_us);
  }
}

size_t SendPool::costOf(const Batch& b) {
  return b.bytes.size() + b.entries.size() * sizeof(Entry);
}

void SendPool::handOver(Worker& w, Lane& lane, uint64_t due_us) {
  // Keeps empty batches out of the queues, so a worker always has something to send from one.
  if (lane.building->entries.empty()) return;
  lane.building->due_us = due_us;
  std::unique_lock<std::mutex> g(w.lock);
  w.pending.fetch_add(1, std::memory_order_release);
  // The cost has to be taken before the move on the next line leaves `building` null.
  lane.queued.fetch_add(costOf(*lane.building), std::memory_order_release);
  lane.queue.push_back(std::move(lane.building));
  if (w.spare.empty()) {
    lane.building = std::make_unique<Batch>();
  } else {
    lane.building = std::move(w.spare.back());
    w.spare.pop_back();
  }
  g.unlock();
  w.wake.notify_one();
}

// With the worker's lock held.
void SendPool::finished(Worker& w, Lane& lane, std::unique_ptr<Batch> b) {
  // Must come before clear() and subtract exactly what handOver added, so a batch may not change
  // while it is queued or being sent.
  lane.queued.fetch_sub(costOf(*b), std::memory_order_release);
  w.pending.fetch_sub(1, std::memory_order_release);
  b->clear();
  if (w.spare.size() < SPARE_BATCHES) w.spare.push_back(std::move(b));
}

void SendPool::send(Batch& b) {
  for (size_t start = 0; start < b.entries.size(); start += CHUNK)
    sendRange(b, start, std::min(CHUNK, b.entries.size() - start));
}

// `n` may not exceed CHUNK, the size of the arrays. They point into `b`, which must stay unchanged
// until the calls return.
void SendPool::sendRange(Batch& b, size_t from, size_t n) {
  mmsghdr msgs[CHUNK];
  iovec iov[CHUNK];
  for (size_t i = 0; i < n; i++) {
    Entry& e = b.entries[from + i];
    iov[i] = {b.bytes.data() + e.offset, e.len};
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_name = &e.to;
    msgs[i].msg_hdr.msg_namelen = sizeof e.to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // A full socket buffer or an unreachable station costs that one datagram, as on the air. An ICMP
  // error that came back for an earlier datagram fails the next send once, whatever it is: that
  // datagram is sent again.
  size_t done = 0;
  bool again = false;
  while (done < n) {
    // May send fewer than asked, and fails only when the first datagram fails. If 100 of 256 go
    // out, the next call starts at 100; an error then concerns that one alone.
    int rc = sendmmsg(_fd, msgs + done, unsigned(n - done), 0);
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (!again && (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)) {
        again = true;
        continue;
      }
      _unsent.fetch_add(1, std::memory_order_relaxed);
      done++;
    } else {
      done += size_t(rc);
    }
    again = false;
  }
  uint64_t now = _clock.nowUs();
  // One time is taken for the whole range. Due at 1000 and sent by 7000 gives 6000, late against a
  // threshold of 5000; a due time still ahead gives 0 instead of wrapping.
  uint64_t late_by = now > b.due_us ? now - b.due_us : 0;
  uint64_t receptions = 0;
  // Reads byte 5 of each datagram, so each needs at least six bytes.
  for (size_t i = 0; i < n; i++)
    if (b.bytes[b.entries[from + i].offset + 5] == MSG_RX_END) receptions++;
  if (receptions == 0) return;
  _receptions.fetch_add(receptions, std::memory_order_relaxed);
  if (late_by > _threshold_us) _late.fetch_add(receptions, std::memory_order_relaxed);
  raiseTo(_largest_us, late_by);
}

// Stations' batches first; a monitors' batch a chunk at a time, looking for stations' work in between.
void SendPool::serve(Worker& w) {
  std::unique_ptr<Batch> copy; // a monitors' batch being sent
  size_t copy_at = 0;
  std::unique_lock<std::mutex> g(w.lock);
  for (;;) {
    if (!w.stations.queue.empty()) {
      std::unique_ptr<Batch> b = std::move(w.stations.queue.front());
      w.stations.queue.pop_front();
      g.unlock();
      send(*b);
      g.lock();
      finished(w, w.stations, std::move(b));
      // Back to the top, so that all waiting stations' batches go before the next monitors' chunk.
      continue;
    }
    if (!copy && !w.monitors.queue.empty()) {
      copy = std::move(w.monitors.queue.front());
      w.monitors.queue.pop_front();
      copy_at = 0;
    }
    if (copy) {
      g.unlock();
      size_t n = std::min(CHUNK, copy->entries.size() - copy_at);
      sendRange(*copy, copy_at, n);
      copy_at += n;
      g.lock();
      // Moving `copy` out leaves it null, which lets the next monitors' batch be taken. Until then
      // the whole batch still counts as queued.
      if (copy_at == copy->entries.size()) finished(w, w.monitors, std::move(copy));
      continue;
    }
    if (w.stop) return; // stopping with nothing left to send
    // Waking without cause is harmless, as the loop checks everything again with the lock held.
    w.wake.wait(g);
  }
}

// The counters are read one after another while workers may be sending, so they need not all
// belong to the same moment.
Lateness SendPool::lateness() const {
  Lateness l;
  l.receptions = _receptions.load(std::memory_order_relaxed);
  l.late = _late.load(std::memory_order_relaxed);
  l.largest_us = _largest_us.load(std::memory_order_relaxed);
  l.unsent = _unsent.load(std::memory_order_relaxed);
  l.dropped_for_monitors = _dropped_for_monitors.load(std::memory_order_relaxed);
  l.dropped_for_stations = _dropped_for_stations.load(std::memory_order_relaxed);
  return l;
}

} // namespace ether
