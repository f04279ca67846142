// "/posts": the ring written and read back in order, expired posts left out, and every short or
// malformed file read up to its fault and reported as damaged.

#include "PostFile.h"

#include <TempFs.h>
#include <gtest/gtest.h>

#include <string>

namespace {

mesh::Identity keyOf(uint8_t first) {
  uint8_t pub[PUB_KEY_SIZE] = {};
  pub[0] = first;
  pub[31] = 0x5A;
  return mesh::Identity(pub);
}

// The texts of the ring's posts, oldest first.
std::vector<std::string> textsOf(const PostRing& ring) {
  std::vector<std::string> out;
  for (int i = 0; i < MAX_UNSYNCED_POSTS; i++) {
    const PostInfo& p = ring.at((ring.nextIndex() + i) % MAX_UNSYNCED_POSTS);
    if (p.post_timestamp != 0) out.push_back(p.text);
  }
  return out;
}

TEST(PostFile, theRingComesBackInOrderWithoutExpiredPostsAndOwnerOnly) {
  TempFs tfs;
  PostRing ring;
  // 34 posts: the ring has wrapped and holds posts 2..33.
  for (uint32_t i = 0; i < 34; i++)
    ring.store(keyOf(uint8_t(i % 3)), ("post " + std::to_string(i)).c_str(), 1000 + i);
  ASSERT_TRUE(post_file::save(*tfs.fs, ring, 0));
  EXPECT_EQ(tfs.permissions(post_file::FILE_NAME), 0600u);

  PostRing back;
  post_file::LoadResult r = post_file::load(*tfs.fs, back, 0);
  EXPECT_FALSE(r.damaged);
  EXPECT_EQ(r.posts, 32);
  EXPECT_EQ(textsOf(back), textsOf(ring));
  const PostInfo* first = back.nextUnseen(keyOf(9), 0, 5000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->post_timestamp, 1002u);
  EXPECT_TRUE(first->author.matches(keyOf(2)));

  // Posts older than the cut are left out on both sides.
  ASSERT_TRUE(post_file::save(*tfs.fs, ring, 1030));
  PostRing recent;
  EXPECT_EQ(post_file::load(*tfs.fs, recent, 1032).posts, 2);
  EXPECT_EQ(textsOf(recent), (std::vector<std::string>{"post 32", "post 33"}));

  PostRing none;
  EXPECT_FALSE(post_file::load(TempFs().fs.operator*(), none, 0).damaged); // no file: no posts
}

TEST(PostFile, aShortOrMalformedFileGivesThePostsBeforeTheFault) {
  TempFs tfs;
  PostRing ring;
  ring.store(keyOf(1), "one", 100);
  ring.store(keyOf(2), "two", 101);
  ring.store(keyOf(3), "three", 102);
  ASSERT_TRUE(post_file::save(*tfs.fs, ring, 0));
  const std::string whole = tfs.readText(post_file::FILE_NAME);
  const size_t record = 4 + PUB_KEY_SIZE + 1;
  // Where each post's record ends: after the header, then each head and its text.
  const size_t record_ends[] = {5 + record + 3, 5 + 2 * record + 6, 5 + 3 * record + 11};
  ASSERT_EQ(whole.size(), record_ends[2]);

  // Every cut of the file: the posts whose records are complete are kept, and the file is damaged.
  for (size_t len = 0; len < whole.size(); len++) {
    tfs.write(post_file::FILE_NAME, whole.substr(0, len));
    PostRing back;
    post_file::LoadResult r = post_file::load(*tfs.fs, back, 0);
    EXPECT_TRUE(r.damaged) << len;
    int complete = 0;
    for (size_t end : record_ends) complete += end <= len ? 1 : 0;
    EXPECT_EQ(r.posts, complete) << len;
  }

  struct Case {
    const char* what;
    std::string bytes;
    int posts;
  } cases[] = {
      {"wrong magic", "XRP1" + whole.substr(4), 0},
      {"too many posts", whole.substr(0, 4) + std::string(1, char(33)) + whole.substr(5), 0},
      {"a trailing byte", whole + "x", 3},
      {"a text longer than a post",
       whole.substr(0, 5 + record - 1) + std::string(1, char(200)) + whole.substr(5 + record), 0},
      {"a zero timestamp", whole.substr(0, 5) + std::string(4, '\0') + whole.substr(9), 0},
  };
  for (const Case& c : cases) {
    tfs.write(post_file::FILE_NAME, c.bytes);
    PostRing back;
    post_file::LoadResult r = post_file::load(*tfs.fs, back, 0);
    EXPECT_TRUE(r.damaged) << c.what;
    EXPECT_EQ(r.posts, c.posts) << c.what;
  }
}

} // namespace
