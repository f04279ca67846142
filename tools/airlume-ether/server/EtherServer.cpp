#include "server/EtherServer.h"

#include <NetAddress.h>
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ether {

namespace {

// Datagrams read in one wake before due frame ends get their turn again.
constexpr int MAX_READS_PER_WAKE = 512;
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;
constexpr uint64_t OWN_HOST_REREAD_US = 1'000'000;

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

EtherServer::EtherServer(LinkTable links, uint64_t seed, Clock& clock, MediumLimits limits)
    : _clock(clock), _medium(*this, std::move(links), seed, limits), _own(clock) {}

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
  int size = SOCKET_BUFFER_BYTES;
  setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::strerror(errno);
    close(_fd);
    _fd = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  return true;
}

void EtherServer::send(const Peer& to, const uint8_t* data, size_t len) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(to.port);
  addr.sin_addr.s_addr = htonl(to.ip);
  // A full socket buffer or an unreachable station costs that one datagram, as on the air.
  if (sendto(_fd, data, len, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) _send_failures++;
}

void EtherServer::drain() {
  uint8_t buf[MAX_MESSAGE_SIZE + 1];
  for (int i = 0; i < MAX_READS_PER_WAKE; i++) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(_fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return; // EAGAIN: nothing more to read
    }
    if (from.sin_family != AF_INET) continue;
    // An oversized datagram (MSG_TRUNC reports its real length) reaches the medium cut to one byte
    // over the longest message, a length every decoder refuses, so it is counted as ignored.
    size_t len = std::min(size_t(n), sizeof buf);
    Peer peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    // Only LINK asks who sent it; the address check stays off the path of every other message.
    bool own_host = len > 5 && buf[5] == MSG_LINK && _own.contains(peer.ip);
    _medium.handleDatagram(_clock.nowUs(), peer, own_host, buf, len);
  }
}

void EtherServer::pollOnce(uint64_t max_wait_us) {
  uint64_t now = _clock.nowUs();
  uint64_t due = _medium.nextDueUs();
  uint64_t wait = max_wait_us;
  if (due != NEVER) wait = due <= now ? 0 : std::min(wait, due - now);
  timespec ts{time_t(wait / 1'000'000u), long((wait % 1'000'000u) * 1000u)};
  pollfd pfd{_fd, POLLIN, 0};
  int rc = ppoll(&pfd, 1, &ts, nullptr);
  if (rc > 0 && (pfd.revents & POLLIN)) drain();
  _medium.advance(_clock.nowUs());
}

void EtherServer::run(volatile std::sig_atomic_t* stop) {
  while (!*stop) pollOnce(1'000'000);
}

} // namespace ether
