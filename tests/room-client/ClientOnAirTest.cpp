// The room client against the real room server on the simulated air: it logs in, posts and gets
// the ack, receives pushed posts and acknowledges them so that the room moves its sync point, asks
// for statistics, telemetry and the admin list, runs remote commands, counts unseen posts, works
// through a relay, ignores scoped floods of regions it is not in, retries a lost message under the
// same timestamp, and reports a post pushed again as a repeat.

#include "ClientSession.h"
#include "RoomClientNode.h"

#include "RoomHarness.h"
#include "medium/Json.h"

#include <TempDir.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace {

using room_test::RoomServer;

// A room client on the air, its events written as JSON lines into memory.
class AirClient {
 public:
  AirClient(sim::SimAir& air, uint8_t hash_byte, const char* name, std::vector<std::string> regions = {},
            double timeout_s = 30, std::string pins_file = "")
      : radio(air.addRadio()), rng(hash_byte), rtc(air.clock(), room_test::WALL_CLOCK_START - 5000),
        node(radio, air.clock(), rng, rtc, room_test::identityWithHash(hash_byte)),
        _mem(open_memstream(&_buf, &_size)), _sink(_mem, true),
        session(node, air.clock(), rtc, _sink, options(timeout_s, pins_file)) {
    node.setRegions(regions);
    node.setListener(&session);
    node.begin();
    air.addNode(
        [this] {
          node.loop();
          session.tick();
        },
        node, &node.packets(), name);
  }
  ~AirClient() {
    fclose(_mem);
    free(_buf);
  }

  // Every event of this name so far, parsed.
  std::vector<ether::JsonValue> events(const std::string& name) {
    fflush(_mem);
    std::vector<ether::JsonValue> out;
    std::istringstream lines(std::string(_buf, _size));
    for (std::string line; std::getline(lines, line);) {
      ether::JsonValue v;
      ether::JsonError err;
      EXPECT_TRUE(ether::parseJson(line, v, err)) << line;
      if (v.member("event") && v.member("event")->text == name) out.push_back(v);
    }
    return out;
  }
  std::string key(int bytes) const { return roomclient::toHex(node.self_id.pub_key, size_t(bytes)); }

  sim::SimRadio& radio;
  sim::SimRNG rng;
  room_test::FollowingRTC rtc;
  roomclient::RoomClientNode node;

 private:
  static roomclient::SessionOptions options(double timeout_s, std::string pins_file) {
    roomclient::SessionOptions o;
    o.timeout_s = timeout_s;
    o.pins_file = std::move(pins_file);
    return o;
  }
  char* _buf = nullptr;
  size_t _size = 0;
  FILE* _mem;
  roomclient::EventSink _sink;

 public:
  roomclient::ClientSession session;
};

std::string text(const ether::JsonValue& e, const char* key) {
  const ether::JsonValue* v = e.member(key);
  return v ? v->text : "";
}
double number(const ether::JsonValue& e, const char* key) {
  const ether::JsonValue* v = e.member(key);
  return v ? v->number : -1;
}
bool flag(const ether::JsonValue& e, const char* key) {
  const ether::JsonValue* v = e.member(key);
  return v && v->boolean;
}

class ClientOnAir : public sim::SimAirTest {
 protected:
  void SetUp() override {
    server = std::make_unique<RoomServer>(air);
    server->start();
  }
  void TearDown() override {
    sim::SimAirTest::TearDown();
    clients.clear();
    relay.reset();
    server.reset();
  }

  AirClient& addClient(uint8_t hash_byte, sim::SimRadio* hears = nullptr,
                       std::vector<std::string> regions = {}, double timeout_s = 30) {
    clients.push_back(std::make_unique<AirClient>(air, hash_byte, "client", regions, timeout_s));
    AirClient& c = *clients.back();
    air.link(c.radio, hears ? *hears : server->radio);
    run(c, "room " + roomclient::toHex(server->mesh.self_id.pub_key, PUB_KEY_SIZE));
    return c;
  }
  // Runs a command line and the air until the command is done.
  void run(AirClient& c, const std::string& line, unsigned long max_ms = 60000) {
    c.session.run(line);
    for (unsigned long t = 0; c.session.busy() && t < max_ms; t += 100) air.run(100);
    ASSERT_FALSE(c.session.busy()) << line;
  }
  // A client that has chosen no room yet, hearing these radios.
  AirClient& unchosen(uint8_t hash_byte, std::vector<sim::SimRadio*> hears,
                      const std::string& pins_file = "") {
    clients.push_back(
        std::make_unique<AirClient>(air, hash_byte, "client", std::vector<std::string>{}, 8, pins_file));
    AirClient& c = *clients.back();
    for (sim::SimRadio* r : hears) air.link(c.radio, *r);
    return c;
  }
  AirClient& loggedIn(uint8_t hash_byte, const char* password, sim::SimRadio* hears = nullptr) {
    AirClient& c = addClient(hash_byte, hears);
    run(c, std::string("login ") + password);
    EXPECT_EQ(c.events("login").size(), 1u);
    return c;
  }
  ClientInfo* entryOf(AirClient& c) {
    return server->mesh.getACL().getClient(c.node.self_id.pub_key, PUB_KEY_SIZE);
  }

  std::unique_ptr<RoomServer> server;
  std::unique_ptr<RoomServer> relay;
  std::vector<std::unique_ptr<AirClient>> clients;
};

TEST_F(ClientOnAir, postIsAckedPushedToTheOtherClientAndAcknowledged) {
  AirClient& alice = loggedIn(0x11, "corvo");
  AirClient& bob = loggedIn(0x22, "corvo");
  EXPECT_EQ(text(alice.events("login")[0], "role"), "guest");

  run(alice, "post hello room");
  auto posted = alice.events("posted");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(flag(posted[0], "ok"));
  air.run(15000);

  auto pushes = bob.events("push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(text(pushes[0], "text"), "hello room");
  EXPECT_EQ(text(pushes[0], "author"), alice.key(4));
  EXPECT_FALSE(flag(pushes[0], "system"));
  EXPECT_FALSE(flag(pushes[0], "repeat"));
  // The login taught the room our route, so the push came along it; our ack moved the sync point.
  EXPECT_EQ(text(pushes[0], "route"), "direct");
  ClientInfo* b = entryOf(bob);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->extra.room.pending_ack, 0u);
  EXPECT_EQ(b->extra.room.sync_since, uint32_t(number(pushes[0], "post_time")));
  EXPECT_TRUE(alice.events("push").empty()); // never to its author
  EXPECT_EQ(alice.session.exitStatus(), roomclient::EXIT_OK);
}

TEST_F(ClientOnAir, adminAsksForStatsTelemetryAdminsAndRunsCommands) {
  AirClient& alice = loggedIn(0x11, "brassfen");
  auto login = alice.events("login")[0];
  EXPECT_EQ(text(login, "role"), "admin");
  EXPECT_TRUE(flag(login, "admin"));
  server->command("room.post from the console");

  run(alice, "stats");
  auto stats = alice.events("stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(number(stats[0], "n_posted"), 1);
  EXPECT_EQ(number(stats[0], "batt_milli_volts"), 4200);

  run(alice, "telemetry");
  auto tel = alice.events("telemetry");
  ASSERT_EQ(tel.size(), 1u);
  const ether::JsonValue* records = tel[0].member("records");
  ASSERT_TRUE(records && records->items.size() == 1);
  EXPECT_EQ(text(records->items[0], "name"), "voltage");
  EXPECT_NEAR(records->items[0].member("values")->items[0].number, 4.2, 1e-9);

  run(alice, "admins");
  auto admins = alice.events("admins");
  ASSERT_EQ(admins.size(), 1u);
  const ether::JsonValue* list = admins[0].member("admins");
  ASSERT_TRUE(list && list->items.size() == 1);
  EXPECT_EQ(text(list->items[0], "key_prefix"), alice.key(6));

  run(alice, "cmd get name");
  auto replies = alice.events("reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(text(replies[0], "text"), server->command("get name"));
  EXPECT_EQ(alice.session.exitStatus(), roomclient::EXIT_OK);
}

TEST_F(ClientOnAir, guestIsRefusedTheAdminListAndTheCommandFails) {
  AirClient& bob = addClient(0x22, nullptr, {}, 8);
  run(bob, "login corvo");
  run(bob, "admins");
  EXPECT_TRUE(bob.events("admins").empty());
  auto errors = bob.events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(text(errors[0], "command"), "admins");
  EXPECT_NE(
      text(errors[0], "message").find("(not logged in as administrator, out of range, or the room is busy)"),
      std::string::npos)
      << text(errors[0], "message");
  EXPECT_EQ(bob.session.exitStatus(), roomclient::EXIT_FAILED);
}

TEST_F(ClientOnAir, aLoginWithAWrongPasswordSaysWhatMayBeWrong) {
  AirClient& bob = addClient(0x22, nullptr, {}, 8);
  run(bob, "login wrongpw");
  auto errors = bob.events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(text(errors[0], "message").find("(wrong password, out of range, or the room is busy)"),
            std::string::npos)
      << text(errors[0], "message");
}

TEST_F(ClientOnAir, syncCountsUnseenPostsUntilTheyArePushed) {
  AirClient& alice = loggedIn(0x11, "corvo");
  server->command("room.post one");
  server->command("room.post two");
  run(alice, "sync");
  auto sync = alice.events("sync");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(number(sync[0], "unseen"), 2);

  air.run(20000);
  auto pushes = alice.events("push");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(text(pushes[0], "text"), "one");
  EXPECT_EQ(text(pushes[1], "text"), "two");
  EXPECT_TRUE(flag(pushes[0], "system"));
  run(alice, "sync");
  EXPECT_EQ(number(alice.events("sync").back(), "unseen"), 0);
}

TEST_F(ClientOnAir, relayCarriesPostsBothWaysToAClientTheRoomCannotHear) {
  relay = std::make_unique<RoomServer>(air, 0x6B);
  relay->start();
  relay->command("set repeat on");
  air.link(relay->radio, server->radio);
  AirClient& alice = loggedIn(0x11, "corvo", &relay->radio);
  AirClient& bob = loggedIn(0x22, "corvo");

  run(alice, "post via the relay");
  EXPECT_EQ(alice.events("posted").size(), 1u);
  run(bob, "post and back");
  air.run(20000);
  auto to_bob = bob.events("push"), to_alice = alice.events("push");
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(text(to_bob[0], "text"), "via the relay");
  ASSERT_EQ(to_alice.size(), 1u);
  EXPECT_EQ(text(to_alice[0], "text"), "and back");
  ClientInfo* a = entryOf(alice);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->out_path_len & PATH_COUNT_MASK, 1); // one hop: the relay
  EXPECT_EQ(a->extra.room.pending_ack, 0u);
}

TEST_F(ClientOnAir, scopedFloodsReachOnlyClientsInTheirRegion) {
  server->command("region default north");
  AirClient& north = addClient(0x11, nullptr, {"north"});
  AirClient& plain = addClient(0x22);
  AirClient& south = addClient(0x33, nullptr, {"south"});
  server->command("advert");
  air.run(5000);
  auto heard = north.events("advert");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(text(heard[0], "type"), "room");
  EXPECT_EQ(text(heard[0], "name"), "Room");
  EXPECT_TRUE(plain.events("advert").empty());
  EXPECT_TRUE(south.events("advert").empty());

  run(north, "login corvo"); // answered in the region it was asked in
  EXPECT_EQ(north.events("login").size(), 1u);
}

// A room's name stands for the key it had when the client first chose it by that name: a node that
// takes the name later, in this run or the next, is neither chosen nor sent a password, and a name
// that several nodes have is refused, with their keys.
TEST_F(ClientOnAir, aRoomsNameStandsForTheKeyItHadWhenFirstChosen) {
  testkit::TempDir dir;
  const std::string pins = dir.path + "/pins";
  const std::string real_key = roomclient::toHex(server->mesh.self_id.pub_key, PUB_KEY_SIZE);
  relay = std::make_unique<RoomServer>(air, 0x6C); // the impostor, with the default passwords too
  relay->start();
  const std::string fake_key = roomclient::toHex(relay->mesh.self_id.pub_key, PUB_KEY_SIZE);
  server->command("set name Lounge");
  relay->command("set name Lounge");

  AirClient& alice = unchosen(0x11, {&server->radio, &relay->radio}, pins);
  server->command("advert");
  air.run(5000);
  run(alice, "room Lounge");
  auto chosen = alice.events("room");
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(text(chosen[0], "room"), real_key);
  EXPECT_TRUE(flag(chosen[0], "pinned_now"));

  relay->command("advert");
  air.run(5000);
  run(alice, "room Lounge");
  auto refused = alice.events("error");
  ASSERT_EQ(refused.size(), 1u);
  std::string why = text(refused[0], "message");
  EXPECT_NE(why.find("pinned to " + real_key), std::string::npos) << why;
  EXPECT_NE(why.find("room " + fake_key), std::string::npos) << why;
  const ether::JsonValue* keys = refused[0].member("keys");
  ASSERT_TRUE(keys && keys->items.size() == 2);
  EXPECT_EQ(keys->items[0].text, real_key);
  EXPECT_EQ(keys->items[1].text, fake_key);
  // A choice refused stops what depends on it: no login goes anywhere, not to the room chosen before.
  run(alice, "login brassfen");
  ASSERT_EQ(alice.events("error").size(), 2u);
  EXPECT_EQ(text(alice.events("error")[1], "message"), "no room: room Lounge was refused");
  EXPECT_TRUE(alice.events("login").empty());
  run(alice, "room " + real_key);
  run(alice, "login brassfen");
  ASSERT_EQ(alice.events("login").size(), 1u);
  EXPECT_EQ(text(alice.events("login")[0], "room"), real_key);

  // The next run on the same files hears only the impostor.
  AirClient& again = unchosen(0x22, {&relay->radio}, pins);
  relay->command("advert");
  air.run(5000);
  run(again, "room Lounge");
  EXPECT_EQ(again.events("error").size(), 1u);
  EXPECT_TRUE(again.events("room").empty());
  run(again, "login brassfen"); // the one room heard is not one it chose
  air.run(10000);
  EXPECT_TRUE(again.events("login").empty());
  EXPECT_EQ(relay->mesh.getACL().getClient(again.node.self_id.pub_key, PUB_KEY_SIZE), nullptr);
  EXPECT_EQ(again.events("error").size(), 2u);
  EXPECT_EQ(again.session.exitStatus(), roomclient::EXIT_FAILED);

  // A client that never chose the name is told both keys.
  AirClient& carol = unchosen(0x33, {&server->radio, &relay->radio});
  server->command("advert");
  relay->command("advert");
  air.run(5000);
  run(carol, "room Lounge");
  auto both = carol.events("error");
  ASSERT_EQ(both.size(), 1u);
  EXPECT_NE(text(both[0], "message").find("is the name of 2 nodes"), std::string::npos)
      << text(both[0], "message");
  run(carol, "room " + fake_key.substr(0, 8)); // by key, anything can be chosen
  EXPECT_EQ(text(carol.events("room").at(0), "room"), fake_key);
}

TEST_F(ClientOnAir, postWhoseAckIsLostIsRetriedUnderItsTimestampAndStoredOnce) {
  AirClient& alice = loggedIn(0x11, "brassfen");
  air.unlink(alice.radio, server->radio);
  air.linkOneWay(alice.radio, server->radio); // the room hears the post, its ack is lost
  alice.session.run("post said twice");
  air.run(1500);
  ASSERT_EQ(server->mesh.getPosts().nextIndex(), 1); // stored once so far
  air.link(alice.radio, server->radio);
  for (int t = 0; alice.session.busy() && t < 600; t++) air.run(100);
  auto posted = alice.events("posted");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_GE(number(posted[0], "attempts"), 2);
  run(alice, "stats");
  EXPECT_EQ(number(alice.events("stats")[0], "n_posted"), 1);
}

TEST_F(ClientOnAir, postPushedAgainAfterALostAckIsReportedAsRepeat) {
  AirClient& alice = loggedIn(0x11, "corvo");
  AirClient& bob = loggedIn(0x22, "corvo");
  air.unlink(bob.radio, server->radio);
  air.linkOneWay(server->radio, bob.radio); // bob hears the room, the room does not hear bob
  run(alice, "post say it again");
  air.run(16000);
  air.link(bob.radio, server->radio);
  air.run(20000);

  auto pushes = bob.events("push");
  ASSERT_GE(pushes.size(), 2u);
  EXPECT_FALSE(flag(pushes[0], "repeat"));
  EXPECT_TRUE(flag(pushes.back(), "repeat"));
  ClientInfo* b = entryOf(bob);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->extra.room.pending_ack, 0u);
  EXPECT_EQ(b->extra.room.sync_since, uint32_t(number(pushes[0], "post_time")));
}

} // namespace
