/*
 * Ties one emulated chip to the medium over a UDP socket and to a clock. open() greets the medium,
 * and the kind of welcome decides the clock. In real time the thread in run() fires the chip's
 * timers and reads the socket. In simulated time simIdle() does both on its caller's thread, the
 * medium moves the clock, and the thread only sends greetings. Calls into the chip are made with
 * _mu held, and the chip calls transmit() back under that same lock.
 */
#include "Station.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <EtherWire.h>

#include <NetAddress.h>

namespace airlume {

namespace {
// Room for one byte over the longest message: a longer datagram is cut to a length every decoder refuses.
constexpr size_t RECEIVE_BUFFER = ether::MAX_MESSAGE_SIZE + 1;
} // namespace

// The monotonic clock does not jump when the system's date is set, so differences between two
// readings stay meaningful.
uint64_t monotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Null or empty text means loopback. Only dotted IPv4 addresses are accepted, not host names.
bool parseBindAddress(const char* text, in_addr& out) {
  if (text == nullptr || *text == '\0') text = "127.0.0.1";
  return inet_pton(AF_INET, text, &out) == 1;
}

bool parseEtherAddress(const char* text, sockaddr_in& out) {
  if (text == nullptr) return false;
  if (strncmp(text, "udp://", 6) == 0) text += 6;
  // The last colon separates the port, and at least one character must stand before it.
  const char* colon = strrchr(text, ':');
  if (colon == nullptr || colon == text) return false;
  char host[256];
  size_t host_len = size_t(colon - text);
  if (host_len >= sizeof(host)) return false;
  memcpy(host, text, host_len);
  host[host_len] = '\0';
  unsigned long port = 0;
  const char* p = colon + 1;
  if (*p == '\0') return false;
  for (; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    port = port * 10 + unsigned(*p - '0');
    // Checked after each digit, so a long string of digits cannot overflow: 70000 is refused at
    // its last digit.
    if (port > 65535) return false;
  }
  if (port == 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (!resolveIPv4(host, addr.sin_addr)) return false;
  out = addr;
  return true;
}

Station::~Station() {
  close();
}

// Returns 0 on success and -1 on failure or when already open. With no medium address the station
// runs alone, without a socket.
int Station::open(uint32_t node, const char* bind_addr, const char* ether) {
  if (_open) return -1;
  _node = node;
  snprintf(_ether, sizeof(_ether), "%s", ether != nullptr ? ether : "");
  _medium_lost = false;
  _wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake_fd < 0) return -1;
  if (ether != nullptr && *ether != '\0') {
    sockaddr_in server{}, local{};
    local.sin_family = AF_INET;
    bool ok = parseEtherAddress(ether, server) && parseBindAddress(bind_addr, local.sin_addr);
    if (ok) _sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting the UDP socket lets send() and recv() work without an address and makes the
    // kernel drop datagrams from other senders. The local port is left at 0, so the system picks a
    // free one.
    ok = ok && _sock >= 0 && bind(_sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
         connect(_sock, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0 && awaitWelcome();
    // Cleaned up here because close() does nothing while _open is false.
    if (!ok) {
      if (_sock >= 0) ::close(_sock);
      ::close(_wake_fd);
      _sock = _wake_fd = -1;
      return -1;
    }
  }
  _open = true;
  _stop = false;
  // Started last: run() reads _sim once to choose its loop, and awaitWelcome() must have settled
  // it by then.
  _thread = std::thread(&Station::run, this);
  return 0;
}

void Station::sendHello() {
  uint8_t buf[ether::MAX_MESSAGE_SIZE];
  size_t n = ether::encodeHello(buf, _node, ether::ROLE_RADIO);
  (void)send(_sock, buf, n, MSG_NOSIGNAL);
}

// Greets at once and again after each quarter of the waiting time, as a datagram can get lost. The
// wait runs on the real clock, since simulated time is known only from the welcome.
bool Station::awaitWelcome() {
  const uint64_t start = monotonicUs();
  uint64_t next_hello = start;
  for (;;) {
    uint64_t now = monotonicUs();
    if (now - start >= WELCOME_WAIT_US) return false;
    if (now >= next_hello) {
      sendHello();
      next_hello = now + WELCOME_WAIT_US / 4;
    }
    uint64_t until = next_hello < start + WELCOME_WAIT_US ? next_hello : start + WELCOME_WAIT_US;
    pollfd pfd{_sock, POLLIN, 0};
    // Rounded up to whole milliseconds: 250 us waits 1 ms. Rounding down would give 0 and spin
    // until the moment came.
    int wait_ms = int((until - now + 999) / 1000);
    if (poll(&pfd, 1, wait_ms) <= 0) continue;
    uint8_t buf[RECEIVE_BUFFER];
    ssize_t got = recv(_sock, buf, sizeof(buf), MSG_DONTWAIT);
    ether::Header h;
    uint64_t server_time;
    // An empty or failed read, or a message for another node, does not end the wait.
    if (got <= 0 || !ether::decodeHeader(buf, size_t(got), h) || h.node_id != _node) continue;
    if (ether::decodeWelcome(buf, size_t(got), server_time)) {
      _last_welcome_us = monotonicUs();
      return true;
    }
    // This kind of welcome switches the station to simulated time and sets its starting moment.
    if (ether::decodeSimWelcome(buf, size_t(got), _welcome)) {
      _sim = true;
      _sim_now = _welcome.time_us;
      _last_welcome_us = monotonicUs();
      return true;
    }
  }
}

uint64_t Station::now() const {
  return _sim ? simNow() : monotonicUs();
}

// Needs an open station, because the clock mode must be known, and accepts a single chip.
bool Station::openChip(PinCallback cb, void* user, ChipOptions options) {
  std::lock_guard<std::mutex> lock(_mu);
  if (!_open || _chip != nullptr) return false;
  if (_sim) options.tx_ramp = true;
  _chip.reset(new EmulatedChip(this, cb, user, options));
  // The same seed and node give the same random numbers, so keys and delays repeat with the run.
  if (_sim) _chip->seedRandom(_welcome.seed * 0x9E3779B97F4A7C15ull ^ (uint64_t(_node) << 1 | 1));
  return true;
}

// A call may have set an earlier timer than the one the thread sleeps towards.
void Station::afterChipCall() {
  if (_sim) return; // the chip's timers are simIdle()'s
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(_mu);
    // run() writes _planned_wake under the same lock in which it reads the deadlines, so the
    // comparison sees a matching pair.
    wake = _chip != nullptr && _chip->nextDeadline() < _planned_wake;
  }
  if (wake && _wake_fd >= 0) {
    uint64_t one = 1;
    (void)write(_wake_fd, &one, sizeof(one));
  }
}

// The pin callback can fire inside the chip call, while the non-recursive _mu is held, so it must
// not call pin(), transfer() or reset() on this station. Without a chip the answer is all zeros.
void Station::transfer(const uint8_t* out, size_t len, uint8_t* in) {
  {
    std::lock_guard<std::mutex> lock(_mu);
    if (_chip == nullptr) {
      if (in != nullptr) memset(in, 0, len);
      return;
    }
    _chip->transfer(out, len, in, now());
  }
  afterChipCall();
}

void Station::reset() {
  {
    std::lock_guard<std::mutex> lock(_mu);
    if (_chip != nullptr) _chip->reset(now());
  }
  afterChipCall();
}

int Station::pin(int which) const {
  std::lock_guard<std::mutex> lock(_mu);
  return _chip != nullptr ? _chip->pin(which) : 0;
}

// Returns 0 when there is no socket or its address cannot be read.
uint16_t Station::localPort() const {
  if (_sock < 0) return 0;
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (getsockname(_sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

// Called by the chip, with the lock held.
void Station::transmit(const AirFrame& frame) {
  if (_sock < 0) return; // alone: the frame reaches nobody
  uint8_t buf[ether::MAX_MESSAGE_SIZE];
  size_t n = ether::encodeTx(buf, _node, frame);
  (void)send(_sock, buf, n, MSG_NOSIGNAL);
}

// Prints only when the state changes, so repeated calls with the same answer stay silent.
void Station::noteMedium(bool answering) {
  if (answering == !_medium_lost) return;
  _medium_lost = !answering;
  // In simulated time the node's wall clock is the medium's.
  time_t now = _sim ? time_t(_welcome.start_epoch_s + simNow() / 1000000u) : time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (answering)
    fprintf(stderr, "%s medium back: %s answers again\n", stamp, _ether);
  else
    fprintf(stderr, "%s medium lost: %s has not answered for %u s\n", stamp, _ether,
            unsigned(MEDIUM_LOST_AFTER_US / 1000000u));
}

// Called by run() in real time and by simIdle() in simulated time. Messages for other nodes are
// dropped. Welcomes and refusals are dealt with before the lock is taken, as they do not touch the
// chip.
void Station::handleDatagram(const uint8_t* msg, size_t len) {
  ether::Header h;
  if (!ether::decodeHeader(msg, len, h) || h.node_id != _node) return;
  uint64_t server_time;
  ether::SimWelcome welcome;
  if ((h.type == ether::MSG_WELCOME && ether::decodeWelcome(msg, len, server_time)) ||
      (h.type == ether::MSG_SIM_WELCOME && ether::decodeSimWelcome(msg, len, welcome))) {
    _last_welcome_us = monotonicUs();
    if (!_sim) noteMedium(true); // the greeting thread notes it in simulated time
    return;
  }
  uint8_t reason;
  if (h.type == ether::MSG_REFUSED && ether::decodeRefused(msg, len, reason)) {
    fprintf(stderr,
            "[airlume] the medium at %s refused this station: it keeps simulated time, and this "
            "station did not report idle in time\n",
            _ether);
    return;
  }
  std::lock_guard<std::mutex> lock(_mu);
  ether::TimeTick tick;
  if (_sim && h.type == ether::MSG_TIME && ether::decodeTime(msg, len, tick)) {
    // Simulated time only moves forward: a late or repeated tick cannot set it back. The chip is
    // then advanced to the new time.
    if (tick.time_us > simNow()) _sim_now = tick.time_us;
    _seq = tick.seq;
    if (_chip != nullptr) _chip->advance(simNow());
    return;
  }
  const bool work = h.type == ether::MSG_RX_START || h.type == ether::MSG_RX_END;
  // Counted even without a chip or with a body that fails to decode, because the idle report tells
  // the medium how far this station has read.
  if (_sim && work) _seq++;
  if (_chip == nullptr) return;
  if (h.type == ether::MSG_RX_START) {
    RxStart rx;
    if (ether::decodeRxStart(msg, len, rx)) _chip->rxStart(rx, now());
  } else if (h.type == ether::MSG_RX_END) {
    RxEnd rx;
    if (ether::decodeRxEnd(msg, len, rx)) _chip->rxEnd(rx, now());
  }
}

namespace {

// A zero timeout makes this a test that does not block. A negative descriptor counts as not
// readable, so simIdle() can be called without a wake descriptor.
bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

} // namespace

// Blocks until simulated time reaches until_us and returns 0, or returns 1 as soon as wake_fd is
// readable. Outside simulated time it returns 0 at once.
int Station::simIdle(uint64_t until_us, int wake_fd, uint64_t console_bytes) {
  if (!_sim || _sock < 0) return 0;
  uint8_t buf[RECEIVE_BUFFER];
  for (;;) {
    // What has come already is handled first, one datagram after the other.
    for (;;) {
      if (readable(wake_fd)) return 1;
      if (simNow() >= until_us) return 0;
      ssize_t got = recv(_sock, buf, sizeof(buf), MSG_DONTWAIT);
      // Nothing more is queued, so the chip's own deadlines are next.
      if (got < 0) break;
      handleDatagram(buf, size_t(got));
    }
    uint64_t due;
    {
      std::lock_guard<std::mutex> lock(_mu);
      due = _chip != nullptr ? _chip->nextWakeDeadline() : EmulatedChip::NO_DEADLINE;
      // This can be true only with a chip, since NO_DEADLINE lies beyond any time reached. After
      // advancing, the loop starts over, because the chip may have new deadlines.
      if (due <= simNow()) {
        _chip->advance(simNow());
        continue;
      }
    }
    // Promises the medium that nothing happens here before the earlier of the chip's deadline and
    // the caller's: with due 5000 and until_us 8000 it reports 5000.
    ether::IdleReport r{_seq, due < until_us ? due : until_us, console_bytes};
    // An unchanged report is not repeated, unless the silence below has cleared _idle_sent.
    if (!_idle_sent || r.seq != _last_idle.seq || r.until_us != _last_idle.until_us ||
        r.console_bytes != _last_idle.console_bytes) {
      uint8_t out[ether::MAX_MESSAGE_SIZE];
      (void)send(_sock, out, ether::encodeIdle(out, _node, r), MSG_NOSIGNAL);
      _last_idle = r;
      _idle_sent = true;
    }
    pollfd fds[2] = {{_sock, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // A second of silence: the IDLE may have been lost on its way, and goes again.
    if (poll(fds, wake_fd >= 0 ? 2 : 1, 1000) == 0) _idle_sent = false;
  }
}

// Simulated time: the medium's datagrams are simIdle()'s; this thread only greets the medium.
void Station::greet() {
  while (!_stop) {
    pollfd stop{_wake_fd, POLLIN, 0};
    // The wait is in real time. In this mode afterChipCall() writes nothing, so a wake-up comes
    // from close(), and the loop condition then sees _stop.
    if (poll(&stop, 1, int(HELLO_PERIOD_US / 1000)) > 0) {
      uint64_t count;
      (void)read(_wake_fd, &count, sizeof(count));
      continue;
    }
    uint64_t now = monotonicUs();
    if (now - _last_welcome_us > MEDIUM_LOST_AFTER_US)
      noteMedium(false);
    else
      noteMedium(true);
    sendHello();
  }
}

void Station::run() {
  if (_sim) {
    greet();
    return;
  }
  // open() has just exchanged greetings, so the next one is due a full period later.
  uint64_t next_hello = monotonicUs() + HELLO_PERIOD_US;
  while (!_stop) {
    uint64_t now = monotonicUs();
    if (_sock >= 0 && now >= next_hello) {
      if (now - _last_welcome_us > MEDIUM_LOST_AFTER_US) noteMedium(false);
      sendHello();
      next_hello = now + HELLO_PERIOD_US;
    }
    uint64_t wake_at;
    {
      std::lock_guard<std::mutex> lock(_mu);
      if (_chip != nullptr) _chip->advance(now);
      wake_at = _chip != nullptr ? _chip->nextDeadline() : EmulatedChip::NO_DEADLINE;
      if (_sock >= 0 && next_hello < wake_at) wake_at = next_hello;
      // A call that sets an earlier timer after this point writes to the eventfd. Its count
      // persists, so ppoll() returns at once even if the write comes before the wait begins.
      _planned_wake = wake_at;
    }
    pollfd fds[2] = {{_wake_fd, POLLIN, 0}, {_sock, POLLIN, 0}};
    // With nothing pending the null timeout waits without limit. ppoll() takes nanoseconds, so
    // timers are not rounded to milliseconds: 2500000 us becomes 2 s and 500000000 ns.
    timespec ts{}, *timeout = nullptr;
    if (wake_at != EmulatedChip::NO_DEADLINE) {
      uint64_t wait = wake_at > now ? wake_at - now : 0;
      ts.tv_sec = time_t(wait / 1000000u);
      ts.tv_nsec = long(wait % 1000000u) * 1000;
      timeout = &ts;
    }
    int ready = ppoll(fds, _sock >= 0 ? 2 : 1, timeout, nullptr);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) {
      // Reading resets the counter; otherwise each later ppoll() would return immediately.
      uint64_t count;
      (void)read(_wake_fd, &count, sizeof(count));
    }
    // An error alone also leads to recv(), which fetches and clears it; left pending, it would
    // wake every ppoll().
    if (_sock >= 0 && (fds[1].revents & (POLLIN | POLLERR))) {
      uint8_t buf[RECEIVE_BUFFER];
      // At most 64 datagrams per round, so that steady traffic cannot keep the chip's timers and
      // the greeting waiting.
      for (int i = 0; i < 64; i++) {
        ssize_t got = recv(_sock, buf, sizeof(buf), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got >= 0) handleDatagram(buf, size_t(got)); // errors such as a refused port are dropped
      }
    }
  }
}

// The flag is set before the wake-up, so the woken thread finds it. The thread is joined before
// the farewell and before the descriptors are closed, as it uses both of them. A second call does
// nothing.
void Station::close() {
  if (!_open) return;
  _stop = true;
  uint64_t one = 1;
  (void)write(_wake_fd, &one, sizeof(one));
  if (_thread.joinable()) _thread.join();
  if (_sock >= 0) {
    uint8_t buf[ether::MAX_MESSAGE_SIZE];
    size_t n = ether::encodeBye(buf, _node);
    (void)send(_sock, buf, n, MSG_NOSIGNAL);
    ::close(_sock);
  }
  ::close(_wake_fd);
  _sock = _wake_fd = -1;
  _open = false;
}

} // namespace airlume
