// Moderation. The ban list: a ban removes the key's clients from the access list, and its logins are
// dropped unanswered (and counted) until it is lifted; the list lives in "/bans", written whole or
// not at all, and travels between rooms as "/NAME.bans". A removed post is no longer pushed, counted
// or kept.

#include "RoomHarness.h"

using namespace room_test;

namespace {

class RoomModerationTest : public RoomTest {
 protected:
  std::string hexOf(const RoomClient& c, size_t bytes) {
    char hex[2 * PUB_KEY_SIZE + 1];
    mesh::Utils::toHex(hex, c.self_id.pub_key, int(bytes));
    return hex;
  }
};

TEST_F(RoomModerationTest, aBannedKeyLeavesTheAccessListAndItsLoginsAreDroppedUntilTheBanIsLifted) {
  RoomClient& mallory = loggedIn(0x10, "corvo");
  RoomClient& bob = loggedIn(0x20, "corvo");
  ASSERT_NE(entryOf(mallory), nullptr);

  EXPECT_FALSE(server->files.exists("/bans")) << "a room without bans has no file for them";
  StringPrint log;
  server->mesh.events().setOutput(&log, EventLog::EVENTS);
  std::string prefix = hexOf(mallory, 4);
  EXPECT_EQ(server->command(("ban " + prefix).c_str()), "OK - 1 clients removed");
  EXPECT_EQ(entryOf(mallory), nullptr);
  EXPECT_NE(entryOf(bob), nullptr);
  EXPECT_EQ(server->files.readText("/bans"), prefix + "\n");
  EXPECT_EQ(server->command(("ban " + hexOf(mallory, 8)).c_str()), "OK - banned already");

  size_t answers = mallory.ofType(PKT_RESPONSE).size();
  mallory.login(200, "corvo");
  air.run(2000);
  mallory.sendText(201, TEXT_KIND_PLAIN, "still here"); // sealed for an entry that is gone
  air.run(2000);
  EXPECT_EQ(mallory.ofType(PKT_RESPONSE).size(), answers) << "no answer to a banned login";
  EXPECT_TRUE(mallory.ofType(PKT_ACK).empty());
  EXPECT_EQ(entryOf(mallory), nullptr);
  EXPECT_EQ(server->mesh.getPosts().newestTimestamp(), 0u);
  EXPECT_EQ(server->command("bans"), "1 bans\n" + prefix + " dropped:1");

  EXPECT_EQ(server->command(("unban " + prefix).c_str()), "OK");
  EXPECT_EQ(server->files.readText("/bans"), "");
  mallory.login(300, "corvo");
  air.run(2000);
  EXPECT_EQ(mallory.ofType(PKT_RESPONSE).size(), answers + 1);
  EXPECT_NE(entryOf(mallory), nullptr);

  for (const char* bad : {"ban", "ban 10AB", "ban 10ABC", "ban 10ABCDEZ", "unban xyz"})
    EXPECT_EQ(server->command(bad).rfind("Err - KEY_PREFIX", 0), 0u) << bad;
  EXPECT_EQ(server->command(("unban " + prefix).c_str()), "Err - not banned (bans lists them)");
  EXPECT_EQ(server->command("bans"), "no bans");
  EXPECT_NE(log.text.find("ban of " + prefix + " by the console, 1 clients removed"), std::string::npos);
  EXPECT_NE(log.text.find("unban of " + prefix + " by the console"), std::string::npos);
}

TEST_F(RoomModerationTest, aBanThatCannotBeSavedIsNotMadeAndTheListIsReadAtStart) {
  server->fs.full = true;
  EXPECT_EQ(server->command("ban 0A0B0C0D").rfind("Err - save failed", 0), 0u);
  EXPECT_EQ(server->command("bans"), "no bans");
  server->fs.full = false;

  // A list with a comment, blank lines, junk and a duplicate, read at the next start.
  // A line longer than any key (its first part a prefix) and bytes that are no text are skipped too,
  // and the last line counts without its line end.
  server->files.write(
      "/bans", std::string("# shared by the valley rooms\n0a0b0c0d\r\n\nnot hex\n0A0B0C0D0E\n1234\n") +
                   "21222324" + std::string(100, 'A') + "\n" + std::string("\0\xff\x01\n", 4) + "31323334");
  StringPrint log;
  server->mesh.events().setOutput(&log, EventLog::EVENTS);
  server->mesh.begin(&server->fs);
  EXPECT_EQ(server->command("bans"), "2 bans\n0A0B0C0D dropped:0\n31323334 dropped:0");
  EXPECT_NE(log.text.find("bans: 2 read from /bans, 4 lines skipped"), std::string::npos) << log.text;
}

TEST_F(RoomModerationTest, aListIsExportedAndImportedByNameWithinTheRoomsTree) {
  ASSERT_EQ(server->command("ban 0A0B0C0D"), "OK - 0 clients removed");
  ASSERT_EQ(server->command("ban 1112131415"), "OK - 0 clients removed");
  EXPECT_EQ(server->command("ban.export valley"), "OK - 2 bans in /valley.bans");
  EXPECT_EQ(server->files.readText("/valley.bans"), "0A0B0C0D\n1112131415\n");
  server->command("unban 0A0B0C0D");
  server->files.write("/other.bans", std::string("0A0B0C0D\nFFFF\n1112131415\n"));
  EXPECT_EQ(server->command("ban.import other"), "OK - 1 added, 1 lines skipped, 0 clients removed");
  EXPECT_EQ(server->files.readText("/bans"), "1112131415\n0A0B0C0D\n");

  for (const char* bad : {"ban.export ../x", "ban.export a/b", "ban.import .hidden", "ban.export",
                          "ban.import abcdefghijklmnopqrstuvwxy"})
    EXPECT_EQ(server->command(bad).rfind("Err - NAME", 0), 0u) << bad;
  EXPECT_EQ(server->command("ban.import missing"), "Err - no file /missing.bans");
}

TEST_F(RoomModerationTest, aRemovedPostIsNoLongerPushedCountedOrKept) {
  server->command("set posts.persist on");
  RoomClient& reader = loggedIn(0x20, "corvo");
  reader.ack_mode = AckMode::NONE; // holds back: nothing beyond the first push goes out yet
  server->command("room.post one");
  server->command("room.post spam");
  server->command("room.post three");
  const uint32_t spam = server->mesh.getPosts().at(1).post_timestamp;
  EXPECT_EQ(server->command("post.remove #1"), "OK - post " + std::to_string(spam) + " removed")
      << "#0 the newest";
  EXPECT_EQ(server->command("posts").find("spam"), std::string::npos);
  EXPECT_EQ(server->mesh.getUnsyncedCount(entryOf(reader)), 2);
  EXPECT_EQ(server->files.readText("/posts").find("spam"), std::string::npos) << "gone from the file";
  reader.ack_mode = AckMode::BARE_DIRECT;
  air.run(60000);
  EXPECT_EQ(reader.pushedTexts(), (std::vector<std::string>{"one", "three"}));

  uint32_t one = server->mesh.getPosts().at(0).post_timestamp;
  server->fs.full = true;
  EXPECT_EQ(server->command(("post.remove " + std::to_string(one)).c_str()).rfind("Err - save failed", 0),
            0u);
  EXPECT_NE(server->command("posts").find(" one"), std::string::npos) << "a removal not saved is not made";
  server->fs.full = false;
  for (const char* bad : {"post.remove", "post.remove #5", "post.remove 17", "post.remove #1x"})
    EXPECT_EQ(server->command(bad).rfind("Err - no such post", 0), 0u) << bad;
}

} // namespace
