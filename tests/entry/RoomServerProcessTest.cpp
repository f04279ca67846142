// The program as a process: it announces its root, prints "Room ID: " with 64 upper-case hex digits,
// echoes typed lines and answers them; a bad option ends it. Every wait is bounded and the process
// is killed.

#include <ChildProcess.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;

const std::string PROGRAM = testkit::programPath("simple_room_server");

// The program with these arguments; its output is matched as a whole.
class RoomServerProcess : public testkit::ChildProcess {
 public:
  explicit RoomServerProcess(const std::vector<std::string>& args) : ChildProcess(PROGRAM, args) {}
  bool waitFor(const std::regex& pattern, std::chrono::seconds within) {
    return waitOut([&](const std::string& out) { return std::regex_search(out, pattern); }, within);
  }
};

class RoomServer : public ::testing::Test {
 protected:
  testkit::TempDir parent{"room-entry"};
  const std::string root = parent.at("node");
};

TEST_F(RoomServer, StartsInItsRootPrintsItsIdAndEchoesLines) {
  RoomServerProcess p({"-d", root});
  ASSERT_TRUE(p.waitFor(std::regex("Room ID: [0-9A-F]{64}\r\n"), 20s)) << p.out();
  EXPECT_EQ(p.out().rfind("Portduino is starting, VFS root at " + root + "\n", 0), 0u) << p.out();
  EXPECT_EQ(access(root.c_str(), F_OK), 0);

  ASSERT_TRUE(p.write("hello\r\n"));
  EXPECT_TRUE(p.waitFor(std::regex("\r\nhello\r\n  -> Unknown command\r\n$"), 10s)) << p.out();
  ASSERT_TRUE(p.write("\n"));
  EXPECT_TRUE(p.waitFor(std::regex("Unknown command\r\n\n$"), 10s)) << p.out();
}

// The Room ID a process started with `args` prints, or "" when none came in time.
std::string roomIdOfAStart(std::vector<std::string> args) {
  RoomServerProcess p(std::move(args));
  const std::regex id_line("Room ID: ([0-9A-F]{64})\r\n");
  if (!p.waitFor(id_line, 20s)) return "";
  const std::string out = p.out();
  std::smatch m;
  std::regex_search(out, m, id_line);
  return m[1];
}

TEST_F(RoomServer, NextStartLoadsTheSameIdentityUntilTheRootIsErased) {
  const std::string first = roomIdOfAStart({"-d", root});
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(roomIdOfAStart({"-d", root}), first);
  const std::string after_erase = roomIdOfAStart({"-e", "-d", root});
  ASSERT_FALSE(after_erase.empty());
  EXPECT_NE(after_erase, first);
}

TEST_F(RoomServer, BadOptionEndsTheProcess) {
  RoomServerProcess p({"--no-such-option"});
  EXPECT_EQ(p.waitExit(10s), 64);
  EXPECT_EQ(access(root.c_str(), F_OK), -1);
}

} // namespace
