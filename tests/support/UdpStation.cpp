/*
 * Sends and receives datagrams on a nonblocking loopback socket, with poll() supplying the bounded
 * waits. The station calls encode a message into a stack buffer and send it to the medium's port;
 * those that expect an answer then wait through receiveType(), which discards whatever else
 * arrives meanwhile. A test that needs those other messages must read them before making such a
 * call.
 */
#include "UdpStation.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

} // namespace

UdpSocket::UdpSocket() {
  _fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Port 0 lets the system pick a free port; getsockname() then reads back which one it was.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Copied before close(), which may change errno. The destructor doesn't run when a constructor
    // throws, so the descriptor is closed here.
    std::string why = std::strerror(errno);
    if (_fd >= 0) close(_fd);
    throw std::runtime_error("loopback UDP socket: " + why);
  }
  _port = ntohs(a.sin_port);
}

UdpSocket::~UdpSocket() {
  close(_fd);
}

std::string UdpSocket::address() const {
  return "127.0.0.1:" + std::to_string(_port);
}

bool UdpSocket::sendTo(uint16_t port, const uint8_t* data, size_t len) const {
  return sendTo(loopback(port), data, len);
}

bool UdpSocket::sendTo(const sockaddr_in& to, const uint8_t* data, size_t len) const {
  return sendto(_fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == ssize_t(len);
}

Bytes UdpSocket::receive(milliseconds within, sockaddr_in* from) const {
  const auto deadline = Clock::now() + within;
  for (;;) {
    uint8_t buf[2048];
    sockaddr_in src{};
    socklen_t len = sizeof(src);
    // Reading comes before the deadline check, so even a wait of 0 ms returns a datagram that is
    // already queued.
    ssize_t n = recvfrom(_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n >= 0) {
      if (from != nullptr) *from = src;
      return Bytes(buf, buf + n);
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{_fd, POLLIN, 0};
    poll(&p, 1, int(left));
  }
}

Bytes UdpSocket::receiveType(uint8_t type, milliseconds within, sockaddr_in* from) const {
  // One deadline covers the whole search: with 100 ms allowed and an unwanted datagram after 30
  // ms, about 70 ms remain for the next. Once time is up the wait is 0, which still looks through
  // what is queued. `from` is overwritten by skipped datagrams too.
  const auto deadline = Clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    Bytes m = receive(left.count() > 0 ? left : milliseconds(0), from);
    if (m.empty()) return {};
    ether::Header h;
    if (ether::decodeHeader(m.data(), m.size(), h) && h.type == type) return m;
  }
}

int UdpSocket::drain() const {
  uint8_t buf[2048];
  // Ends when the nonblocking recv() fails, normally because the queue is empty; zero-length
  // datagrams count too.
  int n = 0;
  while (recv(_fd, buf, sizeof(buf), 0) >= 0) n++;
  return n;
}

bool EtherStation::hello() const {
  uint8_t b[ether::MAX_MESSAGE_SIZE];
  return send(b, ether::encodeHello(b, _node, _role));
}

bool EtherStation::join(milliseconds within) {
  return hello() && !receiveType(ether::MSG_WELCOME, within).empty();
}

bool EtherStation::joinSimulated(milliseconds within, ether::SimWelcome* welcome) {
  if (!hello()) return false;
  Bytes m = receiveType(ether::MSG_SIM_WELCOME, within);
  ether::SimWelcome w;
  if (m.empty() || !ether::decodeSimWelcome(m.data(), m.size(), w)) return false;
  // The caller's object is written only after a successful decode, so a failed join leaves it
  // unchanged.
  if (welcome) *welcome = w;
  return true;
}

bool EtherStation::idle(uint32_t seq, uint64_t until_us, uint64_t console_bytes) const {
  uint8_t b[ether::MAX_MESSAGE_SIZE];
  return send(b, ether::encodeIdle(b, _node, ether::IdleReport{seq, until_us, console_bytes}));
}

ether::TimeTick EtherStation::receiveTime(milliseconds within) const {
  Bytes m = receiveType(ether::MSG_TIME, within);
  ether::TimeTick t;
  if (m.empty() || !ether::decodeTime(m.data(), m.size(), t)) return {};
  return t;
}

bool EtherStation::transmit(const ether::Frame& frame) const {
  uint8_t b[ether::MAX_MESSAGE_SIZE];
  // Only the used part of the payload travels: 10 payload bytes give 10 header + 20 fixed + 10 =
  // 40 bytes.
  return send(b, ether::encodeTx(b, _node, frame));
}

} // namespace testkit
