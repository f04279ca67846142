/*
 * Supplies the monotonic microsecond clock and the loopback UDP sockets that both socket loads run
 * on, and turns a dotted host and a port into a socket address.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace etherload {

namespace {
constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;
}

uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000u + uint64_t(ts.tv_nsec) / 1000u;
}

int openStation(std::string& error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int size = RECEIVE_BUFFER_BYTES;
  // The kernel may grant less than asked; the station then runs with the smaller buffer.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // The port stays zero from the initialiser, so bind picks a free one for each station.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error = std::string("bind: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool serverAddress(const std::string& host, uint16_t port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

} // namespace etherload
