// The room server program serves its console on standard I/O, and on TCP when VARNHOLT_SERIAL_LISTEN
// is set; on both a framed request is answered under its identifier, and the banner is exact.

#include "ConsoleTestSupport.h"

#include <BuildInfo.h>
#include <ChildProcess.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PATIENCE = std::chrono::seconds(15);
// Characters of a typed line; a full line runs as it is.
constexpr size_t COMMAND_LINE_MAX = 151;

// The environment of a node on its own: no medium, no board, the console on standard I/O unless
// `listen` names a TCP address.
testkit::Environment nodeEnvironment(const char* listen) {
  testkit::Environment env;
  for (const char* name : {"VARNHOLT_SIM_FIRMWARE", "ORRERY_NODE_ID", "ORRERY_BIND_ADDR", "ORRERY_ETHER",
                           "ORRERY_BOARD", "VARNHOLT_SERIAL_LISTEN"})
    env[name] = std::nullopt;
  if (listen) env["VARNHOLT_SERIAL_LISTEN"] = listen;
  return env;
}

// The program with its own file root.
class Node {
 public:
  explicit Node(const char* listen)
      : process(testkit::programPath("simple_room_server"), {"-d", dir.path}, nodeEnvironment(listen)) {}

  testkit::TempDir dir{"node"};
  testkit::ChildProcess process;
};

// Reads from fd into `into` until something came or the deadline passed; false when nothing came.
bool readSome(int fd, std::string& into, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p = {fd, POLLIN, 0};
  if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof(buf));
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// Whether `received` holds a whole frame with identifier `id`.
bool hasFrame(const std::string& received, uint8_t id) {
  const std::string head = std::string("\xF5\x53\x47\x01", 4) + static_cast<char>(id);
  const size_t at = received.find(head);
  if (at == std::string::npos || received.size() < at + 7) return false;
  const size_t len = static_cast<uint8_t>(received[at + 5]) * 256u + static_cast<uint8_t>(received[at + 6]);
  return received.size() >= at + 7 + len;
}

std::string banner(const std::string& root) {
  return std::string("Varnholt: ") + VARNHOLT_FIRMWARE_VERSION + "\ncommit: " + VARNHOLT_COMMIT +
         "\nbuilt: " + VARNHOLT_BUILD_TIME + "\nboard: orrery SX1262\nfilesystem: " + root +
         "\nfirmware: (unpackaged)\nnode: ? at ?, ether ?\n"
         "radio: sx1262, max ? dBm at the connector, front end none\n";
}

TEST(ProgramConsole, standardInputAndOutputServeFramedRequests) {
  Node node(nullptr);
  ASSERT_TRUE(node.process.waitOutContains("Room ID: ", PATIENCE)) << node.process.out();
  EXPECT_NE(node.process.out().find("serial: framed rpc v1\r\n"), std::string::npos);
  EXPECT_NE(node.process.out().find(banner(node.dir.path)), std::string::npos) << node.process.out();

  ASSERT_TRUE(node.process.write(console_test::frame(0x2A, "ver")));
  EXPECT_TRUE(node.process.waitOut([](const std::string& out) { return hasFrame(out, 0x2A); }, PATIENCE));
}

TEST(ProgramConsole, tcpClientGetsTheConsole) {
  // A free port, chosen by the system and given up again for the node to take.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  Node node(listen.c_str());
  ASSERT_TRUE(node.process.waitOutContains("serial: listening on " + listen + "\n", PATIENCE))
      << node.process.out();
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

  const std::string typed = "ver\r";
  const std::string request = typed + console_test::frame(0x09, "ver");
  ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string received;
  const auto deadline = Clock::now() + PATIENCE;
  while (!hasFrame(received, 0x09) && readSome(client, received, deadline)) {
  }
  EXPECT_TRUE(hasFrame(received, 0x09));
  while (received.find(typed) == std::string::npos && readSome(client, received, deadline)) {
  }
  EXPECT_NE(received.find(typed), std::string::npos) << "the typed line is echoed to the client";
  close(client);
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

// Reads from fd until `received` holds `text`; false when the patience ran out first.
bool receiveUntil(int fd, std::string& received, const std::string& text) {
  const auto deadline = Clock::now() + PATIENCE;
  while (received.find(text) == std::string::npos) {
    if (!readSome(fd, received, deadline)) return false;
  }
  return true;
}

bool frameUntil(int fd, std::string& received, uint8_t id) {
  const auto deadline = Clock::now() + PATIENCE;
  while (!hasFrame(received, id)) {
    if (!readSome(fd, received, deadline)) return false;
  }
  return true;
}

TEST(ProgramConsole, aNewTcpClientStartsWithAnEmptyLineAndNoPartialFrame) {
  const sockaddr_in a = freeLoopbackPort();
  const std::string listen = listenText(a);
  Node node(listen.c_str());
  ASSERT_TRUE(node.process.waitOutContains("serial: listening on " + listen + "\n", PATIENCE))
      << node.process.out();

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
    ASSERT_TRUE(receiveUntil(first, echo, c.seen)) << c.what;
    close(first);

    const int second = connectTo(a);
    ASSERT_TRUE(sendAll(second, console_test::frame(id, "get name")));
    std::string received;
    ASSERT_TRUE(frameUntil(second, received, id)) << c.what;
    EXPECT_NE(received.find("> "), std::string::npos) << c.what;
    EXPECT_EQ(received.find("hijack"), std::string::npos) << c.what;
    // The typed line runs as typed, not after what the first client left.
    ASSERT_TRUE(sendAll(second, "get name\r"));
    received.clear();
    ASSERT_TRUE(receiveUntil(second, received, "  -> ")) << c.what;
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
  ASSERT_TRUE(node.process.waitOutContains("serial: listening on " + listen + "\n", PATIENCE))
      << node.process.out();
  const int client = connectTo(a);
  // Whole lines of the line buffer (nearly 64 KB), so that the next command starts a line of its own
  // however the bytes arrive.
  ASSERT_TRUE(sendAll(client, std::string(433 * COMMAND_LINE_MAX, 'x')));
  ASSERT_TRUE(sendAll(client, "ver\r"));
  // Without bulk reading the node took a pass of its idle loop per line of the paste: many seconds.
  const auto start = Clock::now();
  std::string received;
  ASSERT_TRUE(receiveUntil(client, received, "  -> v"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  close(client);
}

// The frame time-out runs from the bytes' arrival: a node held up (stopped) while the rest of a frame
// arrives in time still runs it, while a second of silence with the node running drops the frame, on
// either transport.
TEST(ProgramConsole, aFrameIsTimedFromItsBytesArrivalNotFromTheNodesReads) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool tcp;
    bool node_stopped; // during the pause, which is then 300 ms, else 1500 ms with the node running
  } cases[] = {
      {"stdio, node stopped", false, true},
      {"stdio, silence", false, false},
      {"tcp, node stopped", true, true},
      {"tcp, silence", true, false},
  };
  uint8_t id = 0x31;
  for (const Case& c : cases) {
    const sockaddr_in a = freeLoopbackPort();
    const std::string listen = listenText(a);
    Node node(c.tcp ? listen.c_str() : nullptr);
    ASSERT_TRUE(node.process.waitOutContains(c.tcp ? "serial: listening on " : "Room ID: ", PATIENCE))
        << c.what << node.process.out();
    const int client = c.tcp ? connectTo(a) : -1;
    std::string received;
    // What the console sent back (over TCP) or printed (on standard output) so far.
    auto got = [&] { return c.tcp ? received : node.process.out(); };
    size_t mark = 0; // where the next answer is looked for
    auto receive = [&](const std::string& text) {
      const auto deadline = Clock::now() + PATIENCE;
      while (got().find(text, mark) == std::string::npos) {
        if (Clock::now() > deadline) return false;
        if (c.tcp)
          readSome(client, received, deadline);
        else
          std::this_thread::sleep_for(milliseconds(10));
      }
      mark = got().find(text, mark) + text.size();
      return true;
    };
    auto send = [&](const std::string& bytes) {
      return c.tcp ? sendAll(client, bytes) : node.process.write(bytes);
    };

    // The node is in its main loop once it answers.
    ASSERT_TRUE(send("ver\r")) << c.what;
    ASSERT_TRUE(receive("  -> v")) << c.what;
    const std::string request = console_test::frame(id, "get name");
    // Once "ver" is answered again, the node has taken the start of the frame sent with it.
    ASSERT_TRUE(send("ver\r" + request.substr(0, 9))) << c.what;
    ASSERT_TRUE(receive("  -> v")) << c.what;
    if (c.node_stopped) {
      ASSERT_EQ(kill(node.process.pid(), SIGSTOP), 0);
      std::this_thread::sleep_for(milliseconds(300));
      EXPECT_TRUE(send(request.substr(9))) << c.what;
      std::this_thread::sleep_for(milliseconds(1200)); // the node is held up for 1.5 s in all
      ASSERT_EQ(kill(node.process.pid(), SIGCONT), 0);
      EXPECT_TRUE(receive("> Room")) << c.what << ": the frame came whole in time";
      EXPECT_TRUE(hasFrame(got(), id)) << c.what;
      EXPECT_EQ(got().find("t name"), std::string::npos) << c.what << ": its rest taken for typed text";
    } else {
      std::this_thread::sleep_for(milliseconds(1500));
      EXPECT_TRUE(send(request.substr(9))) << c.what;
      EXPECT_TRUE(receive("t name")) << c.what << ": the rest of a dropped frame is typed text";
      EXPECT_FALSE(hasFrame(got(), id)) << c.what;
    }
    if (client >= 0) close(client);
    id++;
  }
}

} // namespace

// Lines piped in while the node starts (before it reads its console) are all kept and run one by one
// in order, however they arrived; the "ready" event says from when the console is read as it comes.
TEST(ProgramConsole, linesSentDuringStartRunOneByOneInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> writes; // each written on its own, 300 ms apart, from the start on
  } cases[] = {
      {"apart", {"ver\r", "get name\r", "clock\r"}},
      {"together", {"ver\rget name\rclock\r"}},
      {"split inside a line", {"ver\rget na", "me\rclock\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Node node(nullptr);
    for (const std::string& w : c.writes) {
      ASSERT_TRUE(node.process.write(w));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(node.process.waitOutContains(" UTC\r\n", PATIENCE)) << node.process.out();
    const std::string out = node.process.out();
    const size_t ver = out.find("  -> v1.17.1 (Build: 14 Aug 2026)\r\n");
    const size_t name = out.find("  -> > Room\r\n");
    const size_t clock = out.find("  -> ", name == std::string::npos ? 0 : name + 1);
    ASSERT_NE(ver, std::string::npos) << out;
    ASSERT_NE(name, std::string::npos) << out;
    EXPECT_LT(ver, name) << out;
    EXPECT_LT(name, clock) << out;
    EXPECT_TRUE(node.process.waitErr(
        [](const std::string& e) { return e.find("Z ready: console open") != std::string::npos; }, PATIENCE))
        << node.process.err();
  }
}
