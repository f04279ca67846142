// The room end to end over the real medium: the medium server, a simple_room_server process and two
// test client processes, each on its own emulated radio. Clients log in, post, get pushes, run a
// command and fetch telemetry. Every wait is bounded and every process is stopped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string BIN = VARNHOLT_BINARY_DIR "/bin/";

// A child process with its standard input and output on pipes; killed when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    _in = in[1];
    _out = out[0];
  }
  ~Child() {
    if (_in >= 0) close(_in);
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    if (_out >= 0) close(_out);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void type(const std::string& text) {
    ASSERT_EQ(write(_in, text.data(), text.size()), ssize_t(text.size()));
  }

  // Waits until the output (from `from` on) matches re; the match is returned in m.
  bool waitFor(const std::regex& re, int seconds, std::smatch* m = nullptr) {
    auto until = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      std::smatch local;
      std::smatch& mm = m ? *m : local;
      if (std::regex_search(output.cbegin() + long(_seen), output.cend(), mm, re)) {
        _seen = size_t(mm[0].second - output.cbegin());
        return true;
      }
      long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      pollfd p{_out, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
      char buf[4096];
      ssize_t n = read(_out, buf, sizeof(buf));
      if (n <= 0) return false;
      output.append(buf, size_t(n));
    }
  }

  std::string output;

 private:
  pid_t _pid = -1;
  int _in = -1, _out = -1;
  size_t _seen = 0;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/room-medium-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// The clients do not retry: before the next step, the air is given time to fall quiet (an
// acknowledgement on its way out would collide with the next message).
void letTheAirSettle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
}

std::vector<std::string> stationEnv(const std::string& ether, int node_id) {
  return {"ORRERY_ETHER=" + ether, "ORRERY_BIND_ADDR=127.0.0.1", "ORRERY_NODE_ID=" + std::to_string(node_id)};
}

TEST(RoomOverMedium, clientsLogInPostReceivePushesAndAsk) {
  Child ether({BIN + "airlume-ether", "--listen", "127.0.0.1:0", "--seed", "1"});
  std::smatch m;
  ASSERT_TRUE(ether.waitFor(std::regex("listening on (127\\.0\\.0\\.1:\\d+)"), 10, &m)) << ether.output;
  const std::string address = m[1];

  TempDir server_dir, a_dir, b_dir;
  Child server({BIN + "simple_room_server", "-d", server_dir.path}, stationEnv(address, 1));
  ASSERT_TRUE(server.waitFor(std::regex("Room ID: ([0-9A-F]{64})"), 20, &m)) << server.output;
  const std::string room_key = m[1];

  Child alice({BIN + "room_test_client", "-d", a_dir.path}, stationEnv(address, 2));
  Child bob({BIN + "room_test_client", "-d", b_dir.path}, stationEnv(address, 3));
  ASSERT_TRUE(alice.waitFor(std::regex("ready [0-9A-F]{64}"), 20)) << alice.output;
  ASSERT_TRUE(bob.waitFor(std::regex("ready [0-9A-F]{64}"), 20)) << bob.output;
  alice.type("server " + room_key + "\n");
  bob.type("server " + room_key + "\n");

  // Logins: the response's bytes 6 and 7 tell the role.
  alice.type("login 100 brassfen\n");
  ASSERT_TRUE(alice.waitFor(std::regex("response [0-9A-F]{12}0103"), 20)) << alice.output;
  bob.type("login 100 corvo\n");
  ASSERT_TRUE(bob.waitFor(std::regex("response [0-9A-F]{12}0002"), 20)) << bob.output;

  // A post is acknowledged to its author and pushed to the other client.
  alice.type("post 101 hello over the air\n");
  EXPECT_TRUE(alice.waitFor(std::regex("ack [0-9A-F]{8}"), 20)) << alice.output;
  EXPECT_TRUE(bob.waitFor(std::regex("push hello over the air\n"), 30)) << bob.output;
  letTheAirSettle();

  // An administrator's command is answered; a guest's telemetry request gets the battery record.
  alice.type("cmd 102 ver\n");
  EXPECT_TRUE(alice.waitFor(std::regex("reply v1\\.17\\.1 \\(Build: 14 Aug 2026\\)\n"), 20)) << alice.output;
  letTheAirSettle();
  bob.type("req 103 3 00\n");
  EXPECT_TRUE(bob.waitFor(std::regex("response 67000000017401A4"), 20)) << bob.output;
  letTheAirSettle();

  // A system post typed on the server's console reaches both.
  server.type("room.post from the console\r");
  EXPECT_TRUE(server.waitFor(std::regex("  -> OK\r\n"), 10)) << server.output;
  EXPECT_TRUE(alice.waitFor(std::regex("push from the console\n"), 30)) << alice.output;
  EXPECT_TRUE(bob.waitFor(std::regex("push from the console\n"), 30)) << bob.output;
  EXPECT_TRUE(alice.output.find("push hello over the air") == std::string::npos)
      << "no push of one's own post";
}

} // namespace
