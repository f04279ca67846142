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

void raiseTo(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Which worker owns a receiver: its address spread evenly over the workers.
size_t shareOf(const Peer& p, size_t workers) {
  uint64_t key = (uint64_t(p.ip) << 16) ^ p.port;
  return size_t((key * 0x9E3779B97F4A7C15ull) >> 32) % workers;
}

} // namespace

SendPool::SendPool(Clock& clock, unsigned workers, uint64_t late_threshold_us)
    : _clock(clock), _threshold_us(late_threshold_us) {
  for (unsigned i = 0; i < workers; i++) {
    auto w = std::make_unique<Worker>();
    w->building = std::make_unique<Batch>();
    Worker* raw = w.get();
    w->thread = std::thread([this, raw] { serve(*raw); });
    _workers.push_back(std::move(w));
  }
}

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

bool SendPool::workersIdle() const {
  for (const auto& w : _workers)
    if (w->pending.load(std::memory_order_acquire) != 0) return false;
  return true;
}

void SendPool::append(Batch& to, const Batch& from, const Entry& e) {
  Entry copy = e;
  copy.offset = uint32_t(to.bytes.size());
  to.entries.push_back(copy);
  to.bytes.insert(to.bytes.end(), from.bytes.begin() + e.offset, from.bytes.begin() + e.offset + e.len);
}

void SendPool::add(const Peer& to, const uint8_t* data, size_t len) {
  if (len > MAX_MESSAGE_SIZE) return;
  Batch& b = _staging;
  Entry e;
  std::memset(&e.to, 0, sizeof e.to);
  e.to.sin_family = AF_INET;
  e.to.sin_port = htons(to.port);
  e.to.sin_addr.s_addr = htonl(to.ip);
  e.offset = uint32_t(b.bytes.size());
  e.len = uint16_t(len);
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
    append(*_workers[shareOf(p, _workers.size())]->building, _staging, e);
  }
  _staging.clear();
  for (auto& w : _workers) {
    if (w->building->entries.empty()) continue;
    w->building->due_us = due_us;
    std::unique_lock<std::mutex> g(w->lock);
    w->pending.fetch_add(1, std::memory_order_release);
    w->queue.push_back(std::move(w->building));
    if (w->spare.empty()) {
      w->building = std::make_unique<Batch>();
    } else {
      w->building = std::move(w->spare.back());
      w->spare.pop_back();
    }
    g.unlock();
    w->wake.notify_one();
  }
}

void SendPool::send(Batch& b) {
  mmsghdr msgs[CHUNK];
  iovec iov[CHUNK];
  for (size_t start = 0; start < b.entries.size(); start += CHUNK) {
    size_t n = std::min(CHUNK, b.entries.size() - start);
    for (size_t i = 0; i < n; i++) {
      Entry& e = b.entries[start + i];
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
    uint64_t late_by = now > b.due_us ? now - b.due_us : 0;
    uint64_t receptions = 0;
    for (size_t i = 0; i < n; i++)
      if (b.bytes[b.entries[start + i].offset + 5] == MSG_RX_END) receptions++;
    if (receptions == 0) continue;
    _receptions.fetch_add(receptions, std::memory_order_relaxed);
    if (late_by > _threshold_us) _late.fetch_add(receptions, std::memory_order_relaxed);
    raiseTo(_largest_us, late_by);
  }
}

void SendPool::serve(Worker& w) {
  std::unique_lock<std::mutex> g(w.lock);
  for (;;) {
    w.wake.wait(g, [&w] { return w.stop || !w.queue.empty(); });
    if (w.queue.empty()) return; // stopping with nothing left to send
    std::unique_ptr<Batch> b = std::move(w.queue.front());
    w.queue.pop_front();
    g.unlock();
    send(*b);
    b->clear();
    w.pending.fetch_sub(1, std::memory_order_release);
    g.lock();
    w.spare.push_back(std::move(b));
  }
}

Lateness SendPool::lateness() const {
  Lateness l;
  l.receptions = _receptions.load(std::memory_order_relaxed);
  l.late = _late.load(std::memory_order_relaxed);
  l.largest_us = _largest_us.load(std::memory_order_relaxed);
  l.unsent = _unsent.load(std::memory_order_relaxed);
  return l;
}

} // namespace ether
