// Login decides a client's role from its password, answers with the role, refuses replays without
// changing anything, and keeps only administrators in the access-list file.

#include "RoomHarness.h"

using namespace room_test;

namespace {

class RoomLoginTest : public RoomTest {
 protected:
  ClientACL& acl() { return server->mesh.getACL(); }
};

TEST_F(RoomLoginTest, rolesFromPasswordsAndTheirResponses) {
  struct Case {
    const char* password;
    bool read_only_allowed;
    bool answered;
    uint8_t byte6, perms;
  } cases[] = {
      {"brassfen", false, true, 1, PERM_ACL_ADMIN},
      {"corvo", false, true, 0, PERM_ACL_GUEST},
      {"wrong", false, false, 0, 0},
      {"wrong", true, true, 2, PERM_ACL_READ_ONLY},
      {"", true, true, 2, PERM_ACL_READ_ONLY}, // an unknown client without a password
      {"Brassfen", false, false, 0, 0},        // case matters
  };
  uint8_t hash = 0x10;
  for (const auto& c : cases) {
    server->mesh.getNodePrefs()->allow_read_only = c.read_only_allowed;
    RoomClient& client = addClient(hash++);
    client.login(100, c.password);
    air.run(1500);
    const std::vector<uint8_t>* r = lastResponse(client);
    ASSERT_EQ(r != nullptr, c.answered) << c.password;
    if (!c.answered) {
      EXPECT_EQ(entryOf(client), nullptr);
      continue;
    }
    ASSERT_GE(r->size(), size_t(LOGIN_RESPONSE_SIZE));
    EXPECT_NEAR(double(mesh::Utils::readLE32(r->data())), double(now()), 2.0);
    EXPECT_EQ((*r)[4], 0);
    EXPECT_EQ((*r)[5], 0);
    EXPECT_EQ((*r)[6], c.byte6) << c.password;
    EXPECT_EQ((*r)[7], c.perms) << c.password;
    EXPECT_EQ((*r)[12], 1);
    ASSERT_NE(entryOf(client), nullptr);
    EXPECT_EQ(entryOf(client)->permissions, c.perms);
    // By flood: the answer came inside a returned path, so the client learns the way back.
    EXPECT_TRUE(client.ofType(PKT_RESPONSE).back()->via_path);
  }
}

TEST_F(RoomLoginTest, onlyAdministratorsReachTheFileFiveSecondsLater) {
  RoomClient& admin = loggedIn(0x10, "brassfen");
  loggedIn(0x20, "corvo");
  EXPECT_FALSE(server->files.exists("/s_contacts"));
  air.run(4000);
  auto bytes = server->files.read("/s_contacts");
  ASSERT_EQ(bytes.size(), ClientACL::RECORD_SIZE);
  EXPECT_EQ(memcmp(bytes.data(), admin.self_id.pub_key, PUB_KEY_SIZE), 0);

  // An administrator who logs in with the guest password is a guest from then on.
  admin.login(101, "corvo");
  air.run(7000);
  EXPECT_EQ(entryOf(admin)->permissions, PERM_ACL_GUEST);
  EXPECT_EQ(server->files.read("/s_contacts").size(), 0u);
}

TEST_F(RoomLoginTest, equalPasswordsGiveTheAdministratorRole) {
  server->command("password corvo");
  RoomClient& c = loggedIn(0x10, "corvo");
  EXPECT_EQ((*lastResponse(c))[7], PERM_ACL_ADMIN);
}

TEST_F(RoomLoginTest, emptyAdminPasswordNeverMatches) {
  EXPECT_EQ(server->command("password "), "password now: ");
  RoomClient& c = addClient(0x10);
  c.login(100, "");
  air.run(1500);
  EXPECT_EQ(lastResponse(c), nullptr);
  EXPECT_EQ(acl().getNumClients(), 0);

  server->mesh.getNodePrefs()->allow_read_only = 1;
  c.login(101, "");
  air.run(1500);
  ASSERT_NE(lastResponse(c), nullptr);
  EXPECT_EQ((*lastResponse(c))[7], PERM_ACL_READ_ONLY);
}

// Wrong passwords slow down per key: while a key waits, even its right password is not looked at;
// other keys are not held up, and the wait doubles with each wrong password in a row.
TEST_F(RoomLoginTest, wrongPasswordsMakeTheirKeyWaitBeforeItsNextLoginIsHeard) {
  RoomClient& c = addClient(0x10);
  RoomClient& other = addClient(0x20);
  c.login(100, "guess one");
  air.run(200);
  c.login(101, "corvo"); // within the second it has to wait
  other.login(100, "corvo");
  air.run(700);
  EXPECT_EQ(lastResponse(c), nullptr);
  EXPECT_NE(lastResponse(other), nullptr);
  air.run(1000);
  c.login(102, "guess two");
  air.run(1500);
  c.login(103, "corvo"); // 1.5 s after the second wrong one: it waits 2 s
  air.run(400);
  EXPECT_EQ(lastResponse(c), nullptr);
  air.run(1000);
  c.login(104, "corvo");
  air.run(1500);
  ASSERT_NE(lastResponse(c), nullptr);
  EXPECT_EQ((*lastResponse(c))[7], PERM_ACL_GUEST);
}

TEST_F(RoomLoginTest, replaysChangeNothingAndTimestampZeroLeavesNoEntry) {
  RoomClient& c = loggedIn(0x10, "corvo", 100, 55);
  c.login(100, "corvo", 77); // the same timestamp again
  c.login(99, "corvo", 77);  // an older one
  air.run(2000);
  EXPECT_EQ(c.ofType(PKT_RESPONSE).size(), 1u);
  EXPECT_EQ(entryOf(c)->extra.room.sync_since, 55u);

  RoomClient& fresh = addClient(0x20);
  fresh.login(0, "brassfen");
  air.run(1500);
  EXPECT_EQ(lastResponse(fresh), nullptr);
  EXPECT_EQ(entryOf(fresh), nullptr);
  EXPECT_EQ(acl().getNumClients(), 1);
}

TEST_F(RoomLoginTest, knownClientWithoutPasswordIsAnsweredEveryTimeAndKeepsItsState) {
  RoomClient& c = loggedIn(0x10, "brassfen", 100, 55);
  entryOf(c)->extra.room.push_failures = 3;
  for (uint32_t i = 0; i < 2; i++) {
    c.login(50 + i, "", 999); // old timestamps, another sync point: neither is looked at
    air.run(1500);
  }
  EXPECT_EQ(c.ofType(PKT_RESPONSE).size(), 3u);
  EXPECT_EQ((*lastResponse(c))[7], PERM_ACL_ADMIN);
  ClientInfo* e = entryOf(c);
  EXPECT_EQ(e->last_timestamp, 100u);
  EXPECT_EQ(e->extra.room.sync_since, 55u);
  EXPECT_EQ(e->extra.room.push_failures, 3);
}

TEST_F(RoomLoginTest, directLoginIsAnsweredWithADatagramAndFloodForgetsTheRoute) {
  RoomClient& c = loggedIn(0x10, "corvo");
  ClientInfo* e = entryOf(c);
  EXPECT_EQ(e->out_path_len, OUT_PATH_UNKNOWN);
  e->out_path_len = 0; // a known route: the neighbours
  c.login(101, "corvo", 0, Send::DIRECT);
  air.run(1500);
  const Received* r = c.ofType(PKT_RESPONSE).back();
  EXPECT_FALSE(r->via_path);
  EXPECT_EQ(r->route, ROUTE_DIRECT);
  EXPECT_EQ(e->out_path_len, 0);
  c.login(102, "corvo");
  air.run(1500);
  EXPECT_EQ(e->out_path_len, OUT_PATH_UNKNOWN);
}

class RoomFullListTest : public RoomLoginTest {
 protected:
  // Fills the list with 20 clients; `admins` says which indexes are administrators.
  void fill(bool (*admin)(int)) {
    for (int i = 0; i < MAX_CLIENTS; i++) {
      ClientInfo* e =
          acl().putClient(identityWithHash(uint8_t(0x80 + i)), admin(i) ? PERM_ACL_ADMIN : PERM_ACL_GUEST);
      e->last_activity = admin(i) ? 1 : (i == 9 ? 500 : 1000 + uint32_t(i));
    }
  }
};

TEST_F(RoomFullListTest, newGuestReplacesTheLeastRecentlyActiveGuest) {
  fill([](int i) { return i < 5; });
  mesh::Identity oldest = acl().getClientByIdx(9)->id;
  RoomClient& c = loggedIn(0x10, "corvo");
  EXPECT_EQ(acl().getNumClients(), MAX_CLIENTS);
  EXPECT_EQ(acl().getClient(oldest.pub_key, PUB_KEY_SIZE), nullptr);
  EXPECT_EQ(acl().getClientByIdx(9), entryOf(c));
}

TEST_F(RoomFullListTest, listOfAdministratorsTakesNoGuestButAnAdministrator) {
  fill([](int) { return true; });
  RoomClient& guest = addClient(0x10);
  guest.login(100, "corvo");
  air.run(1500);
  EXPECT_EQ(lastResponse(guest), nullptr);
  EXPECT_EQ(entryOf(guest), nullptr);

  RoomClient& admin = loggedIn(0x20, "brassfen");
  EXPECT_EQ(acl().getClientByIdx(MAX_CLIENTS - 1), entryOf(admin));
}

} // namespace
