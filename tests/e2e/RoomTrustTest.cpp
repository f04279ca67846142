// Receipts and moderation with real processes: a poster learns who has its post right after one of
// three clients went offline, and the room's console names the same.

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
  std::string bob_up = bob.key.substr(0, 8), carol_up = carol.key.substr(0, 8);
  std::transform(bob_up.begin(), bob_up.end(), bob_up.begin(), ::toupper);
  std::transform(carol_up.begin(), carol_up.end(), carol_up.begin(), ::toupper);
  EXPECT_TRUE(contains(console, bob_up + " has it")) << console;
  EXPECT_TRUE(contains(console, carol_up + " not yet")) << console;
}

} // namespace
