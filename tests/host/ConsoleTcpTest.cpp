// The console over TCP, through real loopback sockets: a framed request is answered under its
// identifier, one client is served at a time, a new client never sees what an earlier one left unread,
// a client that stops reading cannot hold the node up, a framed reply reaches it whole or not at all,
// and a bad listen text ends the process with status 1.

#include "ConsoleTestSupport.h"

#include <Idle.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool echo(const char* line, char* reply) {
  snprintf(reply, 1024, "ran:%s", line);
  return true;
}

// The program is linked with send() wrapped: sends from the console's side of a connection to this
// port take at most `room` bytes in all (negative: no limit), as if the client had stopped reading.
std::atomic<int> g_limited_port{0};
std::atomic<long> g_room{-1};

bool isConsoleSide(int fd) {
  sockaddr_in a = {};
  socklen_t len = sizeof(a);
  const int port = g_limited_port.load();
  return port != 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
         ntohs(a.sin_port) == port;
}

} // namespace

extern "C" ssize_t __real_send(int fd, const void* buf, size_t len, int flags);
extern "C" ssize_t __wrap_send(int fd, const void* buf, size_t len, int flags) {
  if (g_room.load() < 0 || !isConsoleSide(fd)) return __real_send(fd, buf, len, flags);
  const long room = g_room.load();
  if (room == 0) {
    usleep(1000); // the socket reports room it then refuses; do not spin on it
    errno = EAGAIN;
    return -1;
  }
  const size_t n = std::min(len, static_cast<size_t>(room));
  const ssize_t sent = __real_send(fd, buf, n, flags);
  if (sent > 0) g_room -= sent;
  return sent;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PATIENCE = std::chrono::seconds(10);

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A console of type T listening on a fresh loopback port, waking the idle wait as the program's does;
// a SimConsole runs framed requests through echo. Never freed: its listener thread is never joined.
template <typename T> T& listeningConsole(uint16_t* port) {
  *port = freePort();
  const std::string text = "127.0.0.1:" + std::to_string(*port);
  setenv("VARNHOLT_SERIAL_LISTEN", text.c_str(), 1);
  T* console = new T(0, 1, vollin_wake);
  if constexpr (std::is_same_v<T, SimConsole>) console->setExecutor(echo);
  console->begin(115200);
  unsetenv("VARNHOLT_SERIAL_LISTEN");
  return *console;
}

struct Client {
  int fd;
  explicit Client(uint16_t port) : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    const sockaddr_in a = loopback(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { leave(); }
  void leave() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void send(const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
  }
  // Exactly n bytes, or fewer if none come for 10 s.
  std::string receive(size_t n) {
    std::string s;
    char buf[4096];
    while (s.size() < n) {
      const ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - s.size()), 0);
      if (got <= 0) break;
      s.append(buf, static_cast<size_t>(got));
    }
    return s;
  }
};

// Plays the node's main loop (take up a new client, read what is there, then idle until woken)
// until `done` holds.
bool serveUntil(PosixSerial& console, std::string& text, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + PATIENCE;
  for (console.newClient(); !done(); console.newClient()) {
    if (Clock::now() > deadline) return false;
    while (console.available() > 0) text += static_cast<char>(console.read());
    if (!done()) vollin_idle(100);
  }
  return true;
}

TEST(ConsoleTcp, framedRequestIsAnsweredUnderItsIdentifier) {
  uint16_t port;
  SimConsole& console = listeningConsole<SimConsole>(&port);
  Client client(port);
  client.send("typed\r" + console_test::frame(42, "ver\r\n"));
  std::string text;
  ASSERT_TRUE(serveUntil(console, text, [&] { return text == "typed\r"; }));
  // The marker line went out before anyone connected; the reply is the first thing the client gets.
  const std::string reply = console_test::frame(42, "ran:ver");
  EXPECT_EQ(client.receive(reply.size()), reply);
}

TEST(ConsoleTcp, secondClientWaitsUntilTheFirstLeaves) {
  uint16_t port;
  PosixSerial& console = listeningConsole<PosixSerial>(&port);
  std::string text;
  Client first(port);
  first.send("a");
  ASSERT_TRUE(serveUntil(console, text, [&] { return text == "a"; }));

  Client second(port); // connects into the backlog
  second.send("b");
  console.print("to-first");
  EXPECT_EQ(first.receive(8), "to-first");
  EXPECT_EQ(console.available(), 0); // the second is not served yet

  first.leave();
  ASSERT_TRUE(serveUntil(console, text, [&] { return text == "ab"; }));
  console.print("to-second");
  EXPECT_EQ(second.receive(9), "to-second"); // and nothing meant for the first
}

TEST(ConsoleTcp, anIdleClientGivesTheConsoleToANewerOne) {
  uint16_t port;
  PosixSerial& console = listeningConsole<PosixSerial>(&port);
  std::string text;
  Client first(port);
  first.send("a");
  ASSERT_TRUE(serveUntil(console, text, [&] { return text == "a"; }));
  Client second(port); // waits while the first is heard from, takes over once it has been silent
  second.send("b");
  ASSERT_TRUE(serveUntil(console, text, [&] { return text == "ab"; }));
  EXPECT_EQ(first.receive(1), ""); // the first was closed
  console.print("to-second");
  EXPECT_EQ(second.receive(9), "to-second");
}

TEST(ConsoleTcp, newClientDoesNotSeeAnEarlierClientsUnreadBytes) {
  uint16_t port;
  PosixSerial& console = listeningConsole<PosixSerial>(&port);
  std::string unused;
  {
    Client first(port);
    first.send("stale");
    ASSERT_TRUE(serveUntil(console, unused, [&] { return console.available() == 5; }));
  } // leaves with its bytes unread
  Client second(port);
  second.send("fresh");
  ASSERT_TRUE(serveUntil(console, unused, [&] { return console.available() == 5 && console.peek() == 'f'; }));
  std::string text;
  while (console.available() > 0) text += static_cast<char>(console.read());
  EXPECT_EQ(text, "fresh");
}

TEST(ConsoleTcp, clientThatStopsReadingDoesNotHoldUpTheNode) {
  uint16_t port;
  PosixSerial& console = listeningConsole<PosixSerial>(&port);
  Client client(port);
  client.send("x");
  std::string text;
  ASSERT_TRUE(serveUntil(console, text, [&] { return text == "x"; }));

  // Far more than the socket buffers hold; without a send deadline the node would block for good.
  const std::string block(64 * 1024, 'o');
  const auto start = Clock::now();
  for (int i = 0; i < 1024; i++)
    EXPECT_EQ(console.write(reinterpret_cast<const uint8_t*>(block.data()), block.size()), block.size());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

  // Once the client takes what is waiting, the node's output reaches it again.
  char buf[65536];
  while (recv(client.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
  console.print("after");
  std::string tail;
  const auto deadline = Clock::now() + PATIENCE;
  while (tail.size() < 5 || tail.compare(tail.size() - 5, 5, "after") != 0) {
    const ssize_t got = recv(client.fd, buf, sizeof(buf), 0);
    ASSERT_GT(got, 0);
    ASSERT_LT(Clock::now(), deadline);
    tail.append(buf, static_cast<size_t>(got));
  }
}

TEST(ConsoleTcp, framedReplyGoesOutWholeOrNotAtAll) {
  uint16_t port;
  SimConsole& console = listeningConsole<SimConsole>(&port);
  Client client(port);
  std::string text;
  client.send("x");
  ASSERT_TRUE(serveUntil(console, text, [&] { return text == "x"; }));
  const std::string request(2000, 'r');
  const std::string reply = console_test::frame(9, ("ran:" + request).substr(0, 1023));

  // The client takes 100 bytes of the reply and then nothing for longer than the send limit.
  g_limited_port = port;
  g_room = 100;
  client.send(console_test::frame(9, request));
  ASSERT_TRUE(serveUntil(console, text, [&] { return g_room.load() == 0; }));
  console.print("between"); // text may not come between the parts of the reply
  // When the client reads again, the rest of the reply follows, without any further output.
  g_room = -1;
  EXPECT_EQ(client.receive(reply.size()), reply);

  // A reply that finds the client still behind is dropped whole.
  g_room = 0;
  client.send(console_test::frame(10, "dropped"));
  const auto asked = Clock::now();
  ASSERT_TRUE(
      serveUntil(console, text, [&] { return Clock::now() - asked > std::chrono::milliseconds(2500); }));
  g_room = -1;
  console.print("end");
  EXPECT_EQ(client.receive(3), "end");
  g_limited_port = 0;
}

// The text as a regular expression that matches it literally.
std::string literal(const std::string& s) {
  std::string re;
  for (char ch : s) {
    if (strchr(".+*?()[]{}|^$\\", ch)) re += '\\';
    re += ch;
  }
  return re;
}

// Starts a console with the listen text in a child process; its log line goes to standard error.
void beginListening(const char* text) {
  dup2(2, 1);
  setenv("VARNHOLT_SERIAL_LISTEN", text, 1);
  PosixSerial console(0, 1);
  console.begin(115200);
  fflush(stdout);
  _exit(0);
}

TEST(ConsoleTcp, badListenTextEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* rows[] = {
      "4000",            // no colon
      "localhost:4000",  // a host name, not a dotted address
      "127.0.0.1:80:90", // split at the last colon: "127.0.0.1:80" is no address
      "127.0.0.1:",
      "127.0.0.1:65536",
      "127.0.0.1:70000",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "127.0.0.1:8o",
      "127.0.0.1:99999999999",
      "127.0.0.1",
      "127.1:4000",
  };
  for (const char* text : rows) {
    EXPECT_EXIT(beginListening(text), testing::ExitedWithCode(1),
                literal(std::string("serial: VARNHOLT_SERIAL_LISTEN=") + text + " is not addr:port\n"))
        << text;
  }
}

TEST(ConsoleTcp, anAddressBeyondLoopbackIsServedOnlyWhenTheOperatorSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string port = "4000"; // never bound: the address is refused first
  for (const char* host : {"0.0.0.0", "192.0.2.1", "10.1.2.3"}) {
    const std::string text = host + (":" + port);
    EXPECT_EXIT(beginListening(text.c_str()), testing::ExitedWithCode(1),
                literal("serial: VARNHOLT_SERIAL_LISTEN=" + text +
                        " is not a loopback address, and whoever reaches the console administers the "
                        "node; set VARNHOLT_SERIAL_REMOTE=1 to serve it there\n"))
        << text;
  }
  // Told so, the node goes on to listen there (192.0.2.1 is no address of this host, so nothing is
  // served beyond loopback even here).
  setenv("VARNHOLT_SERIAL_REMOTE", "1", 1);
  EXPECT_EXIT(beginListening(("192.0.2.1:" + port).c_str()), testing::ExitedWithCode(1),
              "serial: cannot listen on 192\\.0\\.2\\.1:[0-9]+: ");
  setenv("VARNHOLT_SERIAL_REMOTE", "yes", 1);
  EXPECT_EXIT(beginListening(("127.0.0.1:" + port).c_str()), testing::ExitedWithCode(1),
              literal("serial: VARNHOLT_SERIAL_REMOTE=yes is not 0 or 1\n"));
  unsetenv("VARNHOLT_SERIAL_REMOTE");
  const std::string other = "127.0.0.2:" + std::to_string(freePort()); // all of 127/8 is loopback
  EXPECT_EXIT(beginListening(other.c_str()), testing::ExitedWithCode(0),
              "serial: listening on 127\\.0\\.0\\.2:");
}

TEST(ConsoleTcp, portInUseEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string text = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The child runs this test again up to here, so it takes a port of its own.
  EXPECT_EXIT(beginListening(text.c_str()), testing::ExitedWithCode(1),
              "serial: cannot listen on 127\\.0\\.0\\.1:[0-9]+: Address already in use\n");
  close(taken);
}

TEST(ConsoleTcp, goodListenTextListensThere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string text = "127.0.0.1:" + std::to_string(freePort());
  EXPECT_EXIT(beginListening(text.c_str()), testing::ExitedWithCode(0),
              "serial: listening on 127\\.0\\.0\\.1:[0-9]+\n");
}

} // namespace
