// Wrong passwords slow down per key: the wait doubles from one second up to five minutes, a right
// password or ten quiet minutes start the key afresh, and a full table lets the oldest failure go.

#include "LoginBackoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> keyOf(int n) {
  std::vector<uint8_t> k(PUB_KEY_SIZE, 0xA5);
  k[0] = uint8_t(n);
  return k;
}

TEST(LoginBackoff, theWaitDoublesWithEachFailureInARowUpToFiveMinutes) {
  LoginBackoff b;
  const auto key = keyOf(1);
  EXPECT_EQ(b.waitLeft(key.data(), 0), 0u);
  const uint32_t waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
  unsigned long now = 50;
  for (uint32_t want : waits) {
    EXPECT_EQ(b.failed(key.data(), now), want);
    EXPECT_EQ(b.waitLeft(key.data(), now + 1), want - 1);
    now += want; // the next try comes as soon as it may
    EXPECT_EQ(b.waitLeft(key.data(), now), 0u);
  }
  EXPECT_EQ(b.waitLeft(keyOf(2).data(), now - 1), 0u); // other keys are not held up
  b.succeeded(key.data());
  EXPECT_EQ(b.failed(key.data(), now), 1000u);
}

TEST(LoginBackoff, tenQuietMinutesForgetTheFailuresAndTheClockMayWrap) {
  LoginBackoff b;
  const auto key = keyOf(1);
  const unsigned long near_wrap = ~0ul - 500;
  b.failed(key.data(), near_wrap);
  EXPECT_EQ(b.failed(key.data(), near_wrap + 1000), 2000u); // across the wrap
  EXPECT_EQ(b.waitLeft(key.data(), near_wrap + 1500), 1500u);
  EXPECT_EQ(b.failed(key.data(), near_wrap + 1000 + LoginBackoff::FORGET_MS), 1000u);
}

TEST(LoginBackoff, aFullTableLetsTheOldestFailureGo) {
  LoginBackoff b;
  for (int i = 0; i < LoginBackoff::CAPACITY; i++) b.failed(keyOf(i).data(), 100 + unsigned(i));
  b.failed(keyOf(0).data(), 1000); // key 0 failed last now; key 1 has the oldest failure
  b.failed(keyOf(200).data(), 1001);
  EXPECT_EQ(b.waitLeft(keyOf(1).data(), 1002), 0u);
  EXPECT_GT(b.waitLeft(keyOf(0).data(), 1002), 0u);
  EXPECT_GT(b.waitLeft(keyOf(200).data(), 1002), 0u);
  EXPECT_GT(b.waitLeft(keyOf(2).data(), 1002), 0u);
}

} // namespace
