#pragma once
// For the tests that use real sockets and processes: a loopback UDP socket playing the medium server,
// the real medium server as a child process, and bounded waiting.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace chiptest {

using Bytes = std::vector<uint8_t>;

// Polls `done` every millisecond for up to `ms`; true once it holds.
inline bool waitFor(const std::function<bool()>& done, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A UDP socket on 127.0.0.1 with a free port.
class LoopbackSocket {
 public:
  LoopbackSocket() {
    _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~LoopbackSocket() { close(_fd); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  uint16_t port() const {
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  // The next datagram within `ms`, with its sender; false on time-out.
  bool receive(Bytes& out, int ms, sockaddr_in* from = nullptr) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    uint8_t buf[2048];
    sockaddr_in src{};
    socklen_t n = sizeof(src);
    ssize_t got = recvfrom(_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&src), &n);
    if (got < 0) return false;
    out.assign(buf, buf + got);
    if (from != nullptr) *from = src;
    return true;
  }
  // The next datagram of the given message type within `ms`, skipping others.
  bool receiveType(uint8_t type, Bytes& out, int ms, sockaddr_in* from = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left =
          int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                  .count());
      if (left <= 0 || !receive(out, left, from)) return false;
      if (out.size() > 5 && out[5] == type) return true;
    }
  }
  void sendTo(const sockaddr_in& to, const uint8_t* data, size_t len) {
    sendto(_fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  void sendTo(const sockaddr_in& to, const Bytes& b) { sendTo(to, b.data(), b.size()); }

 private:
  int _fd = -1;
};

// The medium server `binary`, listening on a free loopback port; stopped when the object goes.
class EtherServer {
 public:
  explicit EtherServer(const std::string& binary) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      dup2(out[1], 1);
      execl(binary.c_str(), binary.c_str(), "--listen", "127.0.0.1:0", "--seed", "1",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    _out = out[0];
    const std::string prefix = "airlume-ether: listening on ";
    std::string line = readLine(5000);
    if (line.rfind(prefix, 0) == 0) _address = line.substr(prefix.size());
  }
  ~EtherServer() {
    if (_pid > 0) {
      kill(_pid, SIGTERM);
      if (!waitFor([this] { return waitpid(_pid, nullptr, WNOHANG) == _pid; }, 2000)) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
      }
    }
    if (_out >= 0) close(_out);
  }
  EtherServer(const EtherServer&) = delete;
  EtherServer& operator=(const EtherServer&) = delete;

  // "HOST:PORT", empty when the server did not start.
  const std::string& address() const { return _address; }

 private:
  std::string readLine(int ms) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{_out, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(_out, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t _pid = -1;
  int _out = -1;
  std::string _address;
};

} // namespace chiptest
