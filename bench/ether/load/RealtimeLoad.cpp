/*
 * Measures how late the server's RX_END messages arrive while stations send at a steady total
 * rate. The calling thread registers the stations, starts the receivers and then does all the
 * sending. Each frame carries its own send time, so a receiver can work out when the answer was
 * due without sharing any state with the sender. Receivers write to a tally of their own, and the
 * tallies are merged only after the threads have been joined.
 */
#include "RealtimeLoad.h"

#include "Loopback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

namespace etherload {

namespace {

constexpr uint64_t HELLO_EVERY_US = 1'500'000;
constexpr uint64_t TAIL_US = 500'000; // after the last frame's end, for the last answers to arrive

// One receiving thread's findings.
struct Tally {
  std::vector<uint32_t> lateness_us;
  uint64_t rx_start = 0;
  uint64_t corrupted = 0;
};

// Polls its share of the sockets without sleeping until `receiving` goes false: a thread asleep in
// epoll would make every one of the server's sends wake it, and the cost of those wake-ups is the
// generator's, not the server's.
void receive(const std::vector<int>& socks, uint32_t airtime_us, const std::atomic<bool>& receiving,
             Tally& t) {
  constexpr int BATCH = 32;
  // One set of buffers per receiving thread, kept off its stack.
  static thread_local uint8_t bufs[BATCH][ether::MAX_MESSAGE_SIZE];
  iovec iov[BATCH];
  mmsghdr msgs[BATCH];
  while (receiving.load(std::memory_order_relaxed)) {
    for (int fd : socks) {
      for (;;) {
        for (int i = 0; i < BATCH; i++) {
          iov[i] = {bufs[i], ether::MAX_MESSAGE_SIZE};
          std::memset(&msgs[i], 0, sizeof msgs[i]);
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        // One clock reading serves the whole batch, taken right after the call that fetched it.
        uint64_t now = nowUs();
        for (int i = 0; i < got; i++) {
          const uint8_t* d = bufs[i];
          size_t len = msgs[i].msg_len;
          ether::Header h;
          if (!ether::decodeHeader(d, len, h)) continue;
          if (h.type == ether::MSG_RX_START) {
            t.rx_start++;
          } else if (h.type == ether::MSG_RX_END) {
            ether::RxEnd m;
            // A shorter payload cannot hold the send time, so the message is left out of the
            // figures.
            if (!ether::decodeRxEnd(d, len, m) || m.payload_len < REALTIME_MIN_PAYLOAD) continue;
            uint64_t sent;
            std::memcpy(&sent, m.payload + SEND_TIME_OFFSET, 8);
            uint64_t due = sent + airtime_us;
            // An answer that comes before the frame's end counts as zero, and a huge delay is
            // capped, so the value fits 32 bits. Sent at 1,000 with airtime 500 and read at 1,620,
            // it is 120 us late.
            t.lateness_us.push_back(uint32_t(now > due ? std::min<uint64_t>(now - due, UINT32_MAX) : 0));
            if (m.outcome == ether::OUTCOME_CORRUPTED) t.corrupted++;
          }
        }
        // A batch that is not full means the socket was emptied, so the next socket gets its turn
        // without another call.
        if (got < BATCH) break;
      }
    }
  }
}

// Owns the stations' descriptors.
struct Sockets {
  // Closes the sockets on the early error returns too, including those opened before a later
  // station failed.
  ~Sockets() {
    for (int fd : fds) close(fd);
  }
  std::vector<int> fds;
};

} // namespace

RealtimeResult runRealtime(const LoadSettings& s, const RealtimeSettings& rt, const std::string& host,
                           uint16_t port) {
  RealtimeResult r;
  sockaddr_in server;
  if (!serverAddress(host, port, server)) {
    r.error = "not a dotted IPv4 address: " + host;
    return r;
  }
  auto* to = reinterpret_cast<const sockaddr*>(&server);
  ether::Frame f = loadFrame(s);
  r.airtime_us = f.airtime_us;

  // Register every station, one at a time, each on its own socket.
  Sockets sk;
  uint8_t buf[ether::MAX_MESSAGE_SIZE];
  for (uint32_t i = 0; i < s.stations; i++) {
    int fd = openStation(r.error);
    if (fd < 0) return r;
    sk.fds.push_back(fd);
    bool welcomed = false;
    // Up to three hellos per station. After each one, messages other than WELCOME are read and
    // ignored until the socket has been quiet for a second, and then the next hello goes out.
    for (int attempt = 0; attempt < 3 && !welcomed; attempt++) {
      sendto(fd, buf, ether::encodeHello(buf, s.first_id + i, ether::ROLE_RADIO), 0, to, sizeof server);
      pollfd p{fd, POLLIN, 0};
      while (!welcomed && poll(&p, 1, 1000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        ether::Header h;
        welcomed = n > 0 && ether::decodeHeader(buf, size_t(n), h) && h.type == ether::MSG_WELCOME;
      }
    }
    if (!welcomed) {
      r.error = "station " + std::to_string(i) + " got no WELCOME";
      return r;
    }
  }

  r.frames = uint64_t(rt.frames_per_s * s.seconds);
  std::atomic<bool> receiving{true};
  std::vector<Tally> tallies(rt.threads);
  std::vector<std::thread> receivers;
  for (unsigned t = 0; t < rt.threads; t++) {
    std::vector<int> share;
    // Deals the sockets out in strides, so each belongs to exactly one thread: with 10 stations
    // and 4 threads, thread 0 reads stations 0, 4 and 8, and thread 1 reads 1, 5 and 9.
    for (uint32_t i = t; i < s.stations; i += rt.threads) share.push_back(sk.fds[i]);
    // Room for the expected receptions up front, within reason: a longer run grows its tally.
    tallies[t].lateness_us.reserve(
        size_t(std::min<uint64_t>(r.frames * (s.stations - 1) / rt.threads + 1024, 1u << 26)));
    // The thread keeps its own copy of the share but only a reference to its tally, so the tallies
    // vector must not be resized while receivers run.
    receivers.emplace_back(receive, share, f.airtime_us, std::cref(receiving), std::ref(tallies[t]));
  }

  // Frames at even intervals, the stations in turn; HELLO again now and then to stay registered.
  uint64_t start = nowUs();
  uint64_t interval_ns = uint64_t(1e9 / rt.frames_per_s);
  uint64_t next_hello = start + HELLO_EVERY_US;
  for (uint64_t k = 0; k < r.frames; k++) {
    // Multiplying before dividing keeps the rounding from adding up: at 30,000 frames per second
    // the interval is 33,333 ns, and frame 1000 is due at 33,333 us rather than 33,000.
    uint64_t at = start + k * interval_ns / 1000;
    for (uint64_t now = nowUs(); now < at; now = nowUs()) {
      uint64_t wait = at - now;
      // Sleeps until about 100 us before the due time and spins the rest, because a sleep may
      // overrun. A wait of 10,000 us sleeps for 9,900.
      if (wait > 200) {
        timespec ts{0, long((wait - 100) * 1000)};
        nanosleep(&ts, nullptr);
      }
    }
    if (nowUs() >= next_hello) {
      for (uint32_t i = 0; i < s.stations; i++)
        sendto(sk.fds[i], buf, ether::encodeHello(buf, s.first_id + i, ether::ROLE_RADIO), 0, to,
               sizeof server);
      next_hello += HELLO_EVERY_US;
    }
    uint32_t i = uint32_t(k % s.stations);
    // Read just before the send and after any hellos, so that a frame going out behind its slot
    // does not count as lateness of the server.
    uint64_t sent = nowUs();
    stampSequence(f, uint32_t(k));
    std::memcpy(f.payload + SEND_TIME_OFFSET, &sent, 8);
    sendto(sk.fds[i], buf, ether::encodeTx(buf, s.first_id + i, f), 0, to, sizeof server);
  }
  r.sending_us = nowUs() - start;
  // The receivers keep polling through this pause, which covers the last frame's airtime and the
  // answers to it.
  usleep(useconds_t(f.airtime_us + TAIL_US));
  receiving = false;
  // The tallies are written without locks, so they may be read only once the threads have ended.
  for (auto& t : receivers) t.join();
  for (uint32_t i = 0; i < s.stations; i++)
    sendto(sk.fds[i], buf, ether::encodeBye(buf, s.first_id + i), 0, to, sizeof server);

  for (auto& t : tallies) {
    r.lateness_us.insert(r.lateness_us.end(), t.lateness_us.begin(), t.lateness_us.end());
    r.rx_start += t.rx_start;
    r.corrupted += t.corrupted;
  }
  std::sort(r.lateness_us.begin(), r.lateness_us.end());
  r.ok = true;
  return r;
}

} // namespace etherload
