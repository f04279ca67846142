#include "server/EtherServer.h"

#include <NetAddress.h>
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <endian.h>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ether {

namespace {

// Datagrams read in one wake before the loop looks at its timers again.
constexpr int MAX_READS_PER_WAKE = 512;
// Errors (ICMP answers to what the server sent) read in one wake.
constexpr int MAX_ERRORS_PER_WAKE = 256;
// Datagrams taken from the kernel per recvmmsg call.
constexpr int READ_BATCH = 64;
// Room for a burst of every station's frames; the kernel may grant less than asked (see open()).
constexpr int RECEIVE_BUFFER_BYTES = 32 << 20;
constexpr int SEND_BUFFER_BYTES = 8 << 20;
constexpr uint64_t OWN_HOST_REREAD_US = 1'000'000;
constexpr uint64_t REPORT_EVERY_US = 1'000'000;
constexpr uint64_t WARN_EVERY_US = 10'000'000;

} // namespace

uint64_t MonotonicClock::nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000u + uint64_t(ts.tv_nsec) / 1000u;
}

bool OwnHost::contains(uint32_t ip) {
  if ((ip >> 24) == 127) return true;
  for (int attempt = 0; attempt < 2; attempt++) {
    for (uint32_t a : _addresses)
      if (a == ip) return true;
    uint64_t now = _clock.nowUs();
    if (_read && now - _read_at_us < OWN_HOST_REREAD_US) return false;
    _read = true;
    _read_at_us = now;
    reread();
  }
  return false;
}

void OwnHost::reread() {
  _addresses.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      _addresses.push_back(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  freeifaddrs(list);
}

namespace {

MediumLimits limitsFor(MediumLimits limits, bool simulated) {
  if (simulated) limits.forget_silent = false; // the conductor forgets by the wall clock
  return limits;
}

} // namespace

EtherServer::EtherServer(LinkTable links, uint64_t seed, Clock& clock, SendSettings send, MediumLimits limits,
                         std::optional<SimSettings> sim)
    : _clock(clock), _pool(sim ? static_cast<Clock&>(_stopped) : clock, send.workers, send.late_threshold_us,
                           send.queue_bytes),
      _medium(*this, std::move(links), seed, limitsFor(limits, sim.has_value())), _own(clock) {
  if (sim) _conductor = std::make_unique<Conductor>(_medium, _pool_out, seed, *sim);
}

void EtherServer::setWarn(std::function<void(const std::string&)> warn) {
  _warn = std::move(warn);
  if (_conductor) _conductor->setWarn(_warn);
}

uint64_t EtherServer::mediumNow() {
  return _conductor ? _conductor->now() : _clock.nowUs();
}

EtherServer::~EtherServer() {
  if (_fd >= 0) close(_fd);
}

bool EtherServer::open(const std::string& host, uint16_t port, std::string& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!resolveIPv4(host.c_str(), addr.sin_addr)) {
    error = "not a known host name or a dotted IPv4 address";
    return false;
  }
  _fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (_fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // Past the system's ceiling (net.core.rmem_max) only with CAP_NET_ADMIN; otherwise up to it.
  int size = RECEIVE_BUFFER_BYTES;
  if (setsockopt(_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  size = SEND_BUFFER_BYTES;
  if (setsockopt(_fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Every datagram read then carries the kernel's count of those dropped for want of room.
  int on = 1;
  setsockopt(_fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  // ICMP errors for what it sends come back on the error queue, naming the address that refused.
  setsockopt(_fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  if (bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::strerror(errno);
    close(_fd);
    _fd = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  _pool.setSocket(_fd);
  return true;
}

// A monitor's copy of the air is what goes first when the senders cannot keep up; its WELCOME is not.
void EtherServer::send(const Peer& to, const uint8_t* data, size_t len) {
  // In simulated time nothing goes first: time waits until every datagram has arrived anyway.
  if (_conductor) {
    _conductor->send(to, data, len);
    return;
  }
  uint32_t addressee = 0;
  if (len >= HEADER_SIZE) std::memcpy(&addressee, data + 6, sizeof addressee);
  bool copy = len >= HEADER_SIZE && data[5] != MSG_WELCOME && _medium.isMonitor(le32toh(addressee));
  _pool.add(to, data, len, copy);
}

void EtherServer::advanceTo(uint64_t now) {
  for (;;) {
    uint64_t due = _medium.nextDueUs();
    if (due > now) return;
    _medium.advance(due);
    _pool.flush(due);
  }
}

void EtherServer::drain() {
  struct Slot {
    uint8_t data[MAX_MESSAGE_SIZE + 1];
    sockaddr_in from;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint32_t))];
    iovec iov;
  };
  static thread_local Slot slots[READ_BATCH];
  mmsghdr msgs[READ_BATCH];
  for (int read = 0; read < MAX_READS_PER_WAKE;) {
    for (int i = 0; i < READ_BATCH; i++) {
      Slot& s = slots[i];
      s.iov = {s.data, sizeof s.data};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &s.from;
      msgs[i].msg_hdr.msg_namelen = sizeof s.from;
      msgs[i].msg_hdr.msg_iov = &s.iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = s.control;
      msgs[i].msg_hdr.msg_controllen = sizeof s.control;
    }
    int got = recvmmsg(_fd, msgs, READ_BATCH, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) {
        read++;
        continue;
      }
      return; // EAGAIN: nothing more to read
    }
    if (got == 0) return;
    read += got;
    for (int i = 0; i < got; i++) {
      const msghdr& h = msgs[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t drops;
          std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
          _receive_drops = drops;
        }
      }
      const Slot& s = slots[i];
      if (s.from.sin_family != AF_INET) continue;
      // A datagram longer than the buffer (MSG_TRUNC in its flags) reaches the medium cut to one byte
      // over the longest message, a length every decoder refuses, so it is counted as ignored.
      size_t len = std::min(size_t(msgs[i].msg_len), sizeof s.data);
      if (h.msg_flags & MSG_TRUNC) len = sizeof s.data;
      Peer peer{ntohl(s.from.sin_addr.s_addr), ntohs(s.from.sin_port)};
      // Only LINK asks who sent it; the address check stays off the path of every other message.
      bool own_host = len > 5 && (s.data[5] == MSG_LINK || s.data[5] == MSG_CUE) && _own.contains(peer.ip);
      uint64_t now = _clock.nowUs();
      if (_conductor) {
        _conductor->receive(now, peer, own_host, s.data, len);
        continue;
      }
      advanceTo(now);
      _medium.handleDatagram(now, peer, own_host, s.data, len);
      _pool.flush(now);
    }
    if (got < READ_BATCH) return;
  }
}

// A port unreachable from the very host a datagram went to says that nothing listens at that address
// any more; the medium decides what that means for the stations there.
void EtherServer::readErrors() {
  for (int i = 0; i < MAX_ERRORS_PER_WAKE; i++) {
    uint8_t data[64];
    sockaddr_in to{};
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{data, sizeof data};
    msghdr h{};
    h.msg_name = &to;
    h.msg_namelen = sizeof to;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    if (recvmsg(_fd, &h, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err e;
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      if (e.ee_origin != SO_EE_ORIGIN_ICMP || e.ee_type != ICMP_DEST_UNREACH ||
          e.ee_code != ICMP_PORT_UNREACH)
        continue;
      sockaddr_in by;
      std::memcpy(&by, CMSG_DATA(c) + sizeof e, sizeof by);
      if (to.sin_family != AF_INET || by.sin_family != AF_INET || by.sin_addr.s_addr != to.sin_addr.s_addr)
        continue;
      uint64_t now = _clock.nowUs();
      const Peer gone{ntohl(to.sin_addr.s_addr), ntohs(to.sin_port)};
      if (_conductor) {
        _conductor->unreachable(now, gone);
        _pool.flush(_conductor->now());
        continue;
      }
      advanceTo(now);
      _medium.handleUnreachable(now, gone);
      _pool.flush(now);
    }
  }
}

void EtherServer::report(uint64_t now) {
  _next_report_us = now + REPORT_EVERY_US;
  Lateness l = _pool.lateness();
  auto monitors = _medium.monitors();
  if (!monitors.empty()) {
    LateReport m;
    m.time_us = mediumNow();
    m.receptions = l.receptions;
    m.late = l.late;
    m.threshold_us = uint32_t(std::min<uint64_t>(_pool.lateThresholdUs(), UINT32_MAX));
    m.largest_us = uint32_t(std::min<uint64_t>(l.largest_us, UINT32_MAX));
    m.dropped = _receive_drops;
    uint8_t buf[MAX_MESSAGE_SIZE];
    for (const auto& [id, peer] : monitors) {
      size_t n = encodeLate(buf, id, m);
      _pool.add(peer, buf, n, true);
    }
    if (_conductor) {
      ClockReport c = _conductor->report(now);
      for (const auto& [id, peer] : monitors) {
        size_t n = encodeClock(buf, id, c);
        _pool.add(peer, buf, n);
      }
    }
    _pool.flush(mediumNow());
  }
  if (l.late > _late_warned && now >= _next_warn_us && _warn) {
    _warn(std::to_string(l.late - _late_warned) + " receptions sent more than " +
          std::to_string(_pool.lateThresholdUs()) + " us after their frame's end; the latest by up to " +
          std::to_string(l.largest_us) + " us since start");
    _late_warned = l.late;
    _next_warn_us = now + WARN_EVERY_US;
  }
  const uint64_t drops = l.dropped_for_monitors + l.dropped_for_stations;
  if (drops > _drops_warned && now >= _next_drop_warn_us && _warn) {
    _warn(std::to_string(drops - _drops_warned) +
          " datagrams dropped, the sending threads could not keep up (" +
          std::to_string(l.dropped_for_monitors) + " for monitors, " +
          std::to_string(l.dropped_for_stations) + " for stations since start)");
    _drops_warned = drops;
    _next_drop_warn_us = now + WARN_EVERY_US;
  }
}

void EtherServer::pollOnce(uint64_t max_wait_us) {
  uint64_t now = _clock.nowUs();
  if (now >= _next_report_us) report(now);
  if (_conductor) {
    uint64_t again = std::min(_conductor->run(now), _next_report_us);
    _pool.flush(_conductor->now());
    uint64_t wait = again <= now ? 0 : std::min(max_wait_us, again - now);
    timespec ts{time_t(wait / 1'000'000u), long((wait % 1'000'000u) * 1000u)};
    pollfd pfd{_fd, POLLIN, 0};
    int rc = ppoll(&pfd, 1, &ts, nullptr);
    if (rc > 0 && (pfd.revents & POLLERR)) readErrors();
    if (rc > 0 && (pfd.revents & POLLIN)) drain();
    _conductor->run(_clock.nowUs());
    _pool.flush(_conductor->now());
    return;
  }
  uint64_t due = std::min(_medium.nextDueUs(), _next_report_us);
  uint64_t wait = max_wait_us;
  wait = due <= now ? 0 : std::min(wait, due - now);
  timespec ts{time_t(wait / 1'000'000u), long((wait % 1'000'000u) * 1000u)};
  pollfd pfd{_fd, POLLIN, 0};
  int rc = ppoll(&pfd, 1, &ts, nullptr);
  if (rc > 0 && (pfd.revents & POLLERR)) readErrors();
  if (rc > 0 && (pfd.revents & POLLIN)) drain();
  advanceTo(_clock.nowUs());
}

void EtherServer::run(volatile std::sig_atomic_t* stop) {
  while (!*stop) pollOnce(1'000'000);
}

} // namespace ether
