// The test kit itself: a child gets its arguments and environment and the test gets both its output
// streams and its status; waits end when the child does; writing to an ended child fails without
// ending the test; a child that ignores SIGTERM is still stopped; a temporary tree goes with all in it
// (not what its links point to); a UDP socket skips other message types and gives up in time.

#include "ChildProcess.h"
#include "TempDir.h"
#include "UdpStation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::ChildProcess;

TEST(ChildProcess, getsItsArgumentsAndEnvironmentAndGivesBothStreamsAndItsStatus) {
  setenv("TESTKIT_INHERITED", "kept", 1);
  setenv("TESTKIT_REMOVED", "there", 1);
  ChildProcess sh(
      "/bin/sh",
      {"-c", "echo \"$1 $TESTKIT_SET $TESTKIT_INHERITED ${TESTKIT_REMOVED-gone}\"; echo oops >&2; exit 3",
       "sh", "first"},
      {{"TESTKIT_SET", "set"}, {"TESTKIT_REMOVED", std::nullopt}});
  EXPECT_EQ(sh.waitExit(10s), 3);
  EXPECT_EQ(sh.out(), "first set kept gone\n");
  EXPECT_EQ(sh.err(), "oops\n");
  unsetenv("TESTKIT_INHERITED");
  unsetenv("TESTKIT_REMOVED");
}

TEST(ChildProcess, waitsEndWithTheChildAndWritingToItThenFails) {
  ChildProcess sh("/bin/sh", {"-c", "read line; echo \"got $line\""});
  ASSERT_TRUE(sh.write("this\n"));
  EXPECT_TRUE(sh.waitOutContains("got this\n", 10s)) << sh.out();
  const auto start = Clock::now();
  EXPECT_FALSE(sh.waitOutContains("never", 60s));
  EXPECT_LT(Clock::now() - start, 10s) << "the wait outlived the child";
  EXPECT_EQ(sh.waitExit(10s), 0);
  EXPECT_FALSE(sh.write("more\n")); // no one reads: an error, not SIGPIPE
}

TEST(ChildProcess, stopEndsAChildThatIgnoresSigterm) {
  ChildProcess sh("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 0.1; done"});
  ASSERT_TRUE(sh.waitOutContains("ready", 10s));
  EXPECT_EQ(sh.stop(), 128 + SIGKILL);
  EXPECT_FALSE(sh.running());
}

TEST(TempDir, goesWithEverythingInItButNotWhatItsLinksPointTo) {
  testkit::TempDir outside("outside");
  std::ofstream(outside.at("keep")) << "3";
  std::string path;
  {
    testkit::TempDir dir("kit");
    path = dir.path;
    EXPECT_EQ(path.rfind((std::filesystem::temp_directory_path() / "varnholt-kit-").string(), 0), 0u) << path;
    EXPECT_EQ(dir.at("a"), path + "/a");
    EXPECT_EQ(dir.at("/a"), path + "/a");
    ASSERT_EQ(mkdir(dir.at("a").c_str(), 0700), 0);
    std::ofstream(dir.at("a/deep")) << "1";
    ASSERT_EQ(symlink(outside.path.c_str(), dir.at("link").c_str()), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(outside.at("keep")));
}

TEST(UdpSocket, receiveTypeSkipsOtherMessagesAndGivesUpInTime) {
  testkit::UdpSocket a, b;
  uint8_t m[ether::MAX_MESSAGE_SIZE];
  ASSERT_TRUE(a.sendTo(b.port(), reinterpret_cast<const uint8_t*>("junk"), 4));
  ASSERT_TRUE(a.sendTo(b.port(), m, ether::encodeHello(m, 5, ether::ROLE_RADIO)));
  ASSERT_TRUE(a.sendTo(b.port(), m, ether::encodeWelcome(m, 5, 123)));
  sockaddr_in from{};
  testkit::Bytes welcome = b.receiveType(ether::MSG_WELCOME, 5s, &from);
  ether::Header h;
  ASSERT_TRUE(ether::decodeHeader(welcome.data(), welcome.size(), h));
  EXPECT_EQ(h.node_id, 5u);
  EXPECT_EQ(ntohs(from.sin_port), a.port());
  const auto start = Clock::now();
  EXPECT_TRUE(b.receive(50ms).empty());
  EXPECT_LT(Clock::now() - start, 2s);
}

} // namespace
