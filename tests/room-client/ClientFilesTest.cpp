// The client's own state: its key pair survives restarts and a damaged identity file is never
// overwritten; known nodes are found by name or key prefix and kept across runs; the command line
// takes its defaults from the environment and refuses values the client cannot use.

#include "ClientOptions.h"
#include "IdentityFile.h"
#include "NodeTable.h"
#include "RoomMessages.h"
#include "WebFront.h"

#include <SimAir.h>
#include <TempDir.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

using namespace roomclient;

namespace {

using testkit::TempDir;

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IdentityFile, madeOnceThenLoadedPrivateToItsOwner) {
  TempDir dir;
  std::string path = dir.path + "/sub/identity";
  sim::SimRNG rng(3);
  mesh::LocalIdentity first, second;
  std::string error;
  ASSERT_TRUE(makeDirectories(dir.path + "/sub", error)) << error;
  ASSERT_EQ(loadOrCreateIdentity(path, rng, first, error), IdentityResult::CREATED) << error;
  ASSERT_EQ(loadOrCreateIdentity(path, rng, second, error), IdentityResult::LOADED) << error;
  EXPECT_TRUE(first.matches(second));
  EXPECT_EQ(memcmp(first.prv_key, second.prv_key, PRV_KEY_SIZE), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 96);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_TRUE(mesh::LocalIdentity::validatePrivateKey(first.prv_key));
}

TEST(IdentityFile, damagedFilesAreRefusedAndKept) {
  TempDir dir;
  sim::SimRNG rng(4);
  std::string error;
  mesh::LocalIdentity id;
  std::string good = dir.path + "/good";
  ASSERT_EQ(loadOrCreateIdentity(good, rng, id, error), IdentityResult::CREATED);
  std::string bytes = readFile(good);

  std::string flipped = bytes;
  flipped[3] ^= 1; // the public key no longer belongs to the private key
  std::map<std::string, std::string> damaged = {
      {"short", bytes.substr(0, 95)}, {"long", bytes + "x"}, {"empty", ""}, {"mismatched", flipped}};
  for (const auto& [name, content] : damaged) {
    std::string path = dir.path + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(loadOrCreateIdentity(path, rng, id, error), IdentityResult::FAILED) << name;
    EXPECT_FALSE(error.empty()) << name;
    EXPECT_EQ(readFile(path), content) << name;
  }
}

TEST(NodeTable, findsByNameOrPrefixAndKeepsNodesAcrossRuns) {
  sim::SimRNG rng(5);
  mesh::LocalIdentity self(&rng);
  NodeTable table(self);
  uint8_t a[PUB_KEY_SIZE] = {0xAB, 0x01}, b[PUB_KEY_SIZE] = {0xAB, 0x02}, c[PUB_KEY_SIZE] = {0xC0};
  KnownNode* na = table.put(mesh::Identity(a));
  KnownNode* nb = table.put(mesh::Identity(b));
  KnownNode* nc = table.put(mesh::Identity(c));
  ASSERT_TRUE(na && nb && nc);
  EXPECT_EQ(table.put(mesh::Identity(a)), na);
  snprintf(na->name, sizeof(na->name), "Lounge");
  snprintf(nb->name, sizeof(nb->name), "C0");
  na->type = 3;
  na->advert_timestamp = 1234;

  EXPECT_EQ(table.find("Lounge"), na);
  EXPECT_EQ(table.find("AB"), nullptr); // two keys begin so
  EXPECT_EQ(table.find("ab02"), nb);
  EXPECT_EQ(table.find("C0"), nb); // a name wins over a key prefix
  EXPECT_EQ(table.find("C"), nullptr);
  EXPECT_EQ(table.find(na->fullKey()), na);
  uint8_t secret[SHARED_SECRET_SIZE];
  self.calcSharedSecret(secret, na->id);
  EXPECT_EQ(memcmp(secret, na->secret, SHARED_SECRET_SIZE), 0);

  TempDir dir;
  std::string error;
  ASSERT_TRUE(table.save(dir.path + "/nodes", error)) << error;
  std::ofstream(dir.path + "/nodes", std::ios::app) << "not a line\nZZ 3 4 bad key\n";
  NodeTable again(self);
  again.load(dir.path + "/nodes");
  ASSERT_EQ(again.count(), 3);
  KnownNode* la = again.find("Lounge");
  ASSERT_NE(la, nullptr);
  EXPECT_EQ(la->type, 3);
  EXPECT_EQ(la->advert_timestamp, 1234u);
  EXPECT_EQ(memcmp(la->secret, secret, SHARED_SECRET_SIZE), 0);
}

TEST(NodeTable, syncPointsAreKeptPerRoomAndReadBackIntoTheTable) {
  sim::SimRNG rng(6);
  mesh::LocalIdentity self(&rng);
  NodeTable table(self);
  uint8_t a[PUB_KEY_SIZE] = {0xA1}, b[PUB_KEY_SIZE] = {0xB2}, c[PUB_KEY_SIZE] = {0xC3};
  table.put(mesh::Identity(a))->newest_post = 1790000000;
  table.put(mesh::Identity(b))->newest_post = 7;
  table.put(mesh::Identity(c)); // nothing received: not written
  TempDir dir;
  std::string file = dir.path + "/sync", error;
  ASSERT_TRUE(table.saveSyncPoints(file, error)) << error;
  std::ofstream(file, std::ios::app) << "A1 12\nnot a line\n";

  // A fresh run knows the rooms from the file alone, before any advert.
  NodeTable again(self);
  again.loadSyncPoints(file);
  ASSERT_EQ(again.count(), 2);
  EXPECT_EQ(again.findByKey(a)->newest_post, 1790000000u);
  EXPECT_EQ(again.findByKey(b)->newest_post, 7u);
  uint8_t secret[SHARED_SECRET_SIZE];
  self.calcSharedSecret(secret, mesh::Identity(a));
  EXPECT_EQ(memcmp(again.findByKey(a)->secret, secret, SHARED_SECRET_SIZE), 0);
  // No file: nothing known, nothing wrong.
  NodeTable none(self);
  none.loadSyncPoints(dir.path + "/missing");
  EXPECT_EQ(none.count(), 0);
}

// A key of its own for each number.
mesh::Identity keyNumber(int i) {
  uint8_t pub[PUB_KEY_SIZE] = {uint8_t(0x40 + i / 256), uint8_t(i % 256), 0x77};
  return mesh::Identity(pub);
}

TEST(NodeTable, aFullTableGivesUpTheNodeHeardLongestAgoButNeverOneInUse) {
  sim::SimRNG rng(7);
  mesh::LocalIdentity self(&rng);
  NodeTable table(self);
  for (int i = 0; i < NodeTable::CAPACITY; i++) ASSERT_NE(table.put(keyNumber(i)), nullptr) << i;
  KnownNode* chosen = table.findByKey(keyNumber(0).pub_key);
  chosen->in_use = true; // the room the session talks to
  table.findByKey(keyNumber(1).pub_key)->logged_in = true;
  table.touch(*table.findByKey(keyNumber(2).pub_key)); // heard again just now
  KnownNode* synced = table.findByKey(keyNumber(3).pub_key);
  synced->newest_post = 1790000123;

  // Every newcomer (64 fake adverts once locked every room not heard yet out) gets a place: that
  // of the one heard longest ago that the session neither talks to nor is logged in to.
  KnownNode* newcomer = table.put(keyNumber(100));
  ASSERT_NE(newcomer, nullptr);
  EXPECT_EQ(table.findByKey(keyNumber(3).pub_key), nullptr);
  EXPECT_EQ(table.count(), NodeTable::CAPACITY);
  uint8_t secret[SHARED_SECRET_SIZE];
  self.calcSharedSecret(secret, keyNumber(100));
  EXPECT_EQ(memcmp(newcomer->secret, secret, SHARED_SECRET_SIZE), 0);
  EXPECT_EQ(newcomer->newest_post, 0u);
  for (int i = 101; i < 101 + 2 * NodeTable::CAPACITY; i++) ASSERT_NE(table.put(keyNumber(i)), nullptr) << i;
  EXPECT_EQ(chosen, table.findByKey(keyNumber(0).pub_key));
  EXPECT_TRUE(chosen->in_use);
  EXPECT_NE(table.findByKey(keyNumber(1).pub_key), nullptr);
  EXPECT_EQ(table.findByKey(keyNumber(2).pub_key), nullptr); // heard again, but long ago by now

  // The sync point of a room that gave its place up is still written, and comes back with it.
  TempDir dir;
  std::string file = dir.path + "/sync", error;
  ASSERT_TRUE(table.saveSyncPoints(file, error)) << error;
  EXPECT_NE(readFile(file).find(toHex(keyNumber(3).pub_key, PUB_KEY_SIZE) + " 1790000123\n"),
            std::string::npos);
  EXPECT_EQ(table.put(keyNumber(3))->newest_post, 1790000123u);

  // When every place is taken by a room in use, a newcomer is turned away.
  for (int i = 0; i < table.count(); i++) table.at(i).in_use = true;
  EXPECT_EQ(table.put(keyNumber(999)), nullptr);
}

std::map<std::string, std::string> g_env;
const char* fakeEnv(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

OptionsResult parse(std::vector<const char*> args, ClientOptions& o, std::string& error) {
  args.insert(args.begin(), "room-client");
  return parseClientOptions(int(args.size()), args.data(), fakeEnv, o, error);
}

TEST(ClientOptions, defaultsComeFromTheEnvironment) {
  g_env = {{"ORRERY_ETHER", "udp://127.0.0.1:5000"}, {"ORRERY_NODE_ID", "42"}, {"HOME", "/home/x"}};
  ClientOptions o;
  std::string error;
  ASSERT_EQ(parse({"--json", "post", "hello", "world"}, o, error), OptionsResult::RUN) << error;
  EXPECT_EQ(o.ether, "udp://127.0.0.1:5000");
  EXPECT_EQ(o.bind_ip, "127.0.0.1");
  EXPECT_TRUE(o.node_id_set);
  EXPECT_EQ(o.node_id, 42u);
  EXPECT_EQ(o.dir, "/home/x/.room-client");
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.commands, std::vector<std::string>{"post hello world"});

  g_env.clear();
  ClientOptions d;
  ASSERT_EQ(parse({"-x", "login", "--exec", "stats", "--node-id", "7", "--ether", "127.0.0.1:9"}, d, error),
            OptionsResult::RUN);
  EXPECT_EQ(d.commands, (std::vector<std::string>{"login", "stats"}));
  EXPECT_EQ(d.node_id, 7u);
  EXPECT_EQ(d.ether, "127.0.0.1:9");
}

TEST(ClientOptions, refusesWhatItCannotUse) {
  g_env.clear();
  const std::vector<std::vector<const char*>> bad = {
      {"--node-id", "-1"},
      {"--node-id", "4294967296"},
      {"--attempts", "5"},
      {"--attempts", "0"},
      {"--sf", "13"},
      {"--cr", "4"},
      {"--timeout", "x"},
      {"--region", "*"},
      {"--region", "a b"},
      {"--name", ""},
      {"--dir", ""},
      {"--frobnicate", "1"},
      {"--bogus"}, // last on the line: still an unknown option
      {"--timeout"},
      {"--password-file", "/nonexistent/file"},
      // Only the documented spellings: no abbreviations, no "=", no grouped or glued short options.
      {"--ro", "x"},
      {"--room=x", "y"},
      {"-hx"},
      {"-xlogin"},
  };
  for (const auto& args : bad) {
    ClientOptions o;
    std::string error;
    EXPECT_EQ(parse(args, o, error), OptionsResult::BAD) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
  g_env = {{"ORRERY_NODE_ID", "12x"}};
  ClientOptions o;
  std::string error;
  EXPECT_EQ(parse({}, o, error), OptionsResult::BAD);
}

TEST(ClientOptions, valuesAreTakenAsTheyAreAndDashDashEndsTheOptions) {
  g_env.clear();
  ClientOptions o;
  std::string error;
  ASSERT_EQ(
      parse({"--password", "-secret", "--power", "-9", "--name", "--json", "--", "--json", "-x"}, o, error),
      OptionsResult::RUN)
      << error;
  EXPECT_EQ(o.password, "-secret");
  EXPECT_EQ(o.radio.power_dbm, -9);
  EXPECT_EQ(o.name, "--json");
  EXPECT_FALSE(o.json);
  EXPECT_EQ(o.commands, std::vector<std::string>{"--json -x"});
}

TEST(ClientOptions, passwordFromAFile) {
  g_env.clear();
  TempDir dir;
  std::ofstream(dir.path + "/pw") << "s3cret\r\nignored\n";
  ClientOptions o;
  std::string error;
  std::string path = dir.path + "/pw";
  ASSERT_EQ(parse({"--password-file", path.c_str()}, o, error), OptionsResult::RUN) << error;
  EXPECT_EQ(o.password, "s3cret");
}

// --web serves only a loopback address unless told otherwise, and takes no commands: the page is the
// only way in.
TEST(ClientOptions, webAddressesAndWhatGoesWithThem) {
  g_env.clear();
  const std::vector<std::pair<std::vector<const char*>, std::string>> good = {
      {{"--web", "8480"}, "127.0.0.1:8480"},
      {{"--web", "127.0.0.2:0"}, "127.0.0.2:0"},
      {{"--web", "localhost:9000"}, "127.0.0.1:9000"},
      {{"--web", "0.0.0.0:8480", "--web-allow-remote"}, "0.0.0.0:8480"},
      {{"--web-allow-remote", "--web", "192.168.1.5:1"}, "192.168.1.5:1"},
  };
  for (const auto& [args, listen] : good) {
    ClientOptions o;
    std::string error;
    ASSERT_EQ(parse(args, o, error), OptionsResult::RUN) << args[1] << ": " << error;
    std::vector<std::string> front = webFrontArguments(o, "/front", "/bin/room-client", -1);
    ASSERT_GE(front.size(), 3u);
    EXPECT_EQ(front[1], "--listen");
    EXPECT_EQ(front[2], listen);
  }
  const std::vector<std::vector<const char*>> bad = {
      {"--web", "0.0.0.0:8480"},        // not loopback, not allowed
      {"--web", "10.0.0.1:80"},         // the same
      {"--web", "127.0.0.1:65536"},     // no such port
      {"--web", "127.0.0.1:"},          // no port
      {"--web", "example.com:80"},      // an address, not a name
      {"--web", "8480", "post", "hi"},  // the page takes the commands
      {"--web", "8480", "-x", "login"}, // the same
      {"--web-allow-remote"},           // without --web
  };
  for (const auto& args : bad) {
    ClientOptions o;
    std::string error;
    EXPECT_EQ(parse(args, o, error), OptionsResult::BAD)
        << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_FALSE(error.empty());
  }
}

// The client the front runs is the one the user asked for: its options, read back, are the same.
TEST(ClientOptions, theWebFrontsClientHasEveryOptionThatShapesIt) {
  g_env = {{"ORRERY_ETHER", "127.0.0.1:5000"}, {"ORRERY_NODE_ID", "42"}};
  ClientOptions o;
  std::string error;
  ASSERT_EQ(
      parse({"--web",    "0",         "--dir",     "/tmp/d", "--name",     "alice", "--region",    "north",
             "--region", "#south",    "--timeout", "12.5",   "--attempts", "2",     "--freq",      "869.525",
             "--bw",     "250",       "--sf",      "11",     "--cr",       "6",     "--power",     "-3",
             "--bind",   "127.0.0.3", "--room",    "Lounge", "--password", "corvo", "--from-start"},
            o, error),
      OptionsResult::RUN)
      << error;
  std::vector<std::string> client = webClientArguments(o);
  std::vector<const char*> args;
  for (const std::string& a : client) args.push_back(a.c_str());
  g_env.clear(); // what the environment gave is spelled out too
  ClientOptions c;
  ASSERT_EQ(parse(args, c, error), OptionsResult::RUN) << error;
  EXPECT_TRUE(c.json);
  EXPECT_EQ(c.ether, "127.0.0.1:5000");
  EXPECT_EQ(c.bind_ip, "127.0.0.3");
  EXPECT_TRUE(c.node_id_set);
  EXPECT_EQ(c.node_id, 42u);
  EXPECT_EQ(c.dir, "/tmp/d");
  EXPECT_EQ(c.name, "alice");
  EXPECT_EQ(c.regions, (std::vector<std::string>{"north", "#south"}));
  EXPECT_EQ(c.timeout_s, 12.5);
  EXPECT_EQ(c.attempts, 2);
  EXPECT_EQ(c.radio.freq_mhz, 869.525);
  EXPECT_EQ(c.radio.bw_khz, 250);
  EXPECT_EQ(c.radio.sf, 11);
  EXPECT_EQ(c.radio.cr, 6);
  EXPECT_EQ(c.radio.power_dbm, -3);
  // The room, the password and --from-start are the front's: it chooses, logs in and asks itself.
  EXPECT_EQ(c.room, "");
  EXPECT_EQ(c.password, "");
  EXPECT_FALSE(c.from_start);
  EXPECT_TRUE(c.web.empty());
  EXPECT_TRUE(c.commands.empty());

  std::vector<std::string> front = webFrontArguments(o, "/front", "/bin/room-client", 7);
  auto has = [&](const std::vector<std::string>& pair) {
    return std::search(front.begin(), front.end(), pair.begin(), pair.end()) != front.end();
  };
  EXPECT_TRUE(has({"--room", "Lounge"}));
  EXPECT_TRUE(has({"--password-fd", "7"}));
  EXPECT_TRUE(has({"--from-start"}));
  EXPECT_TRUE(has({"--dir", "/tmp/d"}));
  EXPECT_TRUE(has({"--", "/bin/room-client", "--json"}));
  EXPECT_FALSE(has({"corvo"})); // never on a command line
}

} // namespace
