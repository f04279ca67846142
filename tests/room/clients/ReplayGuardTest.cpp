// The replay guard's table and file: the last timestamp per key, the floor that the entries it had
// to let go leave behind, and "/replay_guard" read back as written or found damaged.

#include "ReplayGuard.h"

#include <TempFs.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> keyOf(int n) {
  std::vector<uint8_t> k(PUB_KEY_SIZE, 0);
  k[0] = uint8_t(n);
  k[31] = uint8_t(n >> 8);
  return k;
}

TEST(ReplayGuard, keepsTheHighestTimestampPerKeyAndSaysWhenThatChanged) {
  ReplayGuard g;
  EXPECT_EQ(g.lastFor(keyOf(1).data()), 0u);
  EXPECT_TRUE(g.note(keyOf(1).data(), 100));
  EXPECT_FALSE(g.note(keyOf(1).data(), 100)); // nothing new: no save due
  EXPECT_FALSE(g.note(keyOf(1).data(), 90));
  EXPECT_EQ(g.lastFor(keyOf(1).data()), 100u);
  EXPECT_TRUE(g.note(keyOf(2).data(), 5));
  EXPECT_EQ(g.lastFor(keyOf(2).data()), 5u);
  EXPECT_EQ(g.lastFor(keyOf(3).data()), 0u);
}

TEST(ReplayGuard, aFullTableLetsTheLeastRecentlyUsedGoAndItsTimestampBecomesTheFloor) {
  ReplayGuard g;
  for (int i = 0; i < ReplayGuard::CAPACITY; i++) g.note(keyOf(i).data(), 1000 + uint32_t(i));
  g.note(keyOf(0).data(), 5000); // key 0 used again: key 1 is now the least recently used
  EXPECT_TRUE(g.note(keyOf(500).data(), 10));
  EXPECT_EQ(g.count(), ReplayGuard::CAPACITY);
  EXPECT_EQ(g.floor(), 1001u);
  EXPECT_EQ(g.lastFor(keyOf(1).data()), 1001u);   // what it held is still refused
  EXPECT_EQ(g.lastFor(keyOf(600).data()), 1001u); // and so is anything as old from a key not held
  EXPECT_EQ(g.lastFor(keyOf(0).data()), 5000u);
  EXPECT_EQ(g.lastFor(keyOf(500).data()), 10u);
  EXPECT_EQ(g.lastFor(keyOf(2).data()), 1002u);
}

TEST(ReplayGuard, theFileReadsBackAsWrittenAndADamagedOneKeepsWhatCameBeforeTheFault) {
  TempFs t;
  ReplayGuard g;
  EXPECT_EQ(g.load(*t.fs), ReplayGuard::Load::MISSING);
  for (int i = 0; i < ReplayGuard::CAPACITY + 3; i++) g.note(keyOf(i).data(), 7 + uint32_t(i));
  ASSERT_TRUE(g.save(*t.fs));
  EXPECT_EQ(t.permissions(ReplayGuard::FILE_NAME), 0600u);
  std::vector<uint8_t> bytes = t.read(ReplayGuard::FILE_NAME);
  ASSERT_EQ(bytes.size(), ReplayGuard::HEADER_SIZE + ReplayGuard::CAPACITY * ReplayGuard::RECORD_SIZE);

  ReplayGuard back;
  EXPECT_EQ(back.load(*t.fs), ReplayGuard::Load::LOADED);
  EXPECT_EQ(back.floor(), g.floor());
  for (int i = 0; i < ReplayGuard::CAPACITY + 3; i++)
    EXPECT_EQ(back.lastFor(keyOf(i).data()), g.lastFor(keyOf(i).data())) << i;
  // The order of use comes back too: the next newcomer lets the same entry go in both.
  g.note(keyOf(900).data(), 1);
  back.note(keyOf(900).data(), 1);
  EXPECT_EQ(back.floor(), g.floor());

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int entries;
  } cases[] = {
      {"cut in a record", std::vector<uint8_t>(bytes.begin(), bytes.begin() + ReplayGuard::HEADER_SIZE + 40),
       1},
      {"trailing bytes",
       [&] {
         auto b = bytes;
         b.push_back(0);
         return b;
       }(),
       ReplayGuard::CAPACITY},
      {"another magic",
       [&] {
         auto b = bytes;
         b[0] = 'X';
         return b;
       }(),
       0},
      {"a count beyond the table",
       [&] {
         auto b = bytes;
         b[8] = ReplayGuard::CAPACITY + 1;
         return b;
       }(),
       0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    t.write(ReplayGuard::FILE_NAME, c.bytes);
    ReplayGuard d;
    EXPECT_EQ(d.load(*t.fs), ReplayGuard::Load::DAMAGED) << c.what;
    EXPECT_EQ(d.count(), c.entries) << c.what;
  }
}

} // namespace
