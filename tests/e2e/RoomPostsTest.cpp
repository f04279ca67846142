// The room's opt-in keeping of posts with real processes: with posts.persist on, the ring survives a
// reboot and a killed process, a returning client gets only what it has not seen, and a damaged file
// is set aside keeping the posts before the fault; with it off
// the posts are gone after a restart; with posts.maxage an expired post is not pushed; with
// posts.rate a client's post beyond its share is refused and the client is told, while the room's
// own posts go on. All in simulated time: each takes as long as its work.

#include "ProcessRig.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t ROOM = 1, ALICE = 11, BOB = 12, CAROL = 13;

std::vector<std::string> guestArgs(const Room& room) {
  return {"--room", room.key, "--password", "corvo"};
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The posts a client has been pushed so far, each once, in the order they first came: a push sent
// again because its ack was late is the same post, but a post the client had seen before shows.
std::vector<std::string> pushedTexts(Client& c) {
  std::vector<std::string> out;
  for (const ether::JsonValue& e : c.events("push")) {
    std::string t = text(e, "text");
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// A client logs in and waits until it has printed `count` pushes (and a few seconds more, in which
// nothing else may come); returns the texts.
std::vector<std::string> pushesAfterLogin(const Ether& ether, Client& c, size_t count) {
  c.run("login", "login");
  if (count > 0) ether.waitFor([&] { return pushedTexts(c).size() >= count; }, 40);
  ether.pause(10); // longer than a post waits before its push
  return pushedTexts(c);
}

// Waits for the room's event log to hold this text (the start's events follow its banner).
bool logged(const Ether& ether, Room& room, const std::string& part) {
  return ether.waitFor([&] { return contains(room.process().err(), part); }, 10);
}

unsigned permissionsOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
}

TEST(RoomPosts, keptPostsSurviveARebootAndAKillAndAReturningClientGetsOnlyWhatItHasNotSeen) {
  TempDir dir;
  Ether ether(Time::SIMULATED);
  Room room(ether, ROOM, dir.path + "/room");
  ASSERT_EQ(room.console("set posts.persist on"), "OK");
  Client alice(ether, ALICE, dir.path + "/alice", guestArgs(room));
  auto bob = std::make_unique<Client>(ether, BOB, dir.path + "/bob", guestArgs(room));
  alice.run("login", "login");
  bob->run("login", "login");
  alice.run("post seen by bob", "posted");
  ASSERT_TRUE(bob->waitEvent("push", 40));
  ether.pause(2); // bob's ack reaches the room
  bob->kill();
  alice.run("post while bob is away", "posted");
  const std::string posts = dir.path + "/room/posts";
  ASSERT_TRUE(std::filesystem::exists(posts));
  EXPECT_EQ(permissionsOf(posts), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/room/prefs.json")) << "only the room's own file";
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/room/room_prefs.json"));

  // A reboot: the process ends and is started again on the same files.
  room.console("reboot");
  EXPECT_EQ(room.process().waitExit(10s), 0);
  room.start();
  EXPECT_TRUE(logged(ether, room, "posts: 2 read from /posts")) << room.process().err();
  bob = std::make_unique<Client>(ether, BOB, dir.path + "/bob", guestArgs(room));
  EXPECT_EQ(pushesAfterLogin(ether, *bob, 1), (std::vector<std::string>{"while bob is away"}));

  // A killed process: a client new to the room is given both posts, oldest first.
  room.kill();
  room.start();
  Client carol(ether, CAROL, dir.path + "/carol", guestArgs(room));
  EXPECT_EQ(pushesAfterLogin(ether, carol, 2),
            (std::vector<std::string>{"seen by bob", "while bob is away"}));

  // Switched off, the file goes and a restarted room has no posts.
  EXPECT_EQ(room.console("set posts.persist off"), "OK");
  EXPECT_FALSE(std::filesystem::exists(posts));
  room.kill();
  room.start();
  Client dave(ether, 14, dir.path + "/dave", guestArgs(room));
  EXPECT_EQ(pushesAfterLogin(ether, dave, 0), std::vector<std::string>{});
  EXPECT_EQ(number(dave.run("sync", "sync"), "unseen"), 0);
}

TEST(RoomPosts, aDamagedPostsFileIsSetAsideAndThePostsBeforeTheFaultAreKept) {
  TempDir dir;
  Ether ether(Time::SIMULATED);
  Room room(ether, ROOM, dir.path + "/room");
  ASSERT_EQ(room.console("set posts.persist on"), "OK");
  Client alice(ether, ALICE, dir.path + "/alice", guestArgs(room));
  alice.run("login", "login");
  alice.run("post the whole one", "posted");
  alice.run("post the cut one", "posted");
  room.kill();
  const std::string posts = dir.path + "/room/posts";
  std::filesystem::resize_file(posts, std::filesystem::file_size(posts) - 3);

  room.start();
  EXPECT_TRUE(logged(ether, room, "posts file damaged: 1 posts read, set aside as /posts.bad"))
      << room.process().err();
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/room/posts.bad"));
  EXPECT_FALSE(std::filesystem::exists(posts));
  Client bob(ether, BOB, dir.path + "/bob", guestArgs(room));
  EXPECT_EQ(pushesAfterLogin(ether, bob, 1), (std::vector<std::string>{"the whole one"}));
}

TEST(RoomPosts, aRestartedRoomWithoutPersistenceHasLostItsPosts) {
  TempDir dir;
  Ether ether(Time::SIMULATED);
  Room room(ether, ROOM, dir.path + "/room");
  Client alice(ether, ALICE, dir.path + "/alice", guestArgs(room));
  alice.run("login", "login");
  alice.run("post into thin air", "posted");
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/room/posts"));
  room.kill();
  room.start();
  Client bob(ether, BOB, dir.path + "/bob", guestArgs(room));
  EXPECT_EQ(pushesAfterLogin(ether, bob, 0), std::vector<std::string>{});
  // Defaults untouched: the node wrote none of the room's own files.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/room/room_prefs.json"));
}

TEST(RoomPosts, anExpiredPostIsNeitherPushedNorCounted) {
  TempDir dir;
  Ether ether(Time::SIMULATED);
  Room room(ether, ROOM, dir.path + "/room");
  ASSERT_EQ(room.console("set posts.maxage 1"), "OK");
  Client alice(ether, ALICE, dir.path + "/alice", guestArgs(room));
  alice.run("login", "login");
  alice.run("post old news", "posted");
  // Two hours later by the room's clock.
  std::string reply = room.console("time " + std::to_string(time(nullptr) + 7200));
  ASSERT_TRUE(contains(reply, "OK - clock set")) << reply;

  Client bob(ether, BOB, dir.path + "/bob", guestArgs(room));
  EXPECT_EQ(pushesAfterLogin(ether, bob, 0), std::vector<std::string>{});
  EXPECT_EQ(number(bob.run("sync", "sync"), "unseen"), 0);
  // A post of now is pushed as ever.
  alice.run("post fresh news", "posted");
  ASSERT_TRUE(bob.waitEvent("push", 40));
  EXPECT_EQ(pushedTexts(bob), (std::vector<std::string>{"fresh news"}));
}

TEST(RoomPosts, theFourthPostWithinTenMinutesIsRefusedAndThePosterToldWhileTheRoomsOwnPostsGoOn) {
  TempDir dir;
  Ether ether(Time::SIMULATED);
  Room room(ether, ROOM, dir.path + "/room");
  ASSERT_EQ(room.console("set posts.rate 3"), "OK");
  Client alice(ether, ALICE, dir.path + "/alice", guestArgs(room));
  Client bob(ether, BOB, dir.path + "/bob", guestArgs(room));
  alice.run("login", "login");
  bob.run("login", "login");
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(flag(alice.run("post number " + std::to_string(i), "posted"), "ok")) << i;
  // Bob's pushes and acks done first: the refusal is one frame, which a collision on the air would lose.
  ether.waitFor([&] { return pushedTexts(bob).size() >= 3; }, 40);
  ether.pause(3);
  // The fourth is acknowledged too, so that the client stops sending it, and then refused: the client
  // reports it once, as refused, not as posted.
  ether::JsonValue told = alice.run("post number 4", "error");
  EXPECT_TRUE(flag(told, "refused"));
  EXPECT_EQ(text(told, "reason"), "post not stored: at most 3 posts per 10 minutes");
  EXPECT_EQ(text(told, "text"), "number 4");
  EXPECT_EQ(alice.events("posted").size(), 3u);
  EXPECT_TRUE(alice.events("text").empty());
  EXPECT_EQ(room.console("room.post from the room itself"), "OK");
  EXPECT_EQ(room.console("room.post and once more"), "OK");

  ether.waitFor([&] { return pushedTexts(bob).size() >= 5; }, 60);
  ether.pause(8);
  EXPECT_EQ(pushedTexts(bob), (std::vector<std::string>{"number 1", "number 2", "number 3",
                                                        "from the room itself", "and once more"}));
  EXPECT_TRUE(bob.events("text").empty()) << "the refusal went to its poster alone";
  EXPECT_TRUE(logged(ether, room, "post refused from " + alice.key.substr(0, 8))) << room.process().err();
}

} // namespace
