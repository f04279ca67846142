// A wake ends the idle wait, from any thread and also when it came before the wait; several wakes
// count as one; a zero-length wait returns without taking a pending wake; without a wake the wait
// lasts its time; in simulated time the medium hears the console bytes the main loop has taken. Every
// wait has a deadline, so a wake that gets lost fails the test instead of hanging it.

#include <Idle.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using std::chrono::milliseconds;

// A wait that a wake should end gives up here, and the test then fails.
constexpr uint32_t DEADLINE_MS = 5000;
// A woken wait returns well within this (generous for a loaded machine, far below the deadline).
constexpr milliseconds WOKEN_WITHIN{1000};
// When the other thread's wake comes.
constexpr milliseconds WAKE_AFTER{100};

template <class Wait> milliseconds timeOf(Wait wait) {
  auto start = std::chrono::steady_clock::now();
  wait();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// Leaves no wake pending, so each test starts from a quiet event descriptor.
void takePendingWakes() {
  vollin_wake();
  ASSERT_LT(timeOf([] { vollin_idle(DEADLINE_MS); }), WOKEN_WITHIN);
}

TEST(IdleWait, wakeBeforeTheWaitEndsItAtOnceAndSeveralCountAsOne) {
  takePendingWakes();
  vollin_wake();
  vollin_wake();
  EXPECT_LT(timeOf([] { vollin_idle(DEADLINE_MS); }), WOKEN_WITHIN);
  // The second wake was taken with the first: this wait lasts its whole time.
  EXPECT_GE(timeOf([] { vollin_idle(150); }), milliseconds(150));
  vollin_wake();
  EXPECT_LT(timeOf([] { vollin_idle_radio(DEADLINE_MS); }), WOKEN_WITHIN);
}

TEST(IdleWait, zeroLengthWaitLeavesTheWakePending) {
  takePendingWakes();
  vollin_wake();
  EXPECT_LT(timeOf([] { vollin_idle(0); }), WOKEN_WITHIN);
  EXPECT_LT(timeOf([] { vollin_idle_radio(0); }), WOKEN_WITHIN);
  // Still pending: returns at once.
  EXPECT_LT(timeOf([] { vollin_idle(DEADLINE_MS); }), WOKEN_WITHIN);
}

TEST(IdleWait, wakeFromAnotherThreadEndsTheWait) {
  takePendingWakes();
  std::thread waker;
  milliseconds waited = timeOf([&] {
    waker = std::thread([] {
      std::this_thread::sleep_for(WAKE_AFTER);
      vollin_wake();
    });
    vollin_idle(DEADLINE_MS);
  });
  waker.join();
  EXPECT_GE(waited, WAKE_AFTER); // it slept until the wake
  EXPECT_LT(waited, WAKE_AFTER + WOKEN_WITHIN);
}

TEST(IdleWait, withoutAWakeTheWaitLastsItsTime) {
  takePendingWakes();
  EXPECT_GE(timeOf([] { vollin_idle(120); }), milliseconds(120));
  EXPECT_GE(timeOf([] { vollin_idle_radio(120); }), milliseconds(120));
}

} // namespace

namespace {

// A medium's wait for the test: records what each wait reported and returns at once, as if its time
// had come.
struct SimWaits {
  static inline std::vector<std::pair<uint64_t, uint64_t>> reported; // (until_us, console bytes)
  static inline uint64_t now_us = 1'000'400;
  static int wait(uint64_t until_us, int, uint64_t console_bytes) {
    reported.push_back({until_us, console_bytes});
    now_us = until_us;
    return 0;
  }
  static uint64_t now() { return now_us; }
};

} // namespace

// In simulated time the wait tells the medium until when, and how many console bytes the main thread
// has taken: bytes a reader thread has read but not yet handed over with a wake are not taken, nor are
// those whose wake the main loop has not yet been through.
TEST(IdleWait, simulatedTimeCountsConsoleBytesOnlyOnceTheLoopHasHadThem) {
  takePendingWakes();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved_stdin = dup(0);
  ASSERT_EQ(dup2(pipe_fds[0], 0), 0);
  vollin_follow(SimWaits::wait, SimWaits::now);

  vollin_idle(250);
  ASSERT_EQ(SimWaits::reported.size(), 1u);
  // From 1.0004 s, 250 ms of millis() are over at 1.250 s.
  EXPECT_EQ(SimWaits::reported[0], std::make_pair(uint64_t(1'250'000), uint64_t(0)));

  // The console reader takes five bytes from standard input, and hands them over a moment later.
  ASSERT_EQ(write(pipe_fds[1], "ver\r\n", 5), 5);
  std::atomic<int> step{0};
  std::thread reader([&] {
    char buf[16];
    EXPECT_EQ(read(0, buf, sizeof(buf)), 5);
    step = 1;
    while (step != 2) std::this_thread::yield();
    vollin_wake();
    step = 3;
  });
  while (step != 1) std::this_thread::yield();
  vollin_idle(100);
  EXPECT_EQ(SimWaits::reported.back().second, 0u) << "read, not yet handed over";
  step = 2;
  while (step != 3) std::this_thread::yield();
  reader.join();
  const size_t waits = SimWaits::reported.size();
  vollin_idle(100);
  EXPECT_EQ(SimWaits::reported.size(), waits) << "the wake ends this wait before the medium hears of it";
  vollin_idle(100);
  EXPECT_EQ(SimWaits::reported.back().second, 5u) << "the loop has been through them";
  EXPECT_EQ(vollin_console_taken(), 5u);

  vollin_follow(nullptr, nullptr);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_GE(timeOf([] { vollin_idle(150); }), milliseconds(150)) << "the wall clock again";
}
