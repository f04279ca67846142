// The room server program serves its console on standard I/O, and on TCP when VARNHOLT_SERIAL_LISTEN
// is set; on both a framed request is answered under its identifier, and the banner is exact.

#include "ConsoleTestSupport.h"

#include <BuildInfo.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PATIENCE = std::chrono::seconds(15);
// Characters of a typed line; a full line runs as it is.
constexpr size_t COMMAND_LINE_MAX = 151;
const char* const PROGRAM = VARNHOLT_BINARY_DIR "/bin/simple_room_server";

// The program with its own file root, standard input and output on pipes, killed when done.
class Node {
 public:
  explicit Node(const char* listen) {
    char tmpl[] = "/tmp/varnholt-node-XXXXXX";
    root = mkdtemp(tmpl);
    int in_fds[2], out_fds[2];
    if (pipe(in_fds) != 0 || pipe(out_fds) != 0) abort();
    _pid = fork();
    if (_pid == 0) {
      dup2(in_fds[0], 0);
      dup2(out_fds[1], 1);
      for (const char* name : {"VARNHOLT_SIM_FIRMWARE", "ORRERY_NODE_ID", "ORRERY_BIND_ADDR", "ORRERY_ETHER",
                               "ORRERY_BOARD", "VARNHOLT_SERIAL_LISTEN"})
        unsetenv(name);
      if (listen) setenv("VARNHOLT_SERIAL_LISTEN", listen, 1);
      execl(PROGRAM, PROGRAM, "-d", root.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in_fds[0]);
    close(out_fds[1]);
    in = in_fds[1];
    out = out_fds[0];
  }
  ~Node() {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
    close(in);
    close(out);
    system(("rm -rf " + root).c_str());
  }

  // Reads the node's standard output until it holds `text`; false after the patience runs out.
  bool outputUntil(const std::string& text) {
    const auto deadline = Clock::now() + PATIENCE;
    while (output.find(text) == std::string::npos) {
      if (!readSome(out, output, deadline)) return false;
    }
    return true;
  }

  static bool readSome(int fd, std::string& into, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::string root;
  std::string output;
  int in = -1, out = -1;

 private:
  pid_t _pid = -1;
};

// Reads from fd until `received` holds a whole frame with identifier `id`.
bool frameUntil(int fd, uint8_t id, std::string& received) {
  const std::string head = std::string("\xF5\x53\x47\x01", 4) + static_cast<char>(id);
  const auto deadline = Clock::now() + PATIENCE;
  for (;;) {
    const size_t at = received.find(head);
    if (at != std::string::npos && received.size() >= at + 7) {
      const size_t len =
          static_cast<uint8_t>(received[at + 5]) * 256u + static_cast<uint8_t>(received[at + 6]);
      if (received.size() >= at + 7 + len) return true;
    }
    if (!Node::readSome(fd, received, deadline)) return false;
  }
}

std::string banner(const std::string& root) {
  return std::string("Varnholt: ") + VARNHOLT_FIRMWARE_VERSION + "\ncommit: " + VARNHOLT_COMMIT +
         "\nbuilt: " + VARNHOLT_BUILD_TIME + "\nboard: orrery SX1262\nfilesystem: " + root +
         "\nfirmware: (unpackaged)\nnode: ? at ?, ether ?\n"
         "radio: sx1262, max ? dBm at the connector, front end none\n";
}

TEST(ProgramConsole, standardInputAndOutputServeFramedRequests) {
  Node node(nullptr);
  ASSERT_TRUE(node.outputUntil("Room ID: ")) << node.output;
  EXPECT_NE(node.output.find("serial: framed rpc v1\r\n"), std::string::npos);
  EXPECT_NE(node.output.find(banner(node.root)), std::string::npos) << node.output;

  const std::string request = console_test::frame(0x2A, "ver");
  ASSERT_EQ(write(node.in, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(frameUntil(node.out, 0x2A, node.output));
}

// A free loopback port, chosen by the system and given up again for the node to take.
sockaddr_in freeLoopbackPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  return a;
}

std::string listenText(const sockaddr_in& a) {
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

int connectTo(const sockaddr_in& a) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

TEST(ProgramConsole, tcpClientGetsTheConsole) {
  const sockaddr_in a = freeLoopbackPort();
  const std::string listen = listenText(a);
  Node node(listen.c_str());
  ASSERT_TRUE(node.outputUntil("serial: listening on " + listen + "\n")) << node.output;
  const int client = connectTo(a);

  const std::string typed = "ver\r";
  const std::string request = typed + console_test::frame(0x09, "ver");
  ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string received;
  EXPECT_TRUE(frameUntil(client, 0x09, received));
  const auto deadline = Clock::now() + PATIENCE;
  while (received.find(typed) == std::string::npos && Node::readSome(client, received, deadline)) {
  }
  EXPECT_NE(received.find(typed), std::string::npos) << "the typed line is echoed to the client";
  close(client);
}

TEST(ProgramConsole, aNewTcpClientStartsWithAnEmptyLineAndNoPartialFrame) {
  const sockaddr_in a = freeLoopbackPort();
  const std::string listen = listenText(a);
  Node node(listen.c_str());
  ASSERT_TRUE(node.outputUntil("serial: listening on " + listen + "\n")) << node.output;

  // The first client leaves something unfinished; once the node has echoed `seen`, it has taken all
  // of it.
  struct Case {
    const char* what;
    std::string left_behind;
    std::string seen;
  } cases[] = {
      {"a line without its carriage return", "set name hijack", "set name hijack"},
      {"a frame cut short", "ver\r" + console_test::frame(0x07, "set name hijack").substr(0, 12), "  -> "},
  };
  uint8_t id = 0x10;
  for (const Case& c : cases) {
    const int first = connectTo(a);
    ASSERT_TRUE(sendAll(first, c.left_behind));
    std::string echo;
    const auto seen_by = Clock::now() + PATIENCE;
    while (echo.find(c.seen) == std::string::npos && Node::readSome(first, echo, seen_by)) {
    }
    ASSERT_NE(echo.find(c.seen), std::string::npos) << c.what;
    close(first);

    const int second = connectTo(a);
    ASSERT_TRUE(sendAll(second, console_test::frame(id, "get name")));
    std::string received;
    ASSERT_TRUE(frameUntil(second, id, received)) << c.what;
    EXPECT_NE(received.find("> "), std::string::npos) << c.what;
    EXPECT_EQ(received.find("hijack"), std::string::npos) << c.what;
    // The typed line runs as typed, not after what the first client left.
    ASSERT_TRUE(sendAll(second, "get name\r"));
    received.clear();
    const auto deadline = Clock::now() + PATIENCE;
    while (received.find("  -> ") == std::string::npos && Node::readSome(second, received, deadline)) {
    }
    EXPECT_EQ(received.find("hijack"), std::string::npos) << c.what << ": " << received;
    EXPECT_EQ(received.find("OK"), std::string::npos) << c.what << ": " << received;
    close(second);
    id++;
  }
}

TEST(ProgramConsole, aLongPasteIsTakenInBulkAndTheNextCommandAnsweredPromptly) {
  const sockaddr_in a = freeLoopbackPort();
  const std::string listen = listenText(a);
  Node node(listen.c_str());
  ASSERT_TRUE(node.outputUntil("serial: listening on " + listen + "\n")) << node.output;
  const int client = connectTo(a);
  // Whole lines of the line buffer (151 characters each, nearly 64 KB), so that the next command
  // starts a line of its own however the bytes arrive.
  ASSERT_TRUE(sendAll(client, std::string(433 * COMMAND_LINE_MAX, 'x')));
  ASSERT_TRUE(sendAll(client, "ver\r"));
  // Without bulk reading the node took a pass of its idle loop per line of the paste: many seconds.
  const auto start = Clock::now();
  std::string received;
  const auto deadline = start + PATIENCE;
  while (received.find("  -> v") == std::string::npos && Node::readSome(client, received, deadline)) {
  }
  ASSERT_NE(received.find("  -> v"), std::string::npos);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  close(client);
}

} // namespace
