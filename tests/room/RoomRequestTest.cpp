// Client messages: posts are stored once and acknowledged per copy, commands from administrators
// are answered once, and every request type answers with its exact bytes or not at all.

#include "RoomHarness.h"

using namespace room_test;

namespace {

class RoomRequestTest : public RoomTest {
 protected:
  std::vector<uint8_t> textAck(const RoomClient& c, uint32_t ts, uint8_t flags, const char* text) {
    std::vector<uint8_t> d = le32(ts);
    d.push_back(flags);
    d.insert(d.end(), text, text + strlen(text));
    uint8_t ack[4];
    mesh::Utils::sha256(ack, 4, d.data(), d.size(), c.self_id.pub_key, PUB_KEY_SIZE);
    return std::vector<uint8_t>(ack, ack + 4);
  }
  std::vector<std::vector<uint8_t>> ackCodes(const RoomClient& c) {
    std::vector<std::vector<uint8_t>> out;
    for (const Received* r : c.ofType(PKT_ACK)) out.emplace_back(r->data.begin(), r->data.begin() + 4);
    return out;
  }
  // Command replies (text kind 1) the client received.
  std::vector<const Received*> commandReplies(const RoomClient& c) {
    std::vector<const Received*> out;
    for (const Received* r : c.ofType(PKT_TEXT)) {
      if ((r->data[4] >> 2) == TEXT_KIND_COMMAND) out.push_back(r);
    }
    return out;
  }
  std::string replyText(const Received* r) {
    return std::string(reinterpret_cast<const char*>(r->data.data() + 5),
                       strnlen(reinterpret_cast<const char*>(r->data.data() + 5), r->data.size() - 5));
  }
};

TEST_F(RoomRequestTest, postIsStoredOnceAndEveryCopyIsAcknowledged) {
  RoomClient& c = loggedIn(0x10, "corvo");
  c.sendText(200, TEXT_KIND_PLAIN, "hi", Send::DIRECT, 0);
  air.run(1000);
  c.sendText(200, TEXT_KIND_PLAIN, "hi", Send::DIRECT, 1); // a retry: other attempt bits
  air.run(1000);
  c.sendText(200, TEXT_KIND_PLAIN, "other"); // same timestamp, other text: a retry as well
  air.run(1000);
  c.sendText(199, TEXT_KIND_PLAIN, "older"); // older: ignored
  air.run(1000);
  EXPECT_EQ(server->mesh.getPosts().at(0).text, std::string("hi"));
  EXPECT_EQ(server->mesh.getPosts().at(1).post_timestamp, 0u);
  EXPECT_EQ(ackCodes(c),
            (std::vector<std::vector<uint8_t>>{textAck(c, 200, 0, "hi"), textAck(c, 200, 1, "hi"),
                                               textAck(c, 200, 0, "other")}));
  // No route known: the acks came by flood, 200 ms after the message.
  EXPECT_EQ(c.ofType(PKT_ACK)[0]->route, ROUTE_FLOOD);
}

// With posts.persist on a post is acknowledged only once "/posts" holds it: on a full disk it is
// neither acknowledged nor kept, and the client's next send of it is stored as new once there is room.
TEST_F(RoomRequestTest, aKeptRoomAcknowledgesAPostOnlyOnceItIsOnDisk) {
  EXPECT_EQ(server->command("set posts.persist on"), "OK");
  RoomClient& c = loggedIn(0x10, "corvo");
  server->fs.full = true;
  EXPECT_EQ(server->command("set posts.maxage 24"), "Err - save failed: /room_prefs.json");
  EXPECT_EQ(server->command("room.post from the room"), "Err - save failed: /posts");
  c.sendText(200, TEXT_KIND_PLAIN, "hi");
  air.run(1500);
  EXPECT_TRUE(c.ofType(PKT_ACK).empty());
  EXPECT_EQ(server->mesh.getPosts().at(0).post_timestamp, 0u); // nothing kept in memory either

  server->fs.full = false;
  c.sendText(200, TEXT_KIND_PLAIN, "hi", Send::DIRECT, 1); // the client's next attempt of it
  air.run(1500);
  EXPECT_EQ(ackCodes(c), (std::vector<std::vector<uint8_t>>{textAck(c, 200, 1, "hi")}));
  EXPECT_EQ(server->mesh.getPosts().at(0).text, std::string("hi"));
  EXPECT_NE(server->files.readText("/posts").find("hi"), std::string::npos);
  EXPECT_EQ(server->command("room.post from the room"), "OK");
}

TEST_F(RoomRequestTest, readOnlyClientsAndUnknownKindsGetNothing) {
  server->mesh.getNodePrefs()->allow_read_only = 1;
  RoomClient& reader = loggedIn(0x10, "whatever");
  reader.sendText(200, TEXT_KIND_PLAIN, "let me post");
  reader.sendText(201, TEXT_KIND_SIGNED, "nor this");
  air.run(2000);
  EXPECT_TRUE(reader.ofType(PKT_ACK).empty());
  EXPECT_EQ(server->mesh.getPosts().at(0).post_timestamp, 0u);
  EXPECT_EQ(entryOf(reader)->last_timestamp, 200u); // the kind-2 text changed nothing
}

TEST_F(RoomRequestTest, multiAcksGoAheadOfThePlainAckOnAKnownRoute) {
  server->mesh.getNodePrefs()->multi_acks = 1;
  RoomClient& c = loggedIn(0x10, "corvo");
  entryOf(c)->out_path_len = 0;
  c.sendText(200, TEXT_KIND_PLAIN, "twice");
  unsigned long sent = clock.getMillis();
  air.run(2000);
  auto multi = c.ofType(PKT_MULTIPART);
  auto plain = c.ofType(PKT_ACK);
  ASSERT_EQ(multi.size(), 1u);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(multi[0]->route, ROUTE_DIRECT);
  EXPECT_EQ(std::vector<uint8_t>(multi[0]->data.begin(), multi[0]->data.begin() + 4),
            textAck(c, 200, 0, "twice"));
  EXPECT_LT(multi[0]->at, plain[0]->at);
  EXPECT_GE(plain[0]->at, sent + 500);
}

TEST_F(RoomRequestTest, administratorCommandIsAnsweredOnceAfter300ms) {
  RoomClient& admin = loggedIn(0x10, "brassfen");
  admin.sendText(WALL_CLOCK_START + 500, TEXT_KIND_COMMAND, "ver");
  unsigned long sent = clock.getMillis();
  air.run(2000);
  admin.sendText(WALL_CLOCK_START + 500, TEXT_KIND_COMMAND, "ver", Send::DIRECT, 1); // retry
  air.run(2000);
  auto replies = commandReplies(admin);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replyText(replies[0]), "v1.17.1 (Build: 14 Aug 2026)");
  EXPECT_EQ(replies[0]->data[4], 4);
  EXPECT_GE(replies[0]->at, sent + 300);
  EXPECT_NE(mesh::Utils::readLE32(replies[0]->data.data()), WALL_CLOCK_START + 500);
  EXPECT_TRUE(admin.ofType(PKT_ACK).empty()); // commands are not acknowledged

  RoomClient& guest = loggedIn(0x20, "corvo");
  guest.sendText(300, TEXT_KIND_COMMAND, "ver");
  air.run(2000);
  EXPECT_TRUE(commandReplies(guest).empty());
}

TEST_F(RoomRequestTest, replyTimestampStepsPastTheCommandsOwn) {
  RoomClient& admin = loggedIn(0x10, "brassfen");
  // The server's next unique time is exactly one past the last one it handed out.
  uint32_t ahead = server->rtc.getCurrentTimeUnique() + 1;
  admin.sendText(ahead, TEXT_KIND_COMMAND, "clock");
  air.run(1000);
  auto replies = commandReplies(admin);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(mesh::Utils::readLE32(replies[0]->data.data()), ahead + 1);
}

TEST_F(RoomRequestTest, commandThatRemovesItsSenderStillAnswersIt) {
  RoomClient& admin = loggedIn(0x10, "brassfen");
  RoomClient& other = loggedIn(0x11, "corvo");
  char cmd[100];
  snprintf(cmd, sizeof(cmd), "setperm %02X 0", admin.self_id.pub_key[0]);
  admin.sendText(300, TEXT_KIND_COMMAND, cmd);
  air.run(2000);
  EXPECT_EQ(entryOf(admin), nullptr);
  auto replies = commandReplies(admin);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replyText(replies[0]), "OK");
  EXPECT_TRUE(commandReplies(other).empty());
}

TEST_F(RoomRequestTest, statsResponseBytes) {
  RoomClient& c = loggedIn(0x10, "corvo");
  server->command("room.post x");
  c.sendRequest(777, REQUEST_STATS, {});
  air.run(1000);
  const std::vector<uint8_t>* r = lastResponse(c);
  ASSERT_NE(r, nullptr);
  ASSERT_GE(r->size(), 56u);
  const uint8_t* s = r->data() + 4;
  EXPECT_EQ(mesh::Utils::readLE32(r->data()), 777u);
  EXPECT_EQ(s[0] | s[1] << 8, 4200);
  EXPECT_EQ(mesh::Utils::readLE32(s + 8), 11u); // packets received, from the radio
  EXPECT_EQ(mesh::Utils::readLE32(s + 12), 12u);
  EXPECT_NEAR(double(mesh::Utils::readLE32(s + 20)), double(server->mesh.getUptimeMillis() / 1000), 1.0);
  EXPECT_EQ(mesh::Utils::readLE32(s + 32), server->mesh.getNumRecvFlood());
  EXPECT_EQ(mesh::Utils::readLE32(s + 36), server->mesh.getNumRecvDirect());
  EXPECT_EQ(s[48] | s[49] << 8, 1); // posts stored
  // A direct request without a known route is answered by flood, as a datagram.
  EXPECT_FALSE(c.ofType(PKT_RESPONSE).back()->via_path);
  EXPECT_EQ(c.ofType(PKT_RESPONSE).back()->route, ROUTE_FLOOD);
}

TEST_F(RoomRequestTest, telemetryIsTheBatteryAndATemperatureWhenKnown) {
  RoomClient& c = loggedIn(0x10, "corvo");
  c.sendRequest(200, REQUEST_TELEMETRY, {0x00});
  air.run(1000);
  const std::vector<uint8_t>* r = lastResponse(c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(r->begin(), r->begin() + 12),
            (std::vector<uint8_t>{200, 0, 0, 0, 1, 116, 0x01, 0xA4, 0, 0, 0, 0}));

  server->board.temperature = 21.5f;
  c.sendRequest(201, REQUEST_TELEMETRY, {0x00}, Send::FLOOD);
  air.run(1000);
  r = lastResponse(c);
  EXPECT_TRUE(c.ofType(PKT_RESPONSE).back()->via_path); // a flooded request: by returned path
  EXPECT_EQ(std::vector<uint8_t>(r->begin() + 4, r->begin() + 12),
            (std::vector<uint8_t>{1, 116, 0x01, 0xA4, 1, 103, 0x00, 0xD7}));
}

TEST_F(RoomRequestTest, adminListHoldsSevenBytesPerAdministrator) {
  RoomClient& admin = loggedIn(0x10, "brassfen");
  for (uint8_t i = 0; i < 9; i++) {
    mesh::LocalIdentity id = identityWithHash(uint8_t(0x40 + i));
    server->mesh.getACL().putClient(id, i % 4 == 0 ? PERM_ACL_ADMIN : PERM_ACL_GUEST);
  }
  admin.sendRequest(200, REQUEST_ADMIN_LIST, {0, 0});
  air.run(1000);
  const std::vector<uint8_t>* r = lastResponse(admin);
  ASSERT_NE(r, nullptr);
  ASSERT_GE(r->size(), 4u + 4 * 7);
  EXPECT_EQ(memcmp(r->data() + 4, admin.self_id.pub_key, 6), 0);
  EXPECT_EQ((*r)[10], PERM_ACL_ADMIN);
  EXPECT_EQ((*r)[11], 0x40); // the next administrator, 0x40, then 0x44 and 0x48
  EXPECT_EQ((*r)[18], 0x44);
  EXPECT_EQ((*r)[25], 0x48);

  size_t answers = admin.ofType(PKT_RESPONSE).size();
  admin.sendRequest(201, REQUEST_ADMIN_LIST, {0, 1});
  admin.sendRequest(202, 9, {}); // unknown code
  air.run(1000);
  EXPECT_EQ(admin.ofType(PKT_RESPONSE).size(), answers);

  RoomClient& guest = loggedIn(0x20, "corvo");
  guest.sendRequest(200, REQUEST_ADMIN_LIST, {0, 0});
  air.run(1000);
  EXPECT_EQ(guest.ofType(PKT_RESPONSE).size(), 1u); // the login response only
}

TEST_F(RoomRequestTest, syncRequestIsAnsweredWithAnAckCountingUnseenPosts) {
  RoomClient& author = loggedIn(0x10, "corvo");
  RoomClient& c = loggedIn(0x20, "corvo", 100, 0);
  author.sendText(200, TEXT_KIND_PLAIN, "mine"); // not counted for the author
  air.run(500);
  server->command("room.post a");
  server->command("room.post b");

  air.run(500);
  size_t heard = c.ofType(PKT_ACK).size();   // the author's ack went by flood, c heard it too
  c.sendRequest(300, REQUEST_SYNC, le32(0)); // no route known yet: no answer
  air.run(500);
  EXPECT_EQ(c.ofType(PKT_ACK).size(), heard);

  entryOf(c)->out_path_len = 0;
  c.sendRequest(301, REQUEST_SYNC, le32(0));
  air.run(1000);
  auto acks = c.ofType(PKT_ACK);
  ASSERT_EQ(acks.size(), heard + 1);
  acks.erase(acks.begin(), acks.begin() + long(heard));
  ASSERT_EQ(acks[0]->data.size(), 5u);
  std::vector<uint8_t> d = le32(301);
  d.push_back(REQUEST_SYNC);
  auto zero = le32(0);
  d.insert(d.end(), zero.begin(), zero.end());
  uint8_t code[4];
  mesh::Utils::sha256(code, 4, d.data(), 9, c.self_id.pub_key, PUB_KEY_SIZE);
  EXPECT_EQ(memcmp(acks[0]->data.data(), code, 4), 0);
  EXPECT_EQ(acks[0]->data[4], 3);                   // "mine", "a" and "b", young as they are
  EXPECT_EQ(entryOf(c)->extra.room.sync_since, 0u); // sync point 0 keeps it

  uint32_t a_ts = server->mesh.getPosts().at(1).post_timestamp;
  c.sendRequest(302, REQUEST_SYNC, le32(a_ts));
  air.run(1000);
  EXPECT_EQ(entryOf(c)->extra.room.sync_since, a_ts);
  EXPECT_EQ(c.ofType(PKT_ACK).back()->data[4], 1);

  size_t before = c.ofType(PKT_ACK).size();
  c.sendRequest(303, REQUEST_SYNC, le32(0), Send::FLOOD); // by flood: nothing at all
  air.run(1000);
  EXPECT_EQ(c.ofType(PKT_ACK).size(), before);
  EXPECT_EQ(c.ofType(PKT_RESPONSE).size(), 1u);
}

TEST_F(RoomRequestTest, olderRequestsAreIgnoredAndEqualOnesAccepted) {
  RoomClient& c = loggedIn(0x10, "corvo", 100);
  c.sendRequest(99, REQUEST_STATS, {});
  air.run(1000);
  EXPECT_EQ(c.ofType(PKT_RESPONSE).size(), 1u);
  c.sendRequest(100, REQUEST_STATS, {});
  air.run(1000);
  EXPECT_EQ(c.ofType(PKT_RESPONSE).size(), 2u);
}

} // namespace
