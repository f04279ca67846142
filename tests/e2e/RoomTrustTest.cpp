// Receipts and moderation with real processes: a poster learns who has its post right after one of
// three clients went offline, and the room's console names the same; a key an administrator banned
// over the air gets no answer to its login nor to its posts; a post the operator removed is not pushed
// to a client that logs in after a restart.

#include "ProcessRig.h"

#include <algorithm>
#include <thread>

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t ROOM = 1, ALICE = 21, BOB = 22, CAROL = 23;

std::vector<std::string> guestArgs(const Room& room, const char* name) {
  return {"--room", room.key, "--password", "corvo", "--name", name};
}

// A key's first four bytes as the room's console shows them.
std::string shown(const std::string& key) {
  std::string p = key.substr(0, 8);
  std::transform(p.begin(), p.end(), p.begin(), ::toupper);
  return p;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(RoomTrust, receiptsNameWhoHasAPostRightAfterOneOfThreeClientsWentOffline) {
  TempDir dir;
  Ether ether;
  Room room(ether, ROOM, dir.path + "/room");
  Client alice(ether, ALICE, dir.path + "/alice", guestArgs(room, "alice"));
  Client bob(ether, BOB, dir.path + "/bob", guestArgs(room, "bob"));
  Client carol(ether, CAROL, dir.path + "/carol", guestArgs(room, "carol"));
  alice.run("login", "login");
  bob.run("login", "login");
  carol.run("login", "login");
  bob.run("advert", "advert-sent"); // alice learns bob's name
  ASSERT_TRUE(alice.waitEvent("advert", 20, nullptr, 0,
                              [](const ether::JsonValue& e) { return text(e, "name") == "bob"; }));
  carol.kill();

  alice.run("post who has this", "posted");
  ASSERT_TRUE(bob.waitEvent("push", 40));
  std::this_thread::sleep_for(3s); // bob's ack reaches the room

  ether::JsonValue r = alice.run("receipts", "receipts");
  const ether::JsonValue* clients = r.member("clients");
  const ether::JsonValue* posts = r.member("posts");
  ASSERT_TRUE(clients && posts);
  ASSERT_EQ(clients->items.size(), 2u) << "bob and carol";
  ASSERT_EQ(posts->items.size(), 1u);
  const ether::JsonValue& post = posts->items[0];
  EXPECT_EQ(text(post, "text"), "who has this");
  EXPECT_EQ(number(post, "delivered"), 1);
  EXPECT_EQ(number(post, "of"), 2);
  const ether::JsonValue* to = post.member("to");
  ASSERT_TRUE(to && to->items.size() == 1);
  const ether::JsonValue& who = clients->items[size_t(to->items[0].number)];
  EXPECT_EQ(text(who, "name"), "bob");
  EXPECT_EQ(text(who, "key_prefix"), bob.key.substr(0, 8));
  const ether::JsonValue* not_yet = post.member("not_yet");
  ASSERT_TRUE(not_yet && not_yet->items.size() == 1);
  EXPECT_EQ(text(clients->items[size_t(not_yet->items[0].number)], "key_prefix"), carol.key.substr(0, 8));

  std::string console = room.consoleLines("receipts #0");
  EXPECT_TRUE(contains(console, "1 of 2 have it")) << console;
  EXPECT_TRUE(contains(console, shown(bob.key) + " has it")) << console;
  EXPECT_TRUE(contains(console, shown(carol.key) + " not yet")) << console;
}

TEST(RoomTrust, aBannedKeyIsRefusedAtLoginAndItsPacketsAreDroppedWithoutAReply) {
  TempDir dir;
  Ether ether;
  Room room(ether, ROOM, dir.path + "/room");
  Client admin(ether, ALICE, dir.path + "/admin", {"--room", room.key, "--password", "brassfen"});
  std::vector<std::string> args = guestArgs(room, "mallory");
  args.insert(args.end(), {"--timeout", "8", "--attempts", "2"});
  Client mallory(ether, BOB, dir.path + "/mallory", args);
  admin.run("login", "login");
  mallory.run("login", "login");
  mallory.run("post before the ban", "posted");

  // An administrator bans over the air; the room's access list loses mallory at once.
  ether::JsonValue reply = admin.run("cmd ban " + mallory.key.substr(0, 8), "reply");
  EXPECT_EQ(text(reply, "text"), "OK - 1 clients removed");
  EXPECT_TRUE(room.process().waitErr([](const std::string& e) { return contains(e, "ban of "); }, 10s));

  size_t from = mallory.eventCount();
  mallory.send("post after the ban");
  ASSERT_TRUE(mallory.waitEvent("error", 30, nullptr, from));
  from = mallory.eventCount();
  mallory.send("login");
  ether::JsonValue refused;
  ASSERT_TRUE(mallory.waitEvent("error", 30, &refused, from));
  EXPECT_TRUE(contains(text(refused, "message"), "no answer")) << text(refused, "message");
  EXPECT_TRUE(mallory.events("posted").size() == 1) << "only the post before the ban";
  EXPECT_TRUE(mallory.events("login").size() == 1);
  std::string bans = room.consoleLines("bans");
  EXPECT_TRUE(contains(bans, "dropped:")) << bans;
  EXPECT_FALSE(contains(bans, "dropped:0")) << bans;
  EXPECT_FALSE(contains(room.consoleLines("clients"), shown(mallory.key)));
}

TEST(RoomTrust, aRemovedPostIsNotPushedToAClientThatLogsInLaterAcrossARestart) {
  TempDir dir;
  Ether ether;
  Room room(ether, ROOM, dir.path + "/room");
  ASSERT_EQ(room.console("set posts.persist on"), "OK");
  Client alice(ether, ALICE, dir.path + "/alice", guestArgs(room, "alice"));
  alice.run("login", "login");
  alice.run("post keep this", "posted");
  alice.run("post remove this", "posted");
  EXPECT_TRUE(contains(room.console("post.remove #0"), "removed"));
  EXPECT_TRUE(room.process().waitErr(
      [](const std::string& e) { return contains(e, "removed by the console"); }, 10s));

  room.kill();
  room.start();
  Client bob(ether, BOB, dir.path + "/bob", guestArgs(room, "bob"));
  bob.run("login", "login");
  ASSERT_TRUE(bob.waitEvent("push", 40));
  std::this_thread::sleep_for(12s); // longer than a post waits before its push, and one more push
  std::vector<std::string> texts;
  for (const ether::JsonValue& e : bob.events("push")) texts.push_back(text(e, "text"));
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  EXPECT_EQ(texts, std::vector<std::string>{"keep this"});
}

} // namespace
