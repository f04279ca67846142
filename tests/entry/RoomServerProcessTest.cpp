// The program as a process: it announces its root, prints "Room ID: " with 64 upper-case hex digits,
// echoes typed lines and answers them; a bad option ends it. Every wait is bounded and the process
// is killed.

#include <gtest/gtest.h>

#include <PortduinoEntry.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const PROGRAM = VARNHOLT_BINARY_DIR "/bin/simple_room_server";

class RoomServerProcess {
 public:
  explicit RoomServerProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv{const_cast<char*>(PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(PROGRAM, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    _to = in[1];
    _from = out[0];
  }
  ~RoomServerProcess() {
    if (_pid > 0 && !_reaped) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    if (_to >= 0) close(_to);
    if (_from >= 0) close(_from);
  }

  void type(const std::string& text) {
    ASSERT_EQ(write(_to, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads standard output until `pattern` matches all that came so far, for at most `seconds`.
  bool waitFor(const std::regex& pattern, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!std::regex_search(output, pattern)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{_from, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      ssize_t n = read(_from, buf, sizeof(buf));
      if (n <= 0) return std::regex_search(output, pattern);
      output.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status, waiting at most `seconds`; -1 if it is still running.
  int exitStatus(int seconds) {
    for (int i = 0; i < seconds * 20; i++) {
      int status;
      if (waitpid(_pid, &status, WNOHANG) == _pid) {
        _reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      usleep(50000);
    }
    return -1;
  }

  std::string output;

 private:
  pid_t _pid = -1;
  int _to = -1, _from = -1;
  bool _reaped = false;
};

class RoomServer : public ::testing::Test {
 protected:
  std::string root;
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/room-entry-XXXXXX";
    root = std::string(mkdtemp(tmpl)) + "/node";
  }
  void TearDown() override {
    std::string parent = root.substr(0, root.rfind('/'));
    portduinoEraseBelow(parent.c_str());
    rmdir(parent.c_str());
  }
};

TEST_F(RoomServer, StartsInItsRootPrintsItsIdAndEchoesLines) {
  RoomServerProcess p({"-d", root});
  ASSERT_TRUE(p.waitFor(std::regex("Room ID: [0-9A-F]{64}\r\n"), 20)) << p.output;
  EXPECT_EQ(p.output.rfind("Portduino is starting, VFS root at " + root + "\n", 0), 0u) << p.output;
  EXPECT_EQ(access(root.c_str(), F_OK), 0);

  p.type("hello\r\n");
  EXPECT_TRUE(p.waitFor(std::regex("\r\nhello\r\n  -> Unknown command\r\n$"), 10)) << p.output;
  p.type("\n");
  EXPECT_TRUE(p.waitFor(std::regex("Unknown command\r\n\n$"), 10)) << p.output;
}

// The Room ID a process started with `args` prints, or "" when none came in time.
std::string roomIdOfAStart(std::vector<std::string> args) {
  RoomServerProcess p(std::move(args));
  const std::regex id_line("Room ID: ([0-9A-F]{64})\r\n");
  if (!p.waitFor(id_line, 20)) return "";
  std::smatch m;
  std::regex_search(p.output, m, id_line);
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
  EXPECT_EQ(p.exitStatus(10), 64);
  EXPECT_EQ(access(root.c_str(), F_OK), -1);
}

} // namespace
