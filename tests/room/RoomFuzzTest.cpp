// Malformed input: mutated console lines and damaged files at start never crash the node, never
// overrun a reply, and leave it answering and able to read back what it saved.

#include "RoomHarness.h"

#include <helpers/IdentityStore.h>

#include <filesystem>

using namespace room_test;

namespace {

// Compared in full with what ver answers, so a build that carries another version or date string
// fails both tests until this text matches it.
constexpr const char* VERSION_REPLY = "v1.17.1 (Build: 14 Aug 2026)";

// A small deterministic generator, so a failure repeats from its seed on every machine.
class Fuzz {
 public:
  explicit Fuzz(uint64_t seed) : _state(seed) {}
  // Adds a fixed odd step to the state, then scrambles a copy with two shift-and-multiply rounds.
  // The result is bits 16 to 47 of the mixed value. The state itself takes only the plain step, so
  // equal seeds give equal sequences.
  uint32_t next() {
    uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint32_t((z ^ (z >> 31)) >> 16);
  }
  // Gives 0 to n - 1. For n of 0 it returns 0 without drawing, which spares callers a division by
  // zero when a size is empty and leaves the sequence where it was.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
  // True about once in one_in calls: chance(3) holds when a draw divides by 3. Both chance(1) and
  // chance(0) are true every time.
  bool chance(uint32_t one_in) { return below(one_in) == 0; }
  char byte() { return char(below(256)); }

  // A run of characters of one kind: any byte, control bytes, high bytes, hex digits, letters.
  std::string run(size_t len) {
    static const char* const KINDS[] = {"0123456789abcdefABCDEF", "abcdefghijklmnopqrstuvwxyz", " ,|.-#$*^",
                                        "0123456789"};
    // Kinds 0 to 3 pick a set from KINDS and 4 to 6 make bytes by arithmetic. The kind is drawn
    // once, so a run stays of one sort. Adding a set means moving these numbers too.
    uint32_t kind = below(7);
    std::string s;
    for (size_t i = 0; i < len; i++) {
      if (kind == 4) {
        // May be a zero byte, as may the control kind below. A command handler that reads the line
        // as a C string then sees it end there, though the buffer goes on.
        s.push_back(byte());
      } else if (kind == 5) {
        s.push_back(char(below(0x20)));
      } else if (kind == 6) {
        s.push_back(char(0x80 + below(0x80)));
      } else {
        // The branches above took 4 to 6, so kind is a valid index here.
        const char* set = KINDS[kind];
        s.push_back(set[below(uint32_t(strlen(set)))]);
      }
    }
    return s;
  }

  // Truncation, flipped or replaced bytes, inserted runs up to 400 characters, cut-and-repeat.
  std::string mutate(std::string s) {
    // Zero to three steps, so about one line in four comes back as it went in and the valid
    // commands are exercised as well.
    int steps = int(below(4));
    for (int i = 0; i < steps; i++) {
      // The position may equal the size, so an insert can land at the very end. It can't go
      // beyond, where insert and erase would throw.
      size_t at = s.empty() ? 0 : below(uint32_t(s.size() + 1));
      switch (below(6)) {
      case 0:
        s.resize(at);
        break;
      case 1:
        // Flips one bit, so a character turns into a near neighbour: bit 5 makes 'a' an 'A', and
        // bit 7 makes it a high byte.
        if (!s.empty()) s[below(uint32_t(s.size()))] ^= char(1u << below(8));
        break;
      case 2:
        if (!s.empty()) s[below(uint32_t(s.size()))] = byte();
        break;
      case 3:
        // One run in three may be up to 400 characters long, far over the reply size and the usual
        // line length; the others have 1 to 12.
        s.insert(at, run(1 + below(chance(3) ? 400 : 12)));
        break;
      case 4:
        // Removes up to seven characters; erase stops at the end of the string when fewer are
        // left.
        s.erase(at, below(8));
        break;
      case 5:
        // Repeats the start of the line somewhere inside it: "ver" with position 3 and length 2
        // becomes "verve". substr makes its own copy, so inserting into the same string is fine.
        s.insert(at, s.substr(0, below(uint32_t(s.size() + 1))));
        break;
      }
    }
    return s;
  }

  // Works on its own copy, so the caller's seed stays whole for later rounds. It takes one to six
  // steps, yet the result can still equal the input, for example when a cut keeps the full size.
  std::vector<uint8_t> mutateBytes(std::vector<uint8_t> b) {
    int steps = 1 + int(below(6));
    for (int i = 0; i < steps; i++) {
      // Unlike the position in mutate, this one stays below the size because it is used to index.
      // On an empty vector it is 0, and the cases that index check for empty themselves.
      size_t at = b.empty() ? 0 : below(uint32_t(b.size()));
      switch (below(5)) {
      case 0:
        // Can cut down to nothing. Later flips and replacements then do nothing until an append
        // step adds bytes again.
        b.resize(below(uint32_t(b.size() + 1)));
        break;
      case 1:
        if (!b.empty()) b[at] ^= uint8_t(1u << below(8));
        break;
      case 2:
        if (!b.empty()) b[at] = uint8_t(byte());
        break;
      case 3:
        // Forces a byte to one of its extremes, which a random draw rarely hits and which matters
        // most where the byte is a length, a count or a flag.
        if (!b.empty()) b[at] = chance(2) ? 0xFF : 0x00;
        break;
      case 4:
        // Adds up to 199 bytes after the end, for readers that meet more data than they expect.
        for (uint32_t n = below(200); n > 0; n--) b.push_back(uint8_t(byte()));
        break;
      }
    }
    return b;
  }

  std::vector<uint8_t> bytes(size_t len) {
    std::vector<uint8_t> b(len);
    for (auto& x : b) x = uint8_t(byte());
    return b;
  }

 private:
  uint64_t _state;
};

// Runs one line through the node's front end the way the console or a remote administrator does,
// from a buffer of any length, and checks the reply stays a terminated string in its 160 bytes.
std::string runLine(RoomServer& s, const std::string& line, uint32_t ts) {
  // The buffer is exactly the line and its terminator, so a handler that reads or writes further
  // leaves the allocation, where a memory checker can catch it. The copy also lets the handler
  // change the text.
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back(0);
  char reply[REPLY_BUFFER_SIZE + 16];
  // The filler marks every byte the handler has not written. The 16 bytes past REPLY_BUFFER_SIZE
  // must still hold it afterwards.
  memset(reply, 0x7E, sizeof(reply));
  // A command that writes no reply then yields an empty string instead of filler.
  reply[0] = 0;
  s.mesh.handleCommand(ts, buf.data(), reply);
  EXPECT_NE(memchr(reply, 0, REPLY_BUFFER_SIZE), nullptr) << "unterminated reply to: " << line;
  // One report is enough for an overrun, so the loop stops at the first changed byte.
  for (size_t i = REPLY_BUFFER_SIZE; i < sizeof(reply); i++) {
    if (reply[i] != 0x7E) {
      ADD_FAILURE() << "reply overran its buffer for: " << line;
      break;
    }
  }
  // The length is bounded, so an unterminated reply is returned as 160 characters at most and the
  // test goes on after the failure is recorded.
  return std::string(reply, strnlen(reply, REPLY_BUFFER_SIZE));
}

// Replies that show what the node holds in its files.
std::vector<std::string> stateReplies(RoomServer& s) {
  static const char* const QUERIES[] = {
      "get name",
      "get radio",
      "get tx",
      "get af",
      "get repeat",
      "get lat",
      "get lon",
      "get owner.info",
      "get guest.password",
      "get advert.interval",
      "get flood.max",
      "get rxdelay",
      "get txdelay",
      "get path.hash.mode",
      "get multi.acks",
      "get public.key",
      "region",
      "region home",
      "region default",
      "get flood.advert.interval",
  };
  std::vector<std::string> out;
  // Each answer carries its query in front, so a mismatch between two nodes names the setting that
  // differs.
  for (const char* q : QUERIES) out.push_back(q + std::string(" -> ") + runLine(s, q, 0));
  // Administrators are the clients kept in the file.
  ClientACL& acl = s.mesh.getACL();
  for (int i = 0; i < acl.getNumClients(); i++) {
    const ClientInfo* c = acl.getClientByIdx(i);
    // Other clients are skipped because they would be present on the running node and missing from
    // one started from its files.
    if (!c->isAdmin()) continue;
    char hex[2 * PUB_KEY_SIZE + 1];
    mesh::Utils::toHex(hex, c->id.pub_key, PUB_KEY_SIZE);
    // An entry is the permission number, a space and the key in hex. The entries follow the list's
    // order, so a comparison of two nodes also demands that the order survives.
    out.push_back(std::to_string(c->permissions) + " " + hex);
  }
  return out;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class RoomConsoleFuzzTest : public RoomTest {};

// Runs in three stages: thousands of damaged commands on one node, an erase followed by more of
// them, and then a second node started from a copy of the first one's files, which must give the
// same answers.
TEST_F(RoomConsoleFuzzTest, mutatedCommandLinesGetBoundedRepliesAndLeaveTheNodeWorking) {
  mesh::LocalIdentity a = identityWithHash(0x31), b = identityWithHash(0x32);
  char a_hex[2 * PUB_KEY_SIZE + 1], b_hex[2 * PUB_KEY_SIZE + 1];
  mesh::Utils::toHex(a_hex, a.pub_key, PUB_KEY_SIZE);
  mesh::Utils::toHex(b_hex, b.pub_key, PUB_KEY_SIZE);
  std::string prv = runLine(*server, "get prv.key", 0);
  // The key comes after "> ". The check has to come before the substr, which would throw on a
  // reply shorter than two characters, and the bare hex is needed to build a valid set prv.key
  // line below.
  ASSERT_EQ(prv.rfind("> ", 0), 0u);
  prv = prv.substr(2);

  // Mostly well-formed commands, so that a small change gets past the first word and into the
  // parsing of arguments. Some carry numbers that are awkward as they stand, such as nan, inf and
  // 1e999. The key with permission 0 is cut to its first 8 hex digits, to try a prefix in place of
  // a full key.
  const std::vector<std::string> corpus = {"ver",
                                           "board",
                                           "clock",
                                           "clock sync",
                                           "time 1790000000",
                                           "advert",
                                           "advert.zerohop",
                                           "neighbors",
                                           "neighbor.remove 5A",
                                           "neighbor.remove " + std::string(a_hex),
                                           "tempradio 869.5,62.5,9,5,3",
                                           "tempradio 915,250,12,8,1",
                                           "password s3cret",
                                           "clear stats",
                                           "powersaving",
                                           "powersaving off",
                                           "powersaving on",
                                           "log start",
                                           "log stop",
                                           "log erase",
                                           "log",
                                           "stats-packets",
                                           "stats-radio",
                                           "stats-core",
                                           "sensor get gps",
                                           "sensor set gps on",
                                           "sensor list",
                                           "sensor list 1",
                                           "setperm " + std::string(a_hex) + " 3",
                                           "setperm " + std::string(b_hex) + " 1",
                                           "setperm " + std::string(b_hex, 8) + " 0",
                                           "get acl",
                                           "room.post hello everyone",
                                           "room.post",
                                           "set name Fuzzed Room",
                                           "set radio 869.525,250,11,5",
                                           "set tx 14",
                                           "set freq 869.4",
                                           "set af 1.5",
                                           "set dutycycle 50",
                                           "set int.thresh 14",
                                           "set cad on",
                                           "set agc.reset.interval 8",
                                           "set multi.acks 1",
                                           "set allow.read.only on",
                                           "set flood.advert.interval 12",
                                           "set advert.interval 120",
                                           "set guest.password gst",
                                           "set prv.key " + prv,
                                           "set repeat off",
                                           "set radio.rxgain on",
                                           "set radio.fem.rxgain off",
                                           "set radio.fem.txgain on",
                                           "set lat 52.52",
                                           "set lon -13.4",
                                           "set rxdelay 3",
                                           "set txdelay 0.5",
                                           "set flood.max 32",
                                           "set flood.max.unscoped 8",
                                           "set flood.max.advert 4",
                                           "set direct.txdelay 0.3",
                                           "set owner.info who|where",
                                           "set path.hash.mode 1",
                                           "set loop.detect moderate",
                                           "set adc.multiplier 1.1",
                                           "set freq nan",
                                           "set lat inf",
                                           "set lon -nan",
                                           "set af 1e999",
                                           "set adc.multiplier nan",
                                           "set rxdelay nan",
                                           "set txdelay -0",
                                           "get name",
                                           "get radio",
                                           "get tx",
                                           "get freq",
                                           "get af",
                                           "get dutycycle",
                                           "get public.key",
                                           "get role",
                                           "get bridge.type",
                                           "get owner.info",
                                           "get pwrmgt.support",
                                           "get pwrmgt.bootmv",
                                           "get loop.detect",
                                           "get adc.multiplier",
                                           "get prv.key",
                                           "region",
                                           "region put eu",
                                           "region put de eu",
                                           "region put #berlin de",
                                           "region def eu de,eu at|eu",
                                           "region allowf de",
                                           "region denyf *",
                                           "region get de",
                                           "region home de",
                                           "region home",
                                           "region default eu",
                                           "region default",
                                           "region default <null>",
                                           "region remove de",
                                           "region list allowed",
                                           "region list denied",
                                           "region save",
                                           "region load"};
  // Region lines indented by one to four spaces. They are drawn in random order, so an indent can
  // jump: "    x" may be the first line of a session, with no parent above it.
  const std::vector<std::string> load_lines = {" eu F", "  de", "   berlin F", "  fr", " $secret", "    x"};

  Fuzz fz(20260814);
  int lines = 0;
  for (int iter = 0; iter < 3000; iter++) {
    // Now and then a whole region load session: its start, mutated lines, and the blank line.
    if (fz.chance(60)) {
      runLine(*server, "region load", 0);
      for (uint32_t n = fz.below(8); n > 0; n--) {
        std::string l = load_lines[fz.below(uint32_t(load_lines.size()))];
        // Half of the lines go in undamaged, so that sessions also build real regions for later
        // commands to work on.
        runLine(*server, fz.chance(2) ? fz.mutate(l) : l, 0);
      }
      runLine(*server, "", 0);
      continue;
    }
    std::string line = fz.mutate(corpus[fz.below(uint32_t(corpus.size()))]);
    // A third of the lines get two digits and a bar in front, as in "07|ver". The node hands that
    // prefix back at the start of its reply, which the check after the loop relies on.
    if (fz.chance(3)) line = std::string("0") + char('0' + fz.below(10)) + "|" + line;
    // Comes after the prefix is added, so the spaces, none to three, can stand before the digits
    // as well.
    if (fz.chance(8)) line = std::string(fz.below(4), ' ') + line;
    uint32_t ts = 0;
    // Half the lines keep time 0, a quarter get a time from now() to 999 past it, and a quarter
    // get an arbitrary 32-bit value, which may lie far in the past or the future.
    if (fz.chance(2)) ts = fz.chance(2) ? now() + fz.below(1000) : fz.next() << 16 | fz.next();
    runLine(*server, line, ts);
    lines++;
    // Time passes, so delayed saves, temporary radio settings and timers run between commands.
    if (iter % 100 == 99) air.run(6000);
  }
  // Makes sure the loop mostly ran single commands. About 2950 are expected, so a change in the
  // odds that turned most turns into load sessions would show here.
  ASSERT_GT(lines, 2500);
  // An erase in the middle of it all is survived too; the node keeps what it holds in memory.
  EXPECT_EQ(runLine(*server, "erase", 0), "File system erase: OK");
  // Runs the same kind of lines against the emptied storage, where files that were there before
  // have to be made anew.
  for (int iter = 0; iter < 200; iter++)
    runLine(*server, fz.mutate(corpus[fz.below(uint32_t(corpus.size()))]), 0);

  // The corpus holds region load as well, so a session may have been left open, and the ver that
  // follows could be taken for one of its lines.
  runLine(*server, "", 0); // ends a region load still open
  EXPECT_EQ(runLine(*server, "ver", 0), VERSION_REPLY);
  // Checks that the two digits come back in front of the answer, here with a time other than 0.
  EXPECT_EQ(runLine(*server, "07|ver", 12345), std::string("07|") + VERSION_REPLY);

  // What the node saves reads back the same: preferences, regions, access list and identity.
  runLine(*server, "set name Final", 0);
  runLine(*server, "region save", 0);
  runLine(*server, ("setperm " + std::string(a_hex) + " 3").c_str(), 0);
  // Gives the delayed saves time to reach the files. Copying sooner could miss the last changes,
  // and the second node would then answer differently.
  air.run(6000);
  std::vector<std::string> before = stateReplies(*server);

  RoomServer again(air, 0x5A, nullptr, false); // not on the air: it outlives nothing the air holds
  // Has to happen before again.start(), which reads the files.
  std::filesystem::copy(server->files.dir, again.files.dir,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
  // A key set from the console is stored for the next start; the running one stays until then.
  IdentityStore ids(*again.files.fs, "/identity");
  mesh::LocalIdentity saved;
  // The file may be missing, since the erase came after most set prv.key lines. If it is there, it
  // must load, whatever damaged keys were offered.
  if (again.files.exists("/identity/_main.id")) {
    EXPECT_TRUE(ids.load("_main", saved));
  }
  // The replies compared below include the public key, so the second node takes the key the first
  // one is running with and not the one just loaded from the file.
  again.mesh.self_id = server->mesh.self_id;
  again.start();
  EXPECT_EQ(stateReplies(again), before);
  EXPECT_EQ(runLine(again, "ver", 0), VERSION_REPLY);
}

// Files as a node writes them: the seeds the damaged forms are made from.
struct SeedFiles {
  std::vector<uint8_t> contacts, regions, prefs_json, identity, room_prefs, posts;
};

// Brings a fresh node to a state that fills all six files, using console commands, and returns
// their bytes. The node has to be started already.
SeedFiles writeSeedFiles(RoomServer& s, sim::SimAir& air) {
  for (uint8_t h : {0x31, 0x32, 0x33}) {
    char hex[2 * PUB_KEY_SIZE + 1];
    mesh::Utils::toHex(hex, identityWithHash(h).pub_key, PUB_KEY_SIZE);
    runLine(s, std::string("setperm ") + hex + " 3", 0);
  }
  for (const char* c :
       {"region put eu", "region put de eu", "region put #berlin de", "region put $key eu", "region home de",
        "region default eu", "region save", "set name Seed", "set owner.info room at the hall",
        "set posts.persist on", "set posts.maxage 24", "room.post kept one", "room.post kept two"}) {
    runLine(s, c, 0);
  }
  // The harness sets the node's key in memory, so the key is handed back to the node through the
  // console to get an identity file. The substr drops the "> " before it.
  runLine(s, ("set prv.key " + runLine(s, "get prv.key", 0).substr(2)).c_str(), 0);
  air.run(6000);
  // The values are matched to the fields by position. All have the same type, so a swapped pair
  // would compile and feed each file the other's seed.
  SeedFiles f{s.files.read("/s_contacts"),      s.files.read("/regions2"),
              s.files.read("/prefs.json"),      s.files.read("/identity/_main.id"),
              s.files.read("/room_prefs.json"), s.files.read("/posts")};
  // An empty seed would quietly weaken the test, as there would be nothing to damage. These are
  // EXPECT checks because ASSERT can't be used in a function that returns a value.
  EXPECT_FALSE(f.room_prefs.empty());
  EXPECT_FALSE(f.posts.empty());
  // One record for each of the three administrators set above, and nothing else in the file.
  EXPECT_EQ(f.contacts.size(), 3 * ClientACL::RECORD_SIZE);
  EXPECT_FALSE(f.regions.empty());
  EXPECT_FALSE(f.prefs_json.empty());
  EXPECT_FALSE(f.identity.empty());
  return f;
}

TEST(RoomFileFuzz, damagedFilesAtStartLeaveARunningNodeWithBoundedState) {
  SeedFiles seeds;
  {
    // The seed node lives in this block and is gone before the rounds begin; the bytes it wrote
    // stay in seeds.
    sim::SimClock clock;
    sim::SimAir air(clock);
    RoomServer seed(air);
    seed.start();
    seeds = writeSeedFiles(seed, air);
    EXPECT_TRUE(air.settleAndCheckPools());
  }

  // One generator runs through all rounds, so what a round does depends on those before it. To
  // repeat round 57, start from round 0.
  Fuzz fz(0xF11E5);
  for (int round = 0; round < 120; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Clock, air and node are new in each round, so damage from one can't reach the next. The node
    // is declared last and so is destroyed before the air and clock it uses.
    sim::SimClock clock;
    sim::SimAir air(clock);
    RoomServer node(air);
    // Each file is left out, taken as saved, damaged, or replaced by random bytes.
    auto pick = [&](const std::vector<uint8_t>& seed, size_t random_len) {
      switch (fz.below(4)) {
      case 0:
        return seed;
      case 1:
      case 2:
        return fz.mutateBytes(seed);
      default:
        return fz.bytes(fz.below(uint32_t(random_len)));
      }
    };
    std::filesystem::create_directories(node.files.hostPath("/identity"));
    // With the one in five left out, a file is missing in 20% of rounds, as saved in 20%, put
    // through mutateBytes in 40% and random in 20%. The number passed to pick limits the random
    // length: 4000 gives 0 to 3999 bytes.
    if (!fz.chance(5)) node.files.write("/s_contacts", pick(seeds.contacts, 4000));
    if (!fz.chance(5)) node.files.write("/regions2", pick(seeds.regions, 7000));
    if (!fz.chance(5)) node.files.write("/identity/_main.id", pick(seeds.identity, 200));
    // The binary record is read only when there is no document.
    if (fz.chance(2)) {
      // Either up to 399 random bytes or a block of 295 zero bytes with damage, so that in the
      // second form most fields read as zero.
      node.files.write("/com_prefs",
                       fz.chance(2) ? fz.bytes(fz.below(400)) : fz.mutateBytes(std::vector<uint8_t>(295, 0)));
    } else {
      node.files.write("/prefs.json", pick(seeds.prefs_json, 600));
    }
    if (!fz.chance(5)) node.files.write("/room_prefs.json", pick(seeds.room_prefs, 200));
    if (!fz.chance(5)) node.files.write("/posts", pick(seeds.posts, 800));

    // The start as the program does it: the identity, set aside if it does not load, then the node.
    IdentityStore ids(*node.files.fs, "/identity");
    mesh::LocalIdentity loaded;
    IdentityStore::LoadResult r = ids.loadOrSetAside("_main", loaded);
    if (r == IdentityStore::ID_LOADED) {
      // Must come before start(), so that the node begins with the loaded key. After any other
      // result it keeps the key its constructor gave it.
      node.mesh.self_id = loaded;
    } else if (r == IdentityStore::ID_SET_ASIDE) {
      // Setting aside means a rename: the bad file leaves its old name, so the next start won't
      // trip over it, and its bytes stay under the new one.
      EXPECT_FALSE(node.files.exists("/identity/_main.id"));
      EXPECT_TRUE(node.files.exists("/identity/_main.id.bad"));
    }
    node.start();
    air.run(3000);

    ClientACL& acl = node.mesh.getACL();
    // An ASSERT, because the loop below would walk past the table if the count were too high.
    ASSERT_LE(acl.getNumClients(), MAX_CLIENTS);
    for (int i = 0; i < acl.getNumClients(); i++) {
      uint8_t len = acl.getClientByIdx(i)->out_path_len;
      // The length comes from a damaged record, so it must be either the marker for no known path
      // or a value that a packet accepts.
      EXPECT_TRUE(len == OUT_PATH_UNKNOWN || mesh::Packet::isValidPathLen(len));
    }
    // The scan may look two characters past the limit, so a text that is too long gives a larger
    // count and fails, without the scan running on.
    for (int i = 0; i < MAX_UNSYNCED_POSTS; i++)
      EXPECT_LE(strnlen(node.mesh.getPosts().at(i).text, MAX_POST_TEXT_LEN + 2), size_t(MAX_POST_TEXT_LEN));
    NodePrefs* p = node.mesh.getNodePrefs();
    // strnlen returns the full array size when it finds no zero byte, so a smaller result proves
    // that the string ends inside its field. The same holds for the four below.
    EXPECT_LT(strnlen(p->node_name, sizeof(p->node_name)), sizeof(p->node_name));
    EXPECT_LT(strnlen(p->password, sizeof(p->password)), sizeof(p->password));
    EXPECT_LT(strnlen(p->guest_password, sizeof(p->guest_password)), sizeof(p->guest_password));
    EXPECT_LT(strnlen(p->owner_info, sizeof(p->owner_info)), sizeof(p->owner_info));
    EXPECT_LT(strnlen(p->bridge_secret, sizeof(p->bridge_secret)), sizeof(p->bridge_secret));
    // Whatever was read, every command that shows it stays within its reply.
    for (const char* q :
         {"region", "region home", "region default", "region list allowed", "region list denied",
          "region get de", "get name", "get owner.info", "get radio", "get guest.password", "get acl",
          "neighbors", "advert", "region put fr", "region remove eu", "region def eu de,eu", "region save",
          "setperm 31 0", "room.post still here"}) {
      // The answers aren't compared, since they depend on the damage; runLine itself checks their
      // bounds. Several of these commands also change or save what was loaded.
      runLine(node, q, 0);
    }
    EXPECT_EQ(runLine(node, "ver", 0), VERSION_REPLY);
    // Lets the saves these commands set off run on top of the damaged files.
    air.run(6000);
    EXPECT_TRUE(air.settleAndCheckPools());
  }
}

} // namespace
