// The room network as people run it: the medium server, room servers, a relay and room clients as
// real processes on loopback. Two clients post to each other through a room, with pushes
// acknowledged; a relay carries a client's traffic to a room it cannot hear; a restarted room keeps
// its identity and its administrators; a region-scoped flood reaches only the nodes that know the
// region; a client that disappears is suspended after three pushes and served again after it logs in;
// an administrator's command and a guest's telemetry request are answered, and a post typed on the
// room's console reaches every client. All in simulated time: each takes as long as its work.

#include "ProcessRig.h"

#include <filesystem>
#include <thread>

using namespace e2e;

namespace {

constexpr uint32_t ROOM = 1, RELAY = 2, ALICE = 11, BOB = 12, CAROL = 13;

std::vector<std::string> clientArgs(const Room& room, const char* password,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--room", room.key, "--password", password};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A room and two clients, alice and bob, on a medium that links everyone; each client logs in with
// its password.
struct RoomAndTwoClients {
  RoomAndTwoClients(const char* alice_password, const char* bob_password)
      : room(ether, ROOM, dir.path + "/room"),
        alice(ether, ALICE, dir.path + "/alice", clientArgs(room, alice_password)),
        bob(ether, BOB, dir.path + "/bob", clientArgs(room, bob_password)),
        alice_role(text(alice.run("login", "login"), "role")),
        bob_role(text(bob.run("login", "login"), "role")) {}

  TempDir dir;
  Ether ether{Time::SIMULATED};
  Room room;
  Client alice, bob;
  const std::string alice_role, bob_role;
};

TEST(RoomNetwork, postsArePushedToTheOtherClientAndAcknowledged) {
  RoomAndTwoClients net("corvo", "corvo");
  Client &alice = net.alice, &bob = net.bob;
  EXPECT_EQ(net.alice_role, "guest");
  EXPECT_EQ(net.bob_role, "guest");
  ether::JsonValue posted = alice.run("post hello over the ether", "posted");
  EXPECT_TRUE(flag(posted, "ok"));

  ether::JsonValue push;
  ASSERT_TRUE(bob.waitEvent("push", 40, &push)) << "no push reached bob";
  EXPECT_EQ(text(push, "text"), "hello over the ether");
  EXPECT_EQ(text(push, "author"), alice.key.substr(0, 8));
  EXPECT_FALSE(flag(push, "repeat"));
  // Bob's ack moved his sync point at the room: nothing is left unseen, and nothing comes again.
  EXPECT_EQ(number(bob.run("sync", "sync"), "unseen"), 0);
  net.ether.pause(8);
  EXPECT_EQ(bob.events("push").size(), 1u);
  EXPECT_TRUE(alice.events("push").empty()); // never to its author
}

TEST(RoomNetwork, adminCommandAndGuestTelemetryAreAnsweredAndAConsolePostReachesEveryone) {
  RoomAndTwoClients net("brassfen", "corvo");
  Client &alice = net.alice, &bob = net.bob;
  EXPECT_EQ(net.alice_role, "admin");
  EXPECT_EQ(net.bob_role, "guest");

  EXPECT_EQ(text(alice.run("cmd ver", "reply"), "text"), "v1.17.1 (Build: 14 Aug 2026)");
  // The room's one sensor: the battery, 4.20 V, on channel 1.
  ether::JsonValue telemetry = bob.run("telemetry", "telemetry");
  const ether::JsonValue* records = telemetry.member("records");
  ASSERT_TRUE(records && records->items.size() == 1) << "telemetry records";
  EXPECT_EQ(number(records->items[0], "channel"), 1);
  EXPECT_EQ(number(records->items[0], "type"), 116); // voltage
  const ether::JsonValue* volts = records->items[0].member("values");
  ASSERT_TRUE(volts && volts->items.size() == 1);
  EXPECT_DOUBLE_EQ(volts->items[0].number, 4.2);

  EXPECT_EQ(net.room.console("room.post from the console"), "OK");
  for (Client* c : {&alice, &bob}) {
    ether::JsonValue push;
    ASSERT_TRUE(c->waitEvent("push", 40, &push)) << "the console's post reached client " << c->key;
    EXPECT_EQ(text(push, "text"), "from the console");
    EXPECT_TRUE(flag(push, "system"));
  }
}

TEST(RoomNetwork, relayCarriesTrafficBetweenAClientAndARoomItCannotHear) {
  TempDir dir;
  Ether ether(R"({"default_link": null, "links": [
      {"a": 11, "b": 2}, {"a": 2, "b": 1}, {"a": 12, "b": 1}]})",
              Time::SIMULATED);
  Room room(ether, ROOM, dir.path + "/room");
  Room relay(ether, RELAY, dir.path + "/relay");
  EXPECT_EQ(relay.console("set repeat on"), "OK - repeat is now ON");
  Client alice(ether, ALICE, dir.path + "/alice", clientArgs(room, "corvo"));
  Client bob(ether, BOB, dir.path + "/bob", clientArgs(room, "corvo"));

  alice.run("login", "login");
  bob.run("login", "login");
  EXPECT_TRUE(flag(alice.run("post from behind the relay", "posted"), "ok"));
  EXPECT_TRUE(flag(bob.run("post and back again", "posted"), "ok"));
  ether::JsonValue to_bob, to_alice;
  ASSERT_TRUE(bob.waitEvent("push", 40, &to_bob));
  EXPECT_EQ(text(to_bob, "text"), "from behind the relay");
  ASSERT_TRUE(alice.waitEvent("push", 40, &to_alice));
  EXPECT_EQ(text(to_alice, "text"), "and back again");
}

TEST(RoomNetwork, restartedRoomKeepsItsIdentityAndItsAdmins) {
  TempDir dir;
  Ether ether(Time::SIMULATED);
  Room room(ether, ROOM, dir.path + "/room");
  std::string key = room.key;
  Client alice(ether, ALICE, dir.path + "/alice", clientArgs(room, "brassfen"));
  std::string alice_key = alice.key;
  EXPECT_EQ(text(alice.run("login", "login"), "role"), "admin");
  // The access list is written a few seconds after the login.
  std::string acl = dir.path + "/room/s_contacts";
  ether.waitFor([&] { return std::filesystem::exists(acl) && std::filesystem::file_size(acl) == 136; }, 10);
  ASSERT_TRUE(std::filesystem::exists(acl));

  room.kill();
  alice.kill();
  EXPECT_EQ(room.start(), key);
  // A new client process with the same files is the same client, and the room still knows it as an
  // administrator: it answers admin requests and commands without a new login.
  Client again(ether, ALICE, dir.path + "/alice", {"--room", key});
  EXPECT_EQ(again.key, alice_key);
  ether::JsonValue admins = again.run("admins", "admins");
  const ether::JsonValue* list = admins.member("admins");
  ASSERT_TRUE(list && list->items.size() == 1);
  EXPECT_EQ(text(list->items[0], "key_prefix"), alice_key.substr(0, 12));
  EXPECT_EQ(number(list->items[0], "permissions"), 3);
  EXPECT_EQ(text(again.run("cmd get name", "reply"), "text"), room.console("get name"));
}

TEST(RoomNetwork, regionScopedFloodReachesOnlyTheNodesThatKnowTheRegion) {
  TempDir dir;
  // The room and a relay that knows the region; three clients behind the relay, one beside the room.
  Ether ether(R"({"default_link": null, "links": [
      {"a": 1, "b": 2}, {"a": 2, "b": 11}, {"a": 2, "b": 12}, {"a": 2, "b": 13}, {"a": 1, "b": 14}]})",
              Time::SIMULATED);
  Room room(ether, ROOM, dir.path + "/room");
  Room relay(ether, RELAY, dir.path + "/relay");
  relay.console("set repeat on");
  relay.console("region put north");
  EXPECT_EQ(room.console("region default north"), " default scope is now north");
  Client north(ether, ALICE, dir.path + "/north", {"--region", "north"});
  Client south(ether, BOB, dir.path + "/south", {"--region", "south"});
  Client plain(ether, CAROL, dir.path + "/plain");
  Client beside(ether, 14, dir.path + "/beside");

  size_t south_from = south.eventCount(), plain_from = plain.eventCount(), beside_from = beside.eventCount();
  EXPECT_EQ(room.console("advert"), "OK - Advert sent");
  auto flooded_room = [&](const ether::JsonValue& e) {
    return text(e, "key") == room.key && text(e, "route") == "flood";
  };
  ether::JsonValue heard;
  ASSERT_TRUE(north.waitEvent("advert", 20, &heard, 0, flooded_room)) << "the scoped advert did not arrive";
  EXPECT_GE(number(heard, "hops"), 1);
  ether.pause(5);
  EXPECT_FALSE(south.waitEvent("advert", 0, nullptr, south_from, flooded_room));
  EXPECT_FALSE(plain.waitEvent("advert", 0, nullptr, plain_from, flooded_room));
  EXPECT_FALSE(beside.waitEvent("advert", 0, nullptr, beside_from, flooded_room));

  // A client in the region logs in through the relay and is answered in the region.
  north.send("room " + room.key);
  EXPECT_EQ(text(north.run("login corvo", "login"), "role"), "guest");
}

TEST(RoomNetwork, vanishedClientIsSuspendedAfterThreePushesAndServedAgainAfterLogin) {
  TempDir dir;
  Ether ether(Time::SIMULATED);
  Room room(ether, ROOM, dir.path + "/room");
  Client alice(ether, ALICE, dir.path + "/alice", clientArgs(room, "corvo"));
  auto bob = std::make_unique<Client>(ether, BOB, dir.path + "/bob", clientArgs(room, "corvo"));
  alice.run("login", "login");
  bob->run("login", "login");
  bob->kill();

  alice.run("post are you there", "posted");
  auto pushes = [&] { return number(alice.run("stats", "stats"), "n_post_push"); };
  double n = 0;
  for (int i = 0; i < 20 && n < 3; i++) {
    ether.pause(3);
    n = pushes();
  }
  EXPECT_EQ(n, 3) << "three pushes to the vanished client";
  ether.pause(15); // longer than an ack wait: a fourth push would have gone out by now
  EXPECT_EQ(pushes(), 3) << "the room kept pushing to a suspended client";

  bob = std::make_unique<Client>(ether, BOB, dir.path + "/bob", clientArgs(room, "corvo"));
  bob->run("login", "login");
  ether::JsonValue push;
  ASSERT_TRUE(bob->waitEvent("push", 40, &push)) << "not served again after the login";
  EXPECT_EQ(text(push, "text"), "are you there");
}

} // namespace
