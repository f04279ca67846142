// A wake ends the idle wait, from any thread and also when it came before the wait; a zero-length
// wait returns without taking a pending wake.

#include <radio/portduino/Idle.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace {

// Leaves no wake pending, so each test starts from a quiet event descriptor.
void takePendingWakes() {
  vollin_wake();
  vollin_idle(UINT32_MAX);
}

TEST(IdleWait, wakeBeforeTheWaitEndsItAtOnce) {
  takePendingWakes();
  vollin_wake();
  vollin_wake();
  vollin_idle(UINT32_MAX); // would block for weeks without the wake
  vollin_wake();
  vollin_idle_radio(UINT32_MAX);
}

TEST(IdleWait, zeroLengthWaitLeavesTheWakePending) {
  takePendingWakes();
  vollin_wake();
  vollin_idle(0);
  vollin_idle_radio(0);
  vollin_idle(UINT32_MAX); // still pending: returns at once
}

TEST(IdleWait, wakeFromAnotherThreadEndsTheWait) {
  takePendingWakes();
  std::thread waker([] { vollin_wake(); });
  vollin_idle(UINT32_MAX);
  waker.join();
}

} // namespace
