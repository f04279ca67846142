// random(): min plus rand() modulo the span, min for an empty range, and randomSeed() making the
// sequence repeat.

#include "FrameworkTestSupport.h"

namespace {

TEST(Random, FollowsRandModuloTheSpan) {
  srand(77);
  int r1 = rand(), r2 = rand(), r3 = rand();
  randomSeed(77);
  EXPECT_EQ(random(10, 20), 10 + r1 % 10);
  EXPECT_EQ(random(-5, 5), -5 + r2 % 10);
  EXPECT_EQ(random(7), r3 % 7);
}

TEST(Random, EmptyRangeGivesMin) {
  EXPECT_EQ(random(5, 5), 5);
  EXPECT_EQ(random(9, 3), 9);
  EXPECT_EQ(random(0), 0);
}

TEST(Random, StaysInRangeAcrossTheWholeLongSpan) {
  randomSeed(1);
  for (int i = 0; i < 1000; i++) {
    long v = random(LONG_MIN, LONG_MAX);
    EXPECT_LT(v, LONG_MAX);
    long w = random(-3, 2);
    EXPECT_GE(w, -3);
    EXPECT_LT(w, 2);
  }
}

TEST(Random, SameSeedSameSequence) {
  long first[8], again[8];
  randomSeed(1234);
  for (long& v : first) v = random(0, 1000000);
  randomSeed(1234);
  for (long& v : again) v = random(0, 1000000);
  EXPECT_TRUE(std::equal(first, first + 8, again));
}

} // namespace
