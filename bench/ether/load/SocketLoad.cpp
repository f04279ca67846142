/*
 * Plays a schedule of frame starts against a running medium server from a single thread, which
 * sends, reads and keeps time in turn. An epoll set holds the sockets and one timer; waiting for
 * any moment means serving incoming traffic until then. The run goes through hello and welcome,
 * the scheduled sends with hellos repeated in between, a tail for late answers, and a bye from
 * each socket. One buffer is shared by sending and reading, so a message has to be encoded right
 * before it is sent.
 */
#include "SocketLoad.h"

#include "Loopback.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace etherload {

namespace {

constexpr uint64_t HELLO_EVERY_US = 2'000'000;
constexpr uint64_t WELCOME_WAIT_US = 2'000'000;
constexpr uint64_t TAIL_US = 500'000; // after the last frame's end, for the last answers to arrive

// Owns the descriptors it opens.
class Sockets {
 public:
  ~Sockets() {
    for (int fd : fds) close(fd);
    if (timer >= 0) close(timer);
    if (poller >= 0) close(poller);
  }
  std::vector<int> fds; // stations, then the monitor
  int timer = -1;
  int poller = -1;
};

// Takes an absolute time on the same clock as nowUs, so a moment already past makes the timer fire
// at once.
void armAt(int timer, uint64_t at_us) {
  itimerspec t{};
  t.it_value.tv_sec = time_t(at_us / 1'000'000u);
  t.it_value.tv_nsec = long(at_us % 1'000'000u) * 1000;
  if (t.it_value.tv_sec == 0 && t.it_value.tv_nsec == 0) t.it_value.tv_nsec = 1; // zero would disarm
  timerfd_settime(timer, TFD_TIMER_ABSTIME, &t, nullptr);
}

} // namespace

SocketLoadResult runOnSockets(const LoadSettings& s, const std::vector<Send>& schedule,
                              const std::string& host, uint16_t port, bool monitor) {
  SocketLoadResult r;
  sockaddr_in server;
  if (!serverAddress(host, port, server)) {
    r.error = "not a dotted IPv4 address: " + host;
    return r;
  }
  Sockets sk;
  // The monitor, when there is one, takes the index right after the stations, so i == s.stations
  // picks it out in the code below.
  const uint32_t n_fds = s.stations + (monitor ? 1 : 0);
  const uint32_t monitor_id = s.first_id + s.stations;
  for (uint32_t i = 0; i < n_fds; i++) {
    int fd = openStation(r.error);
    if (fd < 0) return r;
    sk.fds.push_back(fd);
  }
  sk.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  sk.poller = epoll_create1(EPOLL_CLOEXEC);
  if (sk.timer < 0 || sk.poller < 0) {
    r.error = std::string("timer or epoll: ") + std::strerror(errno);
    return r;
  }
  // Runs one step past the sockets, to add the timer under index n_fds.
  for (uint32_t i = 0; i <= n_fds; i++) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = i; // n_fds: the timer
    epoll_ctl(sk.poller, EPOLL_CTL_ADD, i < n_fds ? sk.fds[i] : sk.timer, &ev);
  }

  // The spare byte makes an oversized datagram read as longer than the maximum instead of being
  // cut to exactly that size.
  uint8_t b[ether::MAX_MESSAGE_SIZE + 1];
  auto sendFrom = [&](uint32_t i, size_t len) {
    if (sendto(sk.fds[i], b, len, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
      r.send_failures++;
      return false;
    }
    return true;
  };
  auto helloAll = [&] {
    for (uint32_t i = 0; i < n_fds; i++) {
      bool is_monitor = i == s.stations;
      uint32_t id = is_monitor ? monitor_id : s.first_id + i;
      sendFrom(i, ether::encodeHello(b, id, is_monitor ? ether::ROLE_MONITOR : ether::ROLE_RADIO));
    }
  };

  // Reads everything waiting on socket i: WELCOMEs, receptions, and the monitor's taps.
  std::vector<bool> welcomed(n_fds, false);
  auto drain = [&](uint32_t i) {
    for (;;) {
      ssize_t len = recv(sk.fds[i], b, sizeof b, 0);
      if (len < 0) {
        // Neither of these means that the socket is empty, so the read is tried again. Other
        // errors end the drain, normally EAGAIN once nothing is waiting.
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        return;
      }
      ether::Header h;
      if (!ether::decodeHeader(b, size_t(len), h)) continue;
      switch (h.type) {
      case ether::MSG_WELCOME:
        welcomed[i] = true;
        break;
      case ether::MSG_RX_START:
        r.rx_start++;
        break;
      case ether::MSG_RX_END: {
        ether::RxEnd m;
        if (!ether::decodeRxEnd(b, size_t(len), m)) break;
        (m.outcome == ether::OUTCOME_INTACT ? r.rx_end_intact : r.rx_end_corrupted)++;
        break;
      }
      default:
        if (i == s.stations) r.view.take(b, size_t(len));
        break;
      }
    }
  };
  epoll_event events[64];
  // Handles traffic until the given time. If that time has already passed it returns without
  // reading anything, which lets overdue sends go out first.
  auto serve = [&](uint64_t until_us) {
    armAt(sk.timer, until_us);
    while (nowUs() < until_us) {
      int n = epoll_wait(sk.poller, events, 64, 1000);
      for (int k = 0; k < n; k++) {
        uint32_t i = events[k].data.u32;
        if (i < n_fds) {
          drain(i);
        } else {
          uint64_t expirations;
          // The timer stays readable until its expiry count is read, and epoll would otherwise
          // keep reporting it. The descriptor is non-blocking, so the loop ends once the count is
          // taken.
          while (read(sk.timer, &expirations, sizeof expirations) > 0) {
          }
        }
      }
    }
  };

  helloAll();
  // The wait runs in slices of at most 10 ms, so it ends soon after the last WELCOME rather than
  // taking the full two seconds.
  uint64_t deadline = nowUs() + WELCOME_WAIT_US;
  auto all = [&] {
    for (bool w : welcomed)
      if (!w) return false;
    return true;
  };
  while (!all() && nowUs() < deadline) serve(std::min(deadline, nowUs() + 10'000));
  if (!all()) {
    r.error = "the medium server did not welcome every station";
    return r;
  }

  ether::Frame frame = loadFrame(s);
  r.start_us = nowUs() + 100'000;
  // Zero stands for a send that failed; successful sends overwrite their entry.
  r.sent_us.assign(schedule.size(), 0);
  uint64_t next_hello = r.start_us + HELLO_EVERY_US;
  // Has no step of its own: k moves on only in the inner loop, so a pass that merely repeats the
  // hellos comes back to the same send.
  for (size_t k = 0; k < schedule.size();) {
    uint64_t due = r.start_us + schedule[k].at_us;
    // Catches up on hellos before a distant send: for a frame due 5 s after the start, they go out
    // at 2 s and 4 s, and the one for 6 s waits.
    if (next_hello <= due) {
      serve(next_hello);
      helloAll();
      next_hello += HELLO_EVERY_US;
      continue;
    }
    // On return the clock has reached the due time, so the loop below sends at least this frame
    // and k always advances.
    serve(due);
    // Every start that is due goes out before anything is read.
    for (uint64_t now = nowUs(); k < schedule.size() && r.start_us + schedule[k].at_us <= now; k++) {
      uint32_t i = schedule[k].station;
      stampSequence(frame, uint32_t(k));
      if (sendFrom(i, ether::encodeTx(b, s.first_id + i, frame))) r.sent_us[k] = nowUs();
    }
  }
  uint64_t last = schedule.empty() ? r.start_us : r.start_us + schedule.back().at_us;
  serve(last + frame.airtime_us + TAIL_US);
  for (uint32_t i = 0; i < n_fds; i++) {
    uint32_t id = i == s.stations ? monitor_id : s.first_id + i;
    sendFrom(i, ether::encodeBye(b, id));
  }
  r.ok = true;
  return r;
}

} // namespace etherload
