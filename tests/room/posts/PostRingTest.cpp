// The ring keeps the 32 newest posts; a client is offered the oldest post it has not seen, never
// its own, and only once the post is 6 seconds old.

#include "PostRing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

mesh::Identity keyOf(uint8_t first) {
  uint8_t pub[PUB_KEY_SIZE] = {};
  pub[0] = first;
  return mesh::Identity(pub);
}

TEST(PostRingTest, offersOldestUnseenPostOfOthersOnceSixSecondsOld) {
  PostRing ring;
  mesh::Identity alice = keyOf(1), bob = keyOf(2);
  ring.store(alice, "first", 1000);
  ring.store(bob, "second", 1001);
  ring.store(alice, "third", 1002);

  EXPECT_EQ(ring.nextUnseen(bob, 0, 1005), nullptr); // 5 s old: not yet
  const PostInfo* p = ring.nextUnseen(bob, 0, 1006);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->text, "first");
  p = ring.nextUnseen(bob, 1000, 1100); // skips its own post
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->text, "third");
  EXPECT_EQ(ring.nextUnseen(bob, 1002, 1100), nullptr);

  EXPECT_EQ(ring.countUnseen(bob, 0), 2); // counts young posts as well
  EXPECT_EQ(ring.countUnseen(alice, 1000), 1);

  // Posts older than the cut have expired: neither offered nor counted.
  p = ring.nextUnseen(bob, 0, 1100, 1001);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->text, "third");
  EXPECT_EQ(ring.countUnseen(bob, 0, 1001), 1);
  EXPECT_EQ(ring.countUnseen(bob, 0, 1003), 0);
}

TEST(PostRingTest, thirtyThirdPostReplacesTheOldestAndTextIsCut) {
  PostRing ring;
  mesh::Identity author = keyOf(1), reader = keyOf(2);
  for (uint32_t i = 0; i < 33; i++) ring.store(author, std::to_string(i).c_str(), 100 + i);
  EXPECT_EQ(ring.countUnseen(reader, 0), 32);
  const PostInfo* p = ring.nextUnseen(reader, 0, 1000);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->text, "1"); // post 0 is gone

  std::string long_text(200, 'x');
  const PostInfo& stored = ring.store(author, long_text.c_str(), 500);
  EXPECT_EQ(strlen(stored.text), size_t(MAX_POST_TEXT_LEN));
}

} // namespace
