// A wake ends the idle wait, from any thread and also when it came before the wait; several wakes
// count as one; a zero-length wait returns without taking a pending wake; without a wake the wait
// lasts its time. Every wait has a deadline, so a wake that gets lost fails the test instead of
// hanging it.

#include <Idle.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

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
