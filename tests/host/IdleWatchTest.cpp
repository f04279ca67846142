// What the idle wait does with real time: a taken wake lets the next wait sleep its full time, and the
// watch list holds at most 16 distinct descriptors, reports readiness once and forgets a hung-up one.

#include <Idle.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t SHORT_MS = 50;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    vollin_unwatch_fd(r);
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void poke() { ASSERT_EQ(write(w, "x", 1), 1); }
};

// True when a wait of SHORT_MS ran out its time instead of ending early.
bool waitRunsOut() {
  const auto start = Clock::now();
  vollin_idle(SHORT_MS);
  return Clock::now() - start >= std::chrono::milliseconds(SHORT_MS);
}

class IdleWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    vollin_wake();
    vollin_idle(UINT32_MAX);
    vollin_idle_fd_ready();
  }
};

TEST_F(IdleWatch, takenWakeLetsTheNextWaitSleep) {
  vollin_wake();
  vollin_wake();
  vollin_idle(UINT32_MAX);
  EXPECT_TRUE(waitRunsOut());
}

TEST_F(IdleWatch, readableDescriptorEndsTheWaitAndIsReportedOnce) {
  Pipe p;
  vollin_watch_fd(p.r);
  p.poke();
  vollin_idle(UINT32_MAX);
  EXPECT_TRUE(vollin_idle_fd_ready());
  EXPECT_FALSE(vollin_idle_fd_ready());

  // A wait ended by a wake alone clears the flag; the radio wait ignores the watch list.
  vollin_wake();
  vollin_idle_radio(UINT32_MAX);
  EXPECT_FALSE(vollin_idle_fd_ready());
  vollin_wake();
  vollin_idle(UINT32_MAX); // the pipe is still readable
  EXPECT_TRUE(vollin_idle_fd_ready());
}

TEST_F(IdleWatch, listHoldsSixteenDistinctDescriptors) {
  std::vector<Pipe> pipes(VOLLIN_MAX_WATCHED + 1);
  vollin_watch_fd(pipes[0].r); // twice, still one entry
  for (auto& p : pipes) vollin_watch_fd(p.r);
  vollin_watch_fd(-1);

  pipes[VOLLIN_MAX_WATCHED].poke(); // the seventeenth is not watched
  EXPECT_TRUE(waitRunsOut());
  EXPECT_FALSE(vollin_idle_fd_ready());

  pipes[VOLLIN_MAX_WATCHED - 1].poke(); // the sixteenth is
  vollin_idle(UINT32_MAX);
  EXPECT_TRUE(vollin_idle_fd_ready());
}

TEST_F(IdleWatch, hungUpDescriptorLeavesTheList) {
  Pipe p;
  vollin_watch_fd(p.r);
  close(p.w);
  p.w = -1;
  vollin_idle(UINT32_MAX);
  EXPECT_TRUE(vollin_idle_fd_ready());
  EXPECT_TRUE(waitRunsOut()); // no longer watched, so no endless early returns
  EXPECT_FALSE(vollin_idle_fd_ready());
}

TEST_F(IdleWatch, unwatchedDescriptorNoLongerEndsTheWait) {
  Pipe p;
  vollin_watch_fd(p.r);
  vollin_unwatch_fd(p.r);
  p.poke();
  EXPECT_TRUE(waitRunsOut());
}

} // namespace
