// The command front end: reply tags, "setperm", "get acl", "room.post" and the region load, in
// front of the shared interpreter.

#include "RoomHarness.h"

using namespace room_test;

namespace {

class RoomCommandTest : public RoomTest {
 protected:
  // The buffer has room for the whole key at two digits a byte and a terminator, so bytes must not
  // exceed PUB_KEY_SIZE.
  std::string hexOf(const mesh::Identity& id, size_t bytes = PUB_KEY_SIZE) {
    char hex[2 * PUB_KEY_SIZE + 1];
    mesh::Utils::toHex(hex, id.pub_key, bytes);
    return hex;
  }
  ClientACL& acl() { return server->mesh.getACL(); }
};

TEST_F(RoomCommandTest, replyTagIsCopiedInFront) {
  EXPECT_EQ(server->command("01|ver"), "01|v1.17.1 (Build: 14 Aug 2026)");
  // Leading spaces are dropped before the tag is looked for, and they do not come back in the
  // reply.
  EXPECT_EQ(server->command("  7x|ver"), "7x|v1.17.1 (Build: 14 Aug 2026)");
  EXPECT_EQ(server->command("01|"), "Unknown command");
  EXPECT_EQ(server->command("01|x"), "Unknown command"); // four characters: no tag
  EXPECT_EQ(server->command("ab|room.post tagged"), "ab|OK");
}

TEST_F(RoomCommandTest, setpermAddsChangesAndRemovesClients) {
  // The cases share one client table and run in order, each count building on the line before. A
  // two-byte prefix is enough to remove a client but not to add one: it takes a out, leaving 1,
  // and the same command then finds nobody.
  mesh::LocalIdentity a = identityWithHash(0x31), b = identityWithHash(0x32);
  struct Case {
    std::string cmd, reply;
    int clients_after;
  } cases[] = {
      {"setperm " + hexOf(a) + " 3", "OK", 1},
      {"setperm " + hexOf(b) + " 130", "OK", 2}, // 0x82: a guest with a high bit
      {"setperm " + hexOf(b, 2) + " 3", "Err - invalid params", 2},
      {"setperm " + hexOf(a, 2) + " 0", "OK", 1},
      {"setperm " + hexOf(a, 2) + " 0", "Err - invalid params", 1},
      {"setperm " + hexOf(b), "Err - bad params", 1},
      {"setperm 313 0", "Err - bad pubkey", 1},
      {"setperm  0", "Err - bad pubkey", 1}, // an empty key names nobody
      {"setperm 31G2 0", "Err - bad pubkey", 1},
      {"setperm " + hexOf(b) + "AB 0", "Err - bad pubkey", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server->command(c.cmd.c_str()), c.reply) << c.cmd;
    EXPECT_EQ(acl().getNumClients(), c.clients_after) << c.cmd;
  }
  ClientInfo* e = acl().getClient(b.pub_key, PUB_KEY_SIZE);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->permissions, 0x82);
  uint8_t secret[SHARED_SECRET_SIZE];
  // The entry made by setperm must already hold the secret the server shares with b, worked out
  // from the server's own identity and b's key.
  server->mesh.self_id.calcSharedSecret(secret, b);
  EXPECT_EQ(memcmp(e->shared_secret, secret, sizeof(secret)), 0);

  // The change is saved five seconds later; only administrators are written.
  server->command(("setperm " + hexOf(a) + " 3").c_str());
  // The simulated clock has stood still since the test's first command, so 4 seconds fall before
  // the save and 6 after it.
  air.run(4000);
  EXPECT_FALSE(server->files.exists("/s_contacts"));
  air.run(2000);
  auto bytes = server->files.read("/s_contacts");
  // The table holds a and b, but 0x82 is a guest, so the file is exactly one record long.
  ASSERT_EQ(bytes.size(), ClientACL::RECORD_SIZE);
  EXPECT_EQ(memcmp(bytes.data(), a.pub_key, PUB_KEY_SIZE), 0);
}

TEST_F(RoomCommandTest, getAclPrintsTheClientsOnTheConsoleOnly) {
  mesh::LocalIdentity a = identityWithHash(0x31);
  server->command(("setperm " + hexOf(a) + " 3").c_str());
  // Setting permissions 0 by command removes a client, so this entry is put into the table
  // directly.
  acl().putClient(identityWithHash(0x32), 0); // no permissions: not listed
  EXPECT_EQ(server->command("get acl"), "");
  EXPECT_EQ(server->console.text, "ACL:\r\n03 " + hexOf(a) + "\r\n");
  server->console.text.clear();
  EXPECT_EQ(server->command("get acl", 12345).rfind("??: ", 0), 0u); // from afar: an unknown key
  EXPECT_EQ(server->console.text, "");
}

TEST_F(RoomCommandTest, roomPostStoresASystemPost) {
  EXPECT_EQ(server->command("room.post   "), "ERR empty message");
  // A timestamp of 0 marks an empty slot, so the refused message stored nothing and the next post
  // lands in slot 0.
  EXPECT_EQ(server->mesh.getPosts().at(0).post_timestamp, 0u);
  EXPECT_EQ(server->command("room.post   hello all"), "OK");
  const PostInfo& p = server->mesh.getPosts().at(0);
  EXPECT_STREQ(p.text, "hello all");
  EXPECT_TRUE(p.author.matches(server->mesh.self_id));
}

TEST_F(RoomCommandTest, regionLoadTakesEveryLineUntilABlankOne) {
  EXPECT_EQ(server->command("region load"), "");
  EXPECT_EQ(server->command("ver"), ""); // a region line now, not a command
  EXPECT_EQ(server->command(" europe F"), "");
  EXPECT_EQ(server->command("  de"), "");
  // The two are europe and, indented one space deeper, its child de; the ver line adds nothing to
  // the count.
  EXPECT_EQ(server->command(""), "OK - loaded 2 regions");
  EXPECT_EQ(server->command("region get de"), " de (europe) ");
  EXPECT_EQ(server->command("region get europe"), " europe F");
  EXPECT_EQ(server->command("ver"), "v1.17.1 (Build: 14 Aug 2026)");
}

TEST_F(RoomCommandTest, remoteAdministratorCommandsGoThroughTheSameFrontEnd) {
  RoomClient& admin = loggedIn(0x10, "brassfen");
  admin.sendText(300, TEXT_KIND_COMMAND, "01|room.post from afar");
  air.run(1500);
  std::vector<std::string> replies;
  for (const Received* r : admin.ofType(PKT_TEXT)) {
    // Byte 4 carries the kind above its two low bits, and the reply text starts after it, at byte
    // 5.
    if ((r->data[4] >> 2) == TEXT_KIND_COMMAND)
      replies.emplace_back(reinterpret_cast<const char*>(r->data.data() + 5));
  }
  EXPECT_EQ(replies, std::vector<std::string>{"01|OK"});
  EXPECT_STREQ(server->mesh.getPosts().at(0).text, "from afar");
}

TEST_F(RoomCommandTest, aClockSyncThatWouldWrapIsRefusedAndPostsStillGoOut) {
  RoomClient& admin = loggedIn(0x10, "brassfen");
  RoomClient& reader = loggedIn(0x20, "corvo");
  const uint32_t before = now();
  // This is the largest 32-bit timestamp, so a clock set just past it would wrap to 0.
  admin.sendText(0xFFFFFFFFu, TEXT_KIND_COMMAND, "clock sync");
  air.run(1500);
  // Calling back() on an empty list is undefined, so the test stops here if no reply came.
  ASSERT_FALSE(admin.ofType(PKT_TEXT).empty());
  EXPECT_STREQ(reinterpret_cast<const char*>(admin.ofType(PKT_TEXT).back()->data.data() + 5),
               "ERR: clock cannot go backwards");
  EXPECT_GE(now(), before);
  // The 1.5 seconds run since before was read can move the clock on by at most 2 whole seconds.
  EXPECT_LE(now(), before + 2);

  server->command("room.post after the sync");
  // A new post is held for some seconds before it is pushed; 10 seconds cover that wait.
  air.run(10000);
  EXPECT_EQ(reader.pushedTexts(), std::vector<std::string>{"after the sync"});
}

} // namespace
