// What a start makes of damaged settings files: each is set aside and said to the operator, a
// damaged "/prefs.json" never lets the published admin password in, and turning posts.persist on
// again reads the posts kept before it went off.

#include "PostFile.h"
#include "RoomHarness.h"

#include <BuildInfo.h>

using namespace room_test;

namespace {

class RoomDamagedPrefsTest : public RoomTest {
 protected:
  RoomDamagedPrefsTest() {
    before_start = [this](RoomServer& s) {
      s.mesh.events().setOutput(&log, EventLog::EVENTS);
      s.files.write("/prefs.json", std::string("{name:\"Kept\",\x01 damage"));
    };
  }
  bool logged(const std::string& text) const { return log.text.find(text) != std::string::npos; }
  StringPrint log;
};

TEST_F(RoomDamagedPrefsTest, isReportedAndAdminLoginWaitsForAPasswordSetOnTheConsole) {
  const char* aside = "prefs file /prefs.json damaged: set aside as /prefs.json.bad";
  const char* off = "admin login off: no admin password is set";
  EXPECT_TRUE(logged(aside)) << log.text;
  EXPECT_TRUE(logged(off)) << log.text;
  EXPECT_NE(server->console.text.find(aside), std::string::npos);
  EXPECT_NE(server->console.text.find(off), std::string::npos);
  EXPECT_STREQ(server->mesh.getNodePrefs()->node_name, "Kept"); // what it gave before the fault

  RoomClient& admin = addClient(0x10);
  admin.login(100, VARNHOLT_DEFAULT_ADMIN_PASSWORD);
  air.run(1500);
  EXPECT_EQ(lastResponse(admin), nullptr);
  EXPECT_TRUE(logged("refused: wrong password (no admin password is set)")) << log.text;
  RoomClient& guest = loggedIn(0x20, VARNHOLT_DEFAULT_GUEST_PASSWORD);
  EXPECT_EQ((*lastResponse(guest))[7], PERM_ACL_GUEST); // guests come in as before

  EXPECT_EQ(server->command("password fresh one"), "password now: fresh one");
  admin.login(101, "fresh one");
  air.run(1500);
  ASSERT_NE(lastResponse(admin), nullptr);
  EXPECT_EQ((*lastResponse(admin))[7], PERM_ACL_ADMIN);
}

class RoomKeptPostsTest : public RoomTest {
 protected:
  RoomKeptPostsTest() {
    before_start = [this](RoomServer& s) {
      s.mesh.events().setOutput(&log, EventLog::EVENTS);
      // posts.persist was on, but the damage comes before it: the room starts with it off.
      s.files.write("/room_prefs.json", std::string("{posts_maxage:0,posts_persist:#}"));
      PostRing kept;
      kept.store(mesh::Identity(identityWithHash(0x31).pub_key), "kept one", WALL_CLOCK_START - 100);
      kept.store(mesh::Identity(identityWithHash(0x32).pub_key), "kept two", WALL_CLOCK_START - 50);
      ASSERT_TRUE(post_file::save(*s.files.fs, kept, 0));
    };
  }
  bool logged(const std::string& text) const { return log.text.find(text) != std::string::npos; }
  StringPrint log;
};

TEST_F(RoomKeptPostsTest, turningPersistenceOnReadsThePostsKeptBeforeWritingTheFile) {
  EXPECT_TRUE(logged("room settings file /room_prefs.json damaged: set aside as /room_prefs.json.bad"))
      << log.text;
  EXPECT_TRUE(logged("posts: /posts is kept unread while posts.persist is off")) << log.text;
  EXPECT_EQ(server->command("get posts.persist"), "> off");
  EXPECT_EQ(server->mesh.getPosts().countUnseen(server->mesh.self_id, 0), 0);

  EXPECT_EQ(server->command("room.post while off"), "OK");
  EXPECT_EQ(server->command("set posts.persist on"), "OK");
  PostRing on_disk;
  post_file::LoadResult r = post_file::load(*server->files.fs, on_disk, 0);
  EXPECT_FALSE(r.damaged);
  EXPECT_EQ(r.posts, 3);
  // Oldest first, in the room as in the file.
  const PostRing& room = server->mesh.getPosts();
  std::vector<std::string> texts;
  for (int i = 0; i < MAX_UNSYNCED_POSTS; i++) {
    const PostInfo& p = room.at((room.nextIndex() + i) % MAX_UNSYNCED_POSTS);
    if (p.post_timestamp != 0) texts.push_back(p.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"kept one", "kept two", "while off"}));

  // Once read, the file is the room's: setting persistence on again reads nothing twice.
  EXPECT_EQ(server->command("set posts.persist on"), "OK");
  EXPECT_EQ(post_file::load(*server->files.fs, on_disk, 0).posts, 3);
}

} // namespace
