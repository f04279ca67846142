#pragma once
// Real processes for the radio's end-to-end tests: the room server and the medium server, started
// with their own environment on loopback, read through pipes with deadlines, and stopped when the
// test's object goes. A monitor is a UDP station that sees every frame the medium carries.

#include "EtherWire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace radio_test {

const std::string BIN_DIR = std::string(VARNHOLT_BINARY_DIR) + "/bin";

using Clock = std::chrono::steady_clock;

inline int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// One child process with pipes on its standard input, output and error.
class Child {
 public:
  pid_t pid = -1;
  std::string out, err; // everything read so far

  // env: variables to set (an empty optional-like "\x01" value unsets them).
  void start(const std::string& binary, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    int in[2], o[2], e[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(o, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(e, O_CLOEXEC), 0);
    std::vector<std::string> env_text;
    for (char** v = environ; *v != nullptr; v++) {
      std::string s = *v;
      if (env.count(s.substr(0, s.find('='))) == 0) env_text.push_back(s);
    }
    for (const auto& kv : env)
      if (kv.second != UNSET) env_text.push_back(kv.first + "=" + kv.second);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(o[1], 1);
      dup2(e[1], 2);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& s : env_text) envp.push_back(&s[0]);
      envp.push_back(nullptr);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(o[1]);
    close(e[1]);
    _in = in[1];
    _out = o[0];
    _err = e[0];
  }

  void write(const std::string& text) {
    ASSERT_EQ(::write(_in, text.data(), text.size()), ssize_t(text.size()));
  }

  // Reads output until `what` appears in it or the deadline passes.
  bool waitForOutput(const std::string& what, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (out.find(what) != std::string::npos) return true;
      if (!pump(msLeft(deadline))) return out.find(what) != std::string::npos;
    }
  }

  // Reads output until a whole line beginning with `prefix` is there.
  bool waitForLine(const std::string& prefix, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t at = out.find(prefix);
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) return true;
      if (!pump(msLeft(deadline)) && msLeft(deadline) == 0) return false;
    }
  }

  // Exit status (128 + signal when killed), or -1 if it is still running after `ms`.
  int waitExit(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        while (pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (msLeft(deadline) == 0) return -1;
      pump(20);
    }
  }

  bool running() {
    int status;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
  }

  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (waitExit(2000) < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    for (int fd : {_in, _out, _err})
      if (fd >= 0) close(fd);
  }

  static constexpr const char* UNSET = "\x01";

 private:
  // Reads what is there within `ms`; false when nothing came.
  bool pump(int ms) {
    pollfd p[2] = {{_out, POLLIN, 0}, {_err, POLLIN, 0}};
    if (poll(p, 2, ms) <= 0) return false;
    bool got = false;
    char buf[4096];
    for (int i = 0; i < 2; i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, size_t(n));
        got = true;
      }
    }
    return got;
  }

  int _in = -1, _out = -1, _err = -1;
};

// A UDP socket on loopback at a free port.
class Udp {
 public:
  int fd = -1;
  uint16_t port = 0;

  Udp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Udp() { close(fd); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  void send(uint16_t to, const uint8_t* data, size_t len) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  // The next datagram within `ms`; empty if none came.
  std::vector<uint8_t> receive(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    uint8_t buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
  }
};

// airlume-ether on a free loopback port.
class Ether {
 public:
  Child proc;
  uint16_t port = 0;

  void start() {
    proc.start(BIN_DIR + "/airlume-ether", {"--listen", "127.0.0.1:0"}, {});
    const std::string prefix = "airlume-ether: listening on 127.0.0.1:";
    ASSERT_TRUE(proc.waitForOutput("\n", 10'000)) << proc.err;
    ASSERT_EQ(proc.out.rfind(prefix, 0), 0u) << proc.out;
    port = uint16_t(std::stoi(proc.out.substr(prefix.size())));
  }
};

} // namespace radio_test
