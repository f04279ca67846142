// The server's log never makes its caller wait on the reader: lines reach a pipe whole and in order,
// and with a reader that stops reading, writing still returns at once; what did not fit is dropped,
// and the reader is told exactly how many lines it lost once it reads again.

#include "server/LineLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <unistd.h>

using namespace ether;
using namespace std::chrono_literals;

namespace {

struct Pipe {
  int fds[2];
  Pipe() {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  // Reads until `log` has written everything and nothing more waits in the pipe (bounded in time).
  std::string drain(LineLog& log) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        got.append(buf, size_t(n));
        continue;
      }
      if (log.flush(10ms)) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 0) == 0) break;
      }
    }
    return got;
  }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The lines the log said it dropped, summed over every such note.
uint64_t toldDropped(const std::string& text) {
  static const std::regex note("m: ([0-9]+) log lines dropped: standard error was not read in time\n");
  uint64_t sum = 0;
  for (std::sregex_iterator i(text.begin(), text.end(), note), end; i != end; ++i)
    sum += std::stoull((*i)[1].str());
  return sum;
}

} // namespace

TEST(LineLog, linesArriveWholeInOrderWithThePrefix) {
  Pipe p;
  LineLog log(p.fds[1], "medium: ");
  log.write("one");
  log.write("two");
  EXPECT_EQ(p.drain(log), "medium: one\nmedium: two\n");
  EXPECT_EQ(log.dropped(), 0u);
}

TEST(LineLog, aReaderThatStopsReadingLosesLinesAndIsToldHowMany) {
  Pipe p;
  ASSERT_GT(fcntl(p.fds[1], F_SETPIPE_SZ, 4096), 0);
  LineLog log(p.fds[1], "m: ", 8192);
  constexpr int LINES = 20'000;
  const std::string line(40, 'x');
  // Nobody reads while these are written: the pipe fills, then the queue; each call returns.
  for (int i = 0; i < LINES; i++) log.write(line);
  EXPECT_FALSE(log.flush(0ms));
  const uint64_t dropped = log.dropped();
  EXPECT_GT(dropped, 0u);

  const std::string got = p.drain(log);
  EXPECT_EQ(count(got, "m: " + line + "\n") + dropped, size_t(LINES));
  EXPECT_EQ(toldDropped(got), dropped) << got.substr(got.size() > 300 ? got.size() - 300 : 0);
  // Lines after the reader came back arrive again.
  log.write("back");
  EXPECT_EQ(p.drain(log), "m: back\n");
}
