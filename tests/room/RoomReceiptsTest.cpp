// Receipts: a poster's request names, for each of its own stored posts, the other clients that have
// it (their sync points reached it) and those that do not yet; the console lists the same for any
// post. A request code the room does not know gets no answer at all.

#include "RoomHarness.h"

using namespace room_test;

namespace {

class RoomReceiptsTest : public RoomTest {
 protected:
  // The receipts in the last response c received.
  Receipts lastReceipts(const RoomClient& c) {
    Receipts r;
    const std::vector<uint8_t>* data = lastResponse(c);
    EXPECT_NE(data, nullptr);
    if (data) {
      EXPECT_TRUE(readReceipts(data->data(), data->size(), r));
    }
    return r;
  }
  uint32_t postTime(int index_from_newest) {
    const PostRing& ring = server->mesh.getPosts();
    return ring.at((ring.nextIndex() - 1 - index_from_newest + MAX_UNSYNCED_POSTS) % MAX_UNSYNCED_POSTS)
        .post_timestamp;
  }
};

TEST_F(RoomReceiptsTest, aPosterLearnsWhichOtherClientsHaveEachOfItsPostsNewestFirst) {
  RoomClient& alice = loggedIn(0x10, "corvo");
  RoomClient& bob = loggedIn(0x20, "corvo");
  RoomClient& carol = loggedIn(0x30, "corvo");
  alice.sendText(200, TEXT_KIND_PLAIN, "first");
  air.run(500);
  server->command("room.post not alice's");
  alice.sendText(201, TEXT_KIND_PLAIN, "second");
  air.run(500);
  const uint32_t first = postTime(2), second = postTime(0);
  entryOf(bob)->extra.room.sync_since = second;  // bob has both
  entryOf(carol)->extra.room.sync_since = first; // carol only the first
  entryOf(carol)->extra.room.push_failures = MAX_PUSH_FAILURES + 1;

  alice.sendRequest(300, REQUEST_RECEIPTS, {0});
  air.run(1000);
  Receipts r = lastReceipts(alice);
  EXPECT_EQ(r.echo, 300u);
  ASSERT_EQ(r.n_clients, 2) << "the others, in the access list's order";
  EXPECT_EQ(r.clients[0].key_prefix[0], 0x20);
  EXPECT_FALSE(r.clients[0].held);
  EXPECT_EQ(r.clients[1].key_prefix[0], 0x30);
  EXPECT_TRUE(r.clients[1].held) << "suspended after missed pushes";
  ASSERT_EQ(r.n_posts, 2) << "alice's own posts only";
  EXPECT_EQ(r.posts[0].timestamp, second);
  EXPECT_EQ(r.posts[0].have, 0b01u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.posts[0].snippet), r.posts[0].snippet_len), "second");
  EXPECT_EQ(r.posts[1].timestamp, first);
  EXPECT_EQ(r.posts[1].have, 0b11u);
  EXPECT_FALSE(r.more);

  // One at a time: the newest, then those older than it.
  alice.sendRequest(301, REQUEST_RECEIPTS, {1});
  air.run(1000);
  r = lastReceipts(alice);
  ASSERT_EQ(r.n_posts, 1);
  EXPECT_EQ(r.posts[0].timestamp, second);
  EXPECT_TRUE(r.more);
  std::vector<uint8_t> older = {1};
  std::vector<uint8_t> before = le32(second);
  older.insert(older.end(), before.begin(), before.end());
  alice.sendRequest(302, REQUEST_RECEIPTS, older);
  air.run(1000);
  r = lastReceipts(alice);
  ASSERT_EQ(r.n_posts, 1);
  EXPECT_EQ(r.posts[0].timestamp, first);
  EXPECT_FALSE(r.more);

  bob.sendRequest(300, REQUEST_RECEIPTS, {0});
  air.run(1000);
  r = lastReceipts(bob);
  EXPECT_EQ(r.n_clients, 2);
  EXPECT_EQ(r.n_posts, 0) << "bob posted nothing";

  // The same from the console, for any post.
  std::string list = server->command("posts");
  EXPECT_NE(list.find("3 posts"), std::string::npos) << list;
  EXPECT_NE(list.find("#0 " + std::to_string(second) + " 10"), std::string::npos) << list;
  EXPECT_NE(list.find(" 1/2 second"), std::string::npos) << list;
  EXPECT_NE(list.find(" room 1/3 not alice's"), std::string::npos) << list;
  std::string who = server->command("receipts #0");
  EXPECT_NE(who.find("1 of 2 have it"), std::string::npos) << who;
  EXPECT_NE(who.find("20"), std::string::npos) << who;
  EXPECT_NE(who.find(" has it\n"), std::string::npos) << who;
  EXPECT_NE(who.find(" not yet (held)"), std::string::npos) << who;
  std::string by_time = server->command(("receipts " + std::to_string(first)).c_str());
  EXPECT_EQ(by_time.rfind("post " + std::to_string(first) + " by 10", 0), 0u) << by_time;
  EXPECT_NE(by_time.find("2 of 2 have it"), std::string::npos) << by_time;
  for (const char* bad : {"receipts #9", "receipts 12", "receipts #x", "receipts 1x"})
    EXPECT_EQ(server->command(bad).rfind("no such post", 0), 0u) << bad;
  EXPECT_EQ(server->command("receipts").rfind("Err", 0), 0u);
}

TEST_F(RoomReceiptsTest, aRequestCodeTheRoomDoesNotKnowGetsNoAnswer) {
  RoomClient& alice = loggedIn(0x10, "corvo");
  size_t answers = alice.ofType(PKT_RESPONSE).size();
  for (uint8_t code : {uint8_t(REQUEST_RECEIPTS + 1), uint8_t(0xFF), uint8_t(9)}) {
    alice.sendRequest(300 + code, code, {0});
    air.run(1000);
  }
  EXPECT_EQ(alice.ofType(PKT_RESPONSE).size(), answers);
}

} // namespace
