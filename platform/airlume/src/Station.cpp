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

uint64_t monotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

bool parseBindAddress(const char* text, in_addr& out) {
  if (text == nullptr || *text == '\0') text = "127.0.0.1";
  return inet_pton(AF_INET, text, &out) == 1;
}

bool parseEtherAddress(const char* text, sockaddr_in& out) {
  if (text == nullptr) return false;
  if (strncmp(text, "udp://", 6) == 0) text += 6;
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

int Station::open(uint32_t node, const char* bind_addr, const char* ether, uint8_t hello_flags) {
  if (_open) return -1;
  _node = node;
  _hello_flags = hello_flags;
  snprintf(_ether, sizeof(_ether), "%s", ether != nullptr ? ether : "");
  _medium_lost = false;
  _wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake_fd < 0) return -1;
  if (ether != nullptr && *ether != '\0') {
    sockaddr_in server{}, local{};
    local.sin_family = AF_INET;
    bool ok = parseEtherAddress(ether, server) && parseBindAddress(bind_addr, local.sin_addr);
    if (ok) _sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ok = ok && _sock >= 0 && bind(_sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
         connect(_sock, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0 && awaitWelcome();
    if (!ok) {
      if (_sock >= 0) ::close(_sock);
      ::close(_wake_fd);
      _sock = _wake_fd = -1;
      return -1;
    }
  }
  _open = true;
  _stop = false;
  _thread = std::thread(&Station::run, this);
  return 0;
}

void Station::sendHello() {
  uint8_t buf[ether::MAX_MESSAGE_SIZE];
  size_t n = ether::encodeHello(buf, _node, ether::ROLE_RADIO, _hello_flags);
  (void)send(_sock, buf, n, MSG_NOSIGNAL);
}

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
    int wait_ms = int((until - now + 999) / 1000);
    if (poll(&pfd, 1, wait_ms) <= 0) continue;
    uint8_t buf[RECEIVE_BUFFER];
    ssize_t got = recv(_sock, buf, sizeof(buf), MSG_DONTWAIT);
    ether::Header h;
    uint64_t server_time;
    if (got > 0 && ether::decodeHeader(buf, size_t(got), h) && h.node_id == _node &&
        ether::decodeWelcome(buf, size_t(got), server_time)) {
      _last_welcome_us = monotonicUs();
      return true;
    }
  }
}

bool Station::openChip(PinCallback cb, void* user, ChipOptions options) {
  std::lock_guard<std::mutex> lock(_mu);
  if (!_open || _chip != nullptr) return false;
  _chip.reset(new EmulatedChip(this, cb, user, options));
  return true;
}

// A call may have set an earlier timer than the one the thread sleeps towards.
void Station::afterChipCall() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(_mu);
    wake = _chip != nullptr && _chip->nextDeadline() < _planned_wake;
  }
  if (wake && _wake_fd >= 0) {
    uint64_t one = 1;
    (void)write(_wake_fd, &one, sizeof(one));
  }
}

void Station::transfer(const uint8_t* out, size_t len, uint8_t* in) {
  {
    std::lock_guard<std::mutex> lock(_mu);
    if (_chip == nullptr) {
      if (in != nullptr) memset(in, 0, len);
      return;
    }
    _chip->transfer(out, len, in, monotonicUs());
  }
  afterChipCall();
}

void Station::reset() {
  {
    std::lock_guard<std::mutex> lock(_mu);
    if (_chip != nullptr) _chip->reset(monotonicUs());
  }
  afterChipCall();
}

int Station::pin(int which) const {
  std::lock_guard<std::mutex> lock(_mu);
  return _chip != nullptr ? _chip->pin(which) : 0;
}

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

void Station::noteMedium(bool answering) {
  if (answering == !_medium_lost) return;
  _medium_lost = !answering;
  time_t now = time(nullptr);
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

void Station::handleDatagram(const uint8_t* msg, size_t len) {
  ether::Header h;
  if (!ether::decodeHeader(msg, len, h) || h.node_id != _node) return;
  uint64_t server_time;
  if (h.type == ether::MSG_WELCOME && ether::decodeWelcome(msg, len, server_time)) {
    _last_welcome_us = monotonicUs();
    noteMedium(true);
    return;
  }
  std::lock_guard<std::mutex> lock(_mu);
  if (_chip == nullptr) return;
  if (h.type == ether::MSG_RX_START || h.type == ether::MSG_RX_WHOLE) {
    RxStart rx;
    if (ether::decodeRxStart(msg, len, rx)) _chip->rxStart(rx, monotonicUs());
  } else if (h.type == ether::MSG_RX_END) {
    RxEnd rx;
    if (ether::decodeRxEnd(msg, len, rx)) _chip->rxEnd(rx, monotonicUs());
  }
}

void Station::run() {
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
      _planned_wake = wake_at;
    }
    pollfd fds[2] = {{_wake_fd, POLLIN, 0}, {_sock, POLLIN, 0}};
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
      uint64_t count;
      (void)read(_wake_fd, &count, sizeof(count));
    }
    if (_sock >= 0 && (fds[1].revents & (POLLIN | POLLERR))) {
      uint8_t buf[RECEIVE_BUFFER];
      for (int i = 0; i < 64; i++) {
        ssize_t got = recv(_sock, buf, sizeof(buf), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got >= 0) handleDatagram(buf, size_t(got)); // errors such as a refused port are dropped
      }
    }
  }
}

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
