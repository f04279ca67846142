// The real airlume-ether on a loopback port: it survives garbage, registers stations and a monitor,
// delivers a frame to the other station and shows both sides to the monitor, takes LINK changes from
// this host, and refuses a malformed topology at start.

#include "EtherWire.h"
#include "medium/Medium.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace ether;

namespace {

const std::string BINARY = std::string(VARNHOLT_BINARY_DIR) + "/bin/airlume-ether";
constexpr int WAIT_MS = 3000;

// Reads from `fd` until a newline or `ms` passes.
std::string readLine(int fd, int ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

std::string readAll(int fd, int ms) {
  std::string s;
  for (std::string l = readLine(fd, ms); !l.empty(); l = readLine(fd, ms)) s += l + "\n";
  return s;
}

// One started airlume-ether; stopped and reaped when the object goes.
class EtherProcess {
 public:
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;

  void start(const std::vector<std::string>& args) {
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv{const_cast<char*>(BINARY.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(BINARY.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd = out[0];
    err_fd = err[0];
  }

  // Exit status, or -1 if it did not end within `ms`.
  int waitExit(int ms) {
    for (int waited = 0; waited <= ms; waited += 10) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10'000);
    }
    return -1;
  }

  ~EtherProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (waitExit(2000) < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
  }
};

class Udp {
 public:
  int fd = -1;

  Udp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Udp() { close(fd); }

  void send(uint16_t port, const uint8_t* data, size_t len) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(len));
  }

  // The next datagram of `type`, skipping others; empty if none comes in time.
  std::vector<uint8_t> expect(uint8_t type, int ms = WAIT_MS) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[2048];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      Header h;
      if (n > 0 && decodeHeader(buf, size_t(n), h) && h.type == type) return {buf, buf + n};
    }
    return {};
  }
};

// A frame with the airtime its settings and length give, as a chip sends it.
Frame testFrame(const char* payload) {
  Frame f;
  f.params = RadioParams{869'525'000, 62'500, 8, 5, 0x12, 22, 32, FRAME_CRC_ON};
  f.payload_len = uint8_t(strlen(payload));
  memcpy(f.payload, payload, f.payload_len);
  f.airtime_us = uint32_t(ether::expectedAirtimeUs(f));
  return f;
}

} // namespace

TEST(EtherProcess, servesStationsAndMonitorOnLoopback) {
  EtherProcess ether;
  ether.start({"--listen", "127.0.0.1:0", "--seed", "3", "--max-ids-per-address", "1"});
  std::string line = readLine(ether.out_fd, 10'000);
  const std::string prefix = "airlume-ether: listening on 127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << "got: " << line;
  int port = std::stoi(line.substr(prefix.size()));
  ASSERT_GT(port, 0);
  ASSERT_LT(port, 65536);
  uint16_t p = uint16_t(port);

  Udp s1, s2, mon;
  uint8_t b[MAX_MESSAGE_SIZE + 2000];

  // Garbage first: short, foreign magic, wrong version, oversized, TX from nobody.
  s1.send(p, reinterpret_cast<const uint8_t*>("hi"), 2);
  s1.send(p, reinterpret_cast<const uint8_t*>("XETH\x01\x01\x01\x00\x00\x00\x00"), 11);
  size_t n = encodeHello(b, 1, ROLE_RADIO);
  b[4] = 2;
  s1.send(p, b, n);
  std::vector<uint8_t> big(1500, 0xA5);
  memcpy(big.data(), b, n);
  big[4] = PROTOCOL_VERSION;
  s1.send(p, big.data(), big.size());
  n = encodeTx(b, 1, testFrame("nobody"));
  s1.send(p, b, n);

  n = encodeHello(b, 1, ROLE_RADIO);
  s1.send(p, b, n);
  ASSERT_FALSE(s1.expect(MSG_WELCOME).empty()) << "still serving after garbage";
  n = encodeHello(b, 2, ROLE_RADIO);
  s2.send(p, b, n);
  ASSERT_FALSE(s2.expect(MSG_WELCOME).empty());
  n = encodeHello(b, 9, ROLE_MONITOR);
  mon.send(p, b, n);
  ASSERT_FALSE(mon.expect(MSG_WELCOME).empty());

  // Beyond the limit of one id per address: no WELCOME.
  n = encodeHello(b, 3, ROLE_RADIO);
  s1.send(p, b, n);
  EXPECT_TRUE(s1.expect(MSG_WELCOME, 300).empty());

  const Frame over_the_air = testFrame("over the air");
  n = encodeTx(b, 1, over_the_air);
  s1.send(p, b, n);

  auto start = s2.expect(MSG_RX_START);
  RxStart rs;
  ASSERT_TRUE(decodeRxStart(start.data(), start.size(), rs));
  EXPECT_EQ(rs.sender_id, 1u);
  EXPECT_EQ(rs.airtime_us, over_the_air.airtime_us);
  EXPECT_EQ(rs.rssi_x10, -700);
  auto end = s2.expect(MSG_RX_END);
  RxEnd re;
  ASSERT_TRUE(decodeRxEnd(end.data(), end.size(), re));
  EXPECT_EQ(re.frame_id, rs.frame_id);
  EXPECT_EQ(re.outcome, OUTCOME_INTACT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(re.payload), re.payload_len), "over the air");

  auto tap_tx = mon.expect(MSG_TAP_TX);
  TapTx tt;
  ASSERT_TRUE(decodeTapTx(tap_tx.data(), tap_tx.size(), tt));
  EXPECT_EQ(tt.frame_id, rs.frame_id);
  Header h;
  ASSERT_TRUE(decodeHeader(tap_tx.data(), tap_tx.size(), h));
  EXPECT_EQ(h.node_id, 1u);
  auto tap_rx = mon.expect(MSG_TAP_RX);
  TapRx tr;
  ASSERT_TRUE(decodeTapRx(tap_rx.data(), tap_rx.size(), tr));
  EXPECT_EQ(tr.frame_id, rs.frame_id);
  EXPECT_EQ(tr.receiver_id, 2u);
  EXPECT_EQ(tr.outcome, OUTCOME_INTACT);
  EXPECT_GE(tr.time_us, tt.time_us + over_the_air.airtime_us);

  // A TX claiming 90 s of air is refused: nobody receives it, the monitor sees it refused.
  Frame liar = testFrame("liar");
  liar.airtime_us = 90'000'000;
  n = encodeTx(b, 1, liar);
  s1.send(p, b, n);
  tap_tx = mon.expect(MSG_TAP_TX);
  ASSERT_TRUE(decodeTapTx(tap_tx.data(), tap_tx.size(), tt));
  tap_rx = mon.expect(MSG_TAP_RX);
  ASSERT_TRUE(decodeTapRx(tap_rx.data(), tap_rx.size(), tr));
  EXPECT_EQ(tr.frame_id, tt.frame_id);
  EXPECT_EQ(tr.receiver_id, 1u);
  EXPECT_EQ(tr.outcome, OUTCOME_REFUSED);
  EXPECT_TRUE(s2.expect(MSG_RX_START, 300).empty());

  // A LINK from this host cuts 1 -> 2: of the next two frames only 2's reaches anyone.
  LinkChange cut{1, 2, LINK_REMOVE, 0, 0, 0};
  n = encodeLink(b, 0, cut);
  Udp tool;
  tool.send(p, b, n);
  n = encodeTx(b, 1, testFrame("cut"));
  s1.send(p, b, n);
  auto first = mon.expect(MSG_TAP_TX);
  ASSERT_TRUE(decodeTapTx(first.data(), first.size(), tt));
  uint32_t cut_frame = tt.frame_id;
  n = encodeTx(b, 2, testFrame("back"));
  s2.send(p, b, n);
  tap_rx = mon.expect(MSG_TAP_RX);
  ASSERT_TRUE(decodeTapRx(tap_rx.data(), tap_rx.size(), tr));
  EXPECT_NE(tr.frame_id, cut_frame);
  EXPECT_EQ(tr.receiver_id, 1u);
}

TEST(EtherProcess, malformedTopologyStopsTheStart) {
  std::string path = ::testing::TempDir() + "ether-bad-topology.json";
  std::ofstream(path) << "{\"links\": [{\"a\": 1, \"b\": 2, \"loss\": 2}]}\n";
  EtherProcess ether;
  ether.start({"--listen", "127.0.0.1:0", "--topology", path});
  EXPECT_EQ(ether.waitExit(10'000), 1);
  std::string err = readAll(ether.err_fd, 1000);
  EXPECT_NE(err.find("airlume-ether: topology " + path + ": line 1"), std::string::npos) << err;
  EXPECT_NE(err.find("\"loss\" must be a number from 0 to 1"), std::string::npos) << err;
  EXPECT_EQ(readAll(ether.out_fd, 100), "");
  unlink(path.c_str());
}
