// Every post reaches every logged-in client but its author, oldest first, no sooner than 6 seconds
// after it was stored; acknowledgements advance the client, silence suspends it after three pushes.

#include "PostFile.h"
#include "RoomHarness.h"

#include <set>

using namespace room_test;

namespace {

class RoomDeliveryTest : public RoomTest {
 protected:
  // The times at which the server sent text datagrams to c. (A repeated push may be the very
  // packet sent before, which the client's seen table then drops; the air shows every one.)
  std::vector<unsigned long> pushTimes(const RoomClient& c) {
    std::vector<unsigned long> out;
    for (const sim::Frame& f : server->radio.sent()) {
      mesh::Packet p;
      if (p.readFrom(f.bytes.data(), uint8_t(f.bytes.size())) && p.getPayloadType() == PKT_TEXT &&
          p.payload[0] == c.self_id.pub_key[0]) {
        out.push_back(f.start);
      }
    }
    return out;
  }
  // The flags bytes of every push the server sent to c, opened with c's secret.
  std::vector<uint8_t> pushFlags(const RoomClient& c) {
    std::vector<uint8_t> out;
    for (const sim::Frame& f : server->radio.sent()) {
      mesh::Packet p;
      if (!p.readFrom(f.bytes.data(), uint8_t(f.bytes.size())) || p.getPayloadType() != PKT_TEXT ||
          p.payload[0] != c.self_id.pub_key[0]) {
        continue;
      }
      uint8_t data[MAX_PACKET_PAYLOAD];
      if (mesh::Utils::MACThenDecrypt(c.secret, data, p.payload + 2, p.payload_len - 2) > 4) {
        out.push_back(data[4]);
      }
    }
    return out;
  }
};

TEST_F(RoomDeliveryTest, postReachesEveryOtherClientAfterSixSeconds) {
  RoomClient& alice = loggedIn(0x10, "corvo");
  RoomClient& bob = loggedIn(0x20, "corvo");
  RoomClient& carol = loggedIn(0x30, "brassfen");
  alice.sendText(200, TEXT_KIND_PLAIN, "hello room");
  unsigned long posted_at = clock.getMillis();
  air.run(4900);
  EXPECT_TRUE(bob.pushedTexts().empty());
  EXPECT_TRUE(carol.pushedTexts().empty());
  air.run(5000);
  EXPECT_EQ(bob.pushedTexts(), std::vector<std::string>{"hello room"});
  EXPECT_EQ(carol.pushedTexts(), std::vector<std::string>{"hello room"});
  EXPECT_TRUE(alice.pushedTexts().empty());
  EXPECT_GE(pushTimes(bob)[0], posted_at + 5000);

  // The pushed data: the post's timestamp, flags 8..11, the author's key prefix, the text.
  const std::vector<uint8_t>& d = bob.ofType(PKT_TEXT)[0]->data;
  EXPECT_EQ(mesh::Utils::readLE32(d.data()), server->mesh.getPosts().at(0).post_timestamp);
  EXPECT_GE(d[4], 8);
  EXPECT_LE(d[4], 11);
  EXPECT_EQ(memcmp(d.data() + 5, alice.self_id.pub_key, 4), 0);
  // Each acknowledged, so each client's sync point is the post's timestamp now.
  EXPECT_EQ(entryOf(bob)->extra.room.sync_since, mesh::Utils::readLE32(d.data()));
  EXPECT_EQ(entryOf(bob)->extra.room.pending_ack, 0u);
  EXPECT_EQ(entryOf(alice)->extra.room.sync_since, 0u);
}

TEST_F(RoomDeliveryTest, postsArriveOldestFirstOnePerAcknowledgement) {
  RoomClient& reader = loggedIn(0x20, "corvo");
  server->command("room.post one");
  server->command("room.post two");
  server->command("room.post three");
  air.run(20000);
  EXPECT_EQ(reader.pushedTexts(), (std::vector<std::string>{"one", "two", "three"}));
  auto t = pushTimes(reader);
  ASSERT_EQ(t.size(), 3u);
  // A run that pushed waits 1200 ms, so pushes are at least that far apart.
  EXPECT_GE(t[1] - t[0], 1200u);
  EXPECT_EQ(server->mesh.getUnsyncedCount(entryOf(reader)), 0);
}

TEST_F(RoomDeliveryTest, systemPostsReachAdministratorsAndTheRingKeepsThirtyTwo) {
  for (int i = 0; i < 33; i++) server->command(("room.post p" + std::to_string(i)).c_str());
  RoomClient& admin = loggedIn(0x30, "brassfen");
  air.run(120000);
  auto texts = admin.pushedTexts();
  ASSERT_EQ(texts.size(), 32u);
  EXPECT_EQ(texts.front(), "p1");
  EXPECT_EQ(texts.back(), "p32");
}

TEST_F(RoomDeliveryTest, acknowledgementByReturnedPathCompletesThePushAndSetsTheRoute) {
  RoomClient& reader = loggedIn(0x20, "corvo");
  reader.ack_mode = AckMode::PATH_RETURN;
  server->command("room.post first");
  server->command("room.post second");
  air.run(12000);
  EXPECT_EQ(reader.pushedTexts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(entryOf(reader)->out_path_len, 0); // neighbours: an empty route
  // With the route known, the second push went direct.
  EXPECT_EQ(reader.ofType(PKT_TEXT)[0]->route, ROUTE_FLOOD);
  EXPECT_EQ(reader.ofType(PKT_TEXT)[1]->route, ROUTE_DIRECT);
}

TEST_F(RoomDeliveryTest, threeMissedAcknowledgementsSuspendUntilTheClientSpeaks) {
  RoomClient& reader = loggedIn(0x20, "corvo");
  reader.ack_mode = AckMode::NONE;
  server->command("room.post are you there");
  air.run(60000);
  auto t = pushTimes(reader);
  ASSERT_EQ(t.size(), 3u);
  // Without a route each push waits 12 s for its acknowledgement.
  EXPECT_GE(t[1] - t[0], 12000u);
  EXPECT_GE(t[2] - t[1], 12000u);
  EXPECT_EQ(entryOf(reader)->extra.room.push_failures, 3);
  air.run(60000);
  EXPECT_EQ(pushTimes(reader).size(), 3u);

  // A late acknowledgement matches nothing.
  EXPECT_FALSE(server->mesh.processAck(reader.ackFor(reader.ofType(PKT_TEXT).back()->data).data()));

  reader.ack_mode = AckMode::BARE_DIRECT;
  reader.sendRequest(300, REQUEST_STATS, {});
  air.run(1000);
  EXPECT_EQ(pushTimes(reader).size(), 4u);
  // The fourth push is a packet the client has not seen before: it arrives and is acknowledged.
  air.run(3000);
  EXPECT_EQ(reader.pushedTexts().size(), 4u);
  EXPECT_EQ(entryOf(reader)->extra.room.push_failures, 0);
  EXPECT_EQ(entryOf(reader)->extra.room.sync_since, server->mesh.getPosts().at(0).post_timestamp);
  EXPECT_EQ(pushTimes(reader).size(), 4u);
}

TEST_F(RoomDeliveryTest, retriedPushIsNeverThePacketSentBefore) {
  RoomClient& reader = loggedIn(0x20, "corvo");
  reader.ack_mode = AckMode::NONE;
  entryOf(reader)->out_path_len = 0; // direct: a retry every 6 s
  server->command("room.post again and again");
  air.run(9000);
  // Each request keeps the client from being suspended, so the same post is retried over and over.
  for (uint32_t ts = 300; ts < 330; ts++) {
    reader.sendRequest(ts, REQUEST_STATS, {});
    air.run(6500);
  }
  std::vector<uint8_t> flags = pushFlags(reader);
  ASSERT_GE(flags.size(), 25u);
  for (size_t i = 0; i < flags.size(); i++) {
    EXPECT_GE(flags[i], 8) << i;
    EXPECT_LE(flags[i], 11) << i;
    if (i > 0) {
      EXPECT_NE(flags[i], flags[i - 1]) << "push " << i << " repeats the one before";
    }
  }
  // The first four attempts are four different packets, and the client received every one.
  EXPECT_EQ(std::set<uint8_t>(flags.begin(), flags.begin() + 4).size(), 4u);
  EXPECT_EQ(reader.pushedTexts().size(), 4u);
  // The attempt bits stay random: later retries do not simply cycle through the four.
  std::set<std::vector<uint8_t>> rounds;
  for (size_t i = 4; i + 4 <= flags.size(); i += 4)
    rounds.insert({flags.begin() + long(i), flags.begin() + long(i) + 4});
  EXPECT_GT(rounds.size(), 1u);
}

TEST_F(RoomDeliveryTest, directRouteTimeoutGrowsWithHops) {
  RoomClient& reader = loggedIn(0x20, "corvo");
  reader.ack_mode = AckMode::NONE;
  ClientInfo* e = entryOf(reader);
  e->out_path_len = 0;
  server->command("room.post ping");
  air.run(9000);
  auto t = pushTimes(reader);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(reader.ofType(PKT_TEXT)[0]->route, ROUTE_DIRECT);
  air.run(6500); // 6 s for a route without hops
  EXPECT_EQ(pushTimes(reader).size(), 2u);
  EXPECT_EQ(e->extra.room.push_failures, 1);
}

TEST_F(RoomDeliveryTest, clientLoadedFromTheFileWaitsUntilItIsActive) {
  RoomClient& admin = loggedIn(0x30, "brassfen");
  air.run(6000); // saved
  server->mesh.getACL().load(&server->fs, server->mesh.self_id);
  ASSERT_EQ(server->mesh.getACL().getNumClients(), 1);
  server->command("room.post while you were away");
  air.run(20000);
  EXPECT_TRUE(admin.pushedTexts().empty());
  admin.sendRequest(500, REQUEST_STATS, {});
  air.run(5000);
  EXPECT_EQ(admin.pushedTexts(), std::vector<std::string>{"while you were away"});
}

TEST_F(RoomDeliveryTest, syncRequestAbandonsThePushInFlightWithoutAFailure) {
  RoomClient& reader = loggedIn(0x20, "corvo");
  reader.ack_mode = AckMode::NONE;
  server->command("room.post one");
  air.run(9000);
  ASSERT_EQ(pushTimes(reader).size(), 1u);
  ClientInfo* e = entryOf(reader);
  ASSERT_NE(e->extra.room.pending_ack, 0u);
  reader.sendRequest(300, REQUEST_SYNC, le32(0));
  air.run(1000);
  EXPECT_EQ(pushTimes(reader).size(), 2u); // pushed again at once, long before the timeout
  EXPECT_EQ(e->extra.room.push_failures, 0);
}

TEST_F(RoomDeliveryTest, schedulerRunsDoNotPushPostTimestampsAhead) {
  loggedIn(0x20, "corvo");
  air.run(60000); // hundreds of scheduler runs
  server->command("room.post now");
  EXPECT_EQ(server->mesh.getPosts().at(0).post_timestamp, now());
}

TEST_F(RoomDeliveryTest, completedAcknowledgementIsNotRelayed) {
  server->mesh.getNodePrefs()->disable_fwd = 0;
  RoomClient& reader = loggedIn(0x20, "corvo");
  reader.ack_mode = AckMode::BARE_FLOOD;
  server->command("room.post one");
  air.run(10000);
  ASSERT_EQ(reader.pushedTexts().size(), 1u);
  auto countAcksSent = [&] {
    int n = 0;
    for (const sim::Frame& f : server->radio.sent()) {
      mesh::Packet p;
      if (p.readFrom(f.bytes.data(), uint8_t(f.bytes.size())) && p.getPayloadType() == PKT_ACK) n++;
    }
    return n;
  };
  EXPECT_EQ(countAcksSent(), 0);
  uint8_t foreign[4] = {1, 2, 3, 4};
  reader.sendBareAck(foreign, Send::FLOOD);
  air.run(3000);
  EXPECT_EQ(countAcksSent(), 1); // an ack of nothing here is relayed like any flood
}

// A room that kept its posts, started within the second in which five of them were stored (their
// timestamps ran ahead of the clock).
class KeptPostsTest : public RoomDeliveryTest {
 protected:
  static constexpr uint32_t NEWEST_KEPT = WALL_CLOCK_START + 4;
  void SetUp() override {
    before_start = [](RoomServer& s) {
      s.files.write("/room_prefs.json", std::string("{posts_persist:1}"));
      PostRing kept;
      for (uint32_t i = 0; i < 5; i++)
        kept.store(s.mesh.self_id, ("kept " + std::to_string(i)).c_str(), WALL_CLOCK_START + i);
      ASSERT_TRUE(post_file::save(*s.files.fs, kept, 0));
    };
    RoomDeliveryTest::SetUp();
  }
};

TEST_F(KeptPostsTest, aPostStoredRightAfterARestartComesAfterTheKeptOnesAndIsPushed) {
  // The client has everything up to the newest kept post.
  RoomClient& reader = loggedIn(0x20, "corvo", 100, NEWEST_KEPT);
  server->command("room.post after the restart");
  air.run(10000);
  EXPECT_EQ(reader.pushedTexts(), std::vector<std::string>{"after the restart"});
  std::set<uint32_t> stamps;
  for (int i = 0; i < MAX_UNSYNCED_POSTS; i++) {
    uint32_t t = server->mesh.getPosts().at(i).post_timestamp;
    if (t != 0) stamps.insert(t);
  }
  EXPECT_EQ(stamps.size(), 6u) << "every post has its own timestamp";
  EXPECT_GT(server->mesh.getPosts().at(5).post_timestamp, NEWEST_KEPT);
}

// push.pace on the air: "timer" waits 1.2 s after every push whatever the acks do; "ack" goes on
// soon after a push's ack, but an ack that comes late never holds the next push past the timer.
struct PaceCase {
  const char* name;
  const char* pace;
  long ack_after_ms; // the client acks each push this long after it went out; -1: as it arrives
  unsigned long min_gap_ms, max_gap_ms; // between the starts of consecutive pushes
  unsigned long max_after_ack_ms;       // from the end of an ack to the start of the next push
};

void PrintTo(const PaceCase& c, std::ostream* os) {
  *os << c.name;
}

class PushPaceTest : public RoomDeliveryTest, public ::testing::WithParamInterface<PaceCase> {
 protected:
  // When the acks c sent left the air.
  static std::vector<unsigned long> ackEnds(const RoomClient& c) {
    std::vector<unsigned long> out;
    for (const sim::Frame& f : c.radio.sent()) {
      mesh::Packet p;
      if (p.readFrom(f.bytes.data(), uint8_t(f.bytes.size())) && p.getPayloadType() == PKT_ACK)
        out.push_back(f.end);
    }
    return out;
  }
};

TEST_P(PushPaceTest, pushesFollowEachOtherAsThePaceSays) {
  const PaceCase& c = GetParam();
  ASSERT_EQ(server->command((std::string("set push.pace ") + c.pace).c_str()), "OK");
  // Posts stored together get timestamps a second apart: by the time the client comes, all of them
  // are old enough to go out at once.
  const std::vector<std::string> texts = {"one", "two", "three", "four"};
  for (const std::string& text : texts) server->command(("room.post " + text).c_str());
  air.run(12000);
  RoomClient& reader = loggedIn(0x20, "corvo");
  reader.ack_mode = c.ack_after_ms < 0 ? AckMode::BARE_DIRECT : AckMode::NONE;
  for (size_t k = 0; k < texts.size(); k++) {
    for (int guard = 0; reader.pushedTexts().size() <= k && guard < 3000; guard++) air.run(10);
    ASSERT_GT(reader.pushedTexts().size(), k);
    if (c.ack_after_ms < 0) continue;
    const unsigned long due = pushTimes(reader)[k] + unsigned(c.ack_after_ms);
    if (clock.getMillis() < due) air.run(due - clock.getMillis());
    reader.sendBareAck(reader.ackFor(reader.ofType(PKT_TEXT).back()->data).data());
  }
  air.run(3000);
  EXPECT_EQ(reader.pushedTexts(), texts);
  const std::vector<unsigned long> t = pushTimes(reader), acks = ackEnds(reader);
  ASSERT_EQ(t.size(), texts.size()) << "each push acknowledged, none repeated";
  ASSERT_EQ(acks.size(), texts.size());
  for (size_t k = 1; k < t.size(); k++) {
    EXPECT_GE(t[k] - t[k - 1], c.min_gap_ms) << "push " << k;
    EXPECT_LE(t[k] - t[k - 1], c.max_gap_ms) << "push " << k;
    EXPECT_LE(t[k] - acks[k - 1], c.max_after_ack_ms) << "push " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(RoomDelivery, PushPaceTest,
                         ::testing::Values(PaceCase{"timerWaitsOutEveryPush", "timer", -1, 1200, 1400, 1400},
                                           PaceCase{"ackGoesOnSoonAfterTheAck", "ack", -1, 0, 1199, 250},
                                           PaceCase{"aLateAckDoesNotHoldThePushPastTheTimer", "ack", 1100,
                                                    1150, 1240, 150}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
