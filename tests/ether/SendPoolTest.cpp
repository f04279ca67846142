// The medium's batched sending: every datagram of a batch arrives, each receiver gets its datagrams in
// the order the medium sent them whatever worker sends them, receptions sent after their due time
// plus the threshold are counted late, and with workers that cannot keep up what waits is bounded,
// monitors losing their copies before any station loses a datagram.

#include "server/EtherServer.h"
#include "server/SendPool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace ether;

namespace {

class SetClock : public Clock {
 public:
  std::atomic<uint64_t> now{1'000'000};
  uint64_t nowUs() override { return now.load(); }
};

// Holds back every thread but the one that made it until it is opened: the workers stop after sending
// their first chunk, as workers that cannot keep up.
class GateClock : public Clock {
 public:
  uint64_t nowUs() override {
    if (std::this_thread::get_id() != _owner) {
      std::unique_lock<std::mutex> g(_mu);
      _cv.wait(g, [this] { return _open; });
    }
    return 1'000'000;
  }
  void open() {
    {
      std::lock_guard<std::mutex> g(_mu);
      _open = true;
    }
    _cv.notify_all();
  }

 private:
  const std::thread::id _owner = std::this_thread::get_id();
  std::mutex _mu;
  std::condition_variable _cv;
  bool _open = false;
};

struct Socket {
  int fd = -1;
  Peer peer;
  Socket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    peer = {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
  }
  ~Socket() { close(fd); }
  // The sequence numbers (bytes 6..9, where the addressee's id would be) of what arrived, in order.
  std::vector<uint32_t> drain(size_t expect) const {
    std::vector<uint32_t> got;
    uint8_t b[MAX_MESSAGE_SIZE];
    while (got.size() < expect) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n >= ssize_t(HEADER_SIZE)) {
        uint32_t v;
        memcpy(&v, b + 6, 4);
        got.push_back(v);
      }
    }
    return got;
  }
};

// A datagram of `type` carrying `seq` in the header's id field.
std::vector<uint8_t> datagram(uint8_t type, uint32_t seq) {
  std::vector<uint8_t> d(MAX_MESSAGE_SIZE);
  size_t n = encodeBye(d.data(), seq);
  d[5] = type;
  d.resize(n);
  return d;
}

} // namespace

TEST(SendPool, workersKeepEachReceiversOrderAndLoseNothing) {
  for (unsigned workers : {0u, 3u}) {
    SetClock clock;
    Socket out;
    std::vector<Socket> receivers(40);
    constexpr uint32_t BATCHES = 50;
    {
      SendPool pool(clock, workers, 5'000);
      pool.setSocket(out.fd);
      for (uint32_t b = 0; b < BATCHES; b++) {
        // Alternate frame starts and ends, as the medium does.
        uint8_t type = b % 2 ? MSG_RX_END : MSG_RX_START;
        for (const Socket& r : receivers) {
          auto d = datagram(type, b);
          pool.add(r.peer, d.data(), d.size());
        }
        pool.flush(clock.now);
      }
    } // the pool's destructor sends what is queued before it returns
    for (const Socket& r : receivers) {
      std::vector<uint32_t> got = r.drain(BATCHES);
      ASSERT_EQ(got.size(), BATCHES) << workers << " workers";
      for (uint32_t b = 0; b < BATCHES; b++) ASSERT_EQ(got[b], b) << workers << " workers";
    }
  }
}

TEST(SendPool, countsReceptionsSentPastTheThresholdAsLate) {
  SetClock clock;
  Socket out, r;
  SendPool pool(clock, 0, 5'000);
  pool.setSocket(out.fd);
  struct Step {
    uint8_t type;
    uint64_t late_by_us;
  };
  // RX_START is no reception; 5,000 us is on time, 5,001 and 40,000 are late.
  for (Step s : {Step{MSG_RX_START, 90'000}, Step{MSG_RX_END, 5'000}, Step{MSG_RX_END, 5'001},
                 Step{MSG_RX_END, 40'000}, Step{MSG_RX_END, 0}}) {
    auto d = datagram(s.type, 1);
    pool.add(r.peer, d.data(), d.size());
    pool.add(r.peer, d.data(), d.size());
    uint64_t due = clock.now;
    clock.now += s.late_by_us;
    pool.flush(due);
  }
  Lateness l = pool.lateness();
  EXPECT_EQ(l.receptions, 8u);
  EXPECT_EQ(l.late, 4u);
  EXPECT_EQ(l.largest_us, 40'000u);
  EXPECT_EQ(l.unsent, 0u);
}

TEST(SendPool, whatWaitsForAWorkerIsBoundedAndMonitorsLoseTheirCopiesFirst) {
  GateClock clock;
  Socket out, station, monitor;
  constexpr uint32_t BATCHES = 40, COPIES = 200, RECEPTIONS = 10;
  uint64_t dropped = 0;
  {
    SendPool pool(clock, 1, 5'000, 64 << 10);
    pool.setSocket(out.fd);
    // Each batch is too large to go out on the caller's thread.
    for (uint32_t b = 0; b < BATCHES; b++) {
      for (uint32_t i = 0; i < COPIES; i++) {
        auto d = datagram(MSG_TAP_RX, b * COPIES + i);
        pool.add(monitor.peer, d.data(), d.size(), true);
      }
      for (uint32_t i = 0; i < RECEPTIONS; i++) {
        auto d = datagram(MSG_RX_END, b * RECEPTIONS + i);
        pool.add(station.peer, d.data(), d.size(), false);
      }
      pool.flush(clock.nowUs());
    }
    Lateness l = pool.lateness();
    EXPECT_EQ(l.dropped_for_stations, 0u);
    EXPECT_GT(l.dropped_for_monitors, 0u);
    dropped = l.dropped_for_monitors;
    clock.open();
  } // the pool's destructor sends what waits
  std::vector<uint32_t> got = station.drain(BATCHES * RECEPTIONS);
  ASSERT_EQ(got.size(), BATCHES * RECEPTIONS);
  for (uint32_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], i);
  // What the monitor got is what was not dropped, in order; a few thousand bytes of the 8,000 copies.
  std::vector<uint32_t> copies = monitor.drain(BATCHES * COPIES - dropped);
  EXPECT_EQ(copies.size() + dropped, size_t(BATCHES * COPIES));
  EXPECT_LT(copies.size(), size_t(BATCHES * COPIES) / 4);
  for (size_t i = 1; i < copies.size(); i++) ASSERT_LT(copies[i - 1], copies[i]);
}
