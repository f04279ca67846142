// The region table: names and their rules, the tree and name-list exports, flood matching, and the
// "/regions2" file.

#include <gtest/gtest.h>
#include <helpers/BufStream.h>
#include <helpers/RegionMap.h>

#include <algorithm>

#include <string>

#include "AdminTestSupport.h"

namespace {

std::string tree(const RegionMap& m, size_t max_len = 400) {
  char buf[400];
  m.exportTo(buf, max_len);
  return buf;
}

std::string names(const RegionMap& m, bool denied, int max_len = 160) {
  char buf[400];
  m.exportNamesTo(buf, max_len, REGION_DENY_FLOOD, denied);
  return buf;
}

// GoogleTest builds a new fixture for each test, so each begins with a new table. keys is declared
// before map because map is constructed from it.
class RegionMapTest : public ::testing::Test {
 protected:
  TransportKeyStore keys;
  RegionMap map{keys};
};

TEST_F(RegionMapTest, newTableHasOnlyTheWildcard) {
  EXPECT_EQ(map.getHomeRegion(), &map.getWildcard());
  EXPECT_EQ(map.getDefaultRegion(), nullptr);
  EXPECT_EQ(tree(map), "*^ F\n");
  EXPECT_EQ(names(map, false), "*");
  EXPECT_EQ(names(map, true), "");
}

TEST_F(RegionMapTest, namesIgnoreOneLeadingHashAndMatchByPrefix) {
  RegionEntry* eu = map.putRegion("#europe", 0);
  ASSERT_NE(eu, nullptr);
  // A new entry denies floods until its flags are cleared, so tests that need an allowed region
  // set flags to 0.
  EXPECT_EQ(eu->flags, REGION_DENY_FLOOD);
  EXPECT_EQ(map.findByName("europe"), eu);
  EXPECT_EQ(map.findByNamePrefix("eu"), eu);
  EXPECT_EQ(map.findByName("Europe"), nullptr);
  RegionEntry* de = map.putRegion("de", 0);
  uint16_t id = eu->id;
  // Putting a known name moves its entry. Id and stored spelling stay, so the name is still
  // "#europe" though this call leaves out the '#'.
  EXPECT_EQ(map.putRegion("europe", de->id), eu); // re-parented, same entry
  EXPECT_EQ(eu->id, id);
  EXPECT_EQ(eu->parent, de->id);
  EXPECT_STREQ(eu->name, "#europe");

  TransportKeyStore k2;
  RegionMap m(k2);
  RegionEntry* a = m.putRegion("eu", 0);
  RegionEntry* b = m.putRegion("europe", 0);
  EXPECT_EQ(m.findByNamePrefix("eu"), a); // exact match wins
  EXPECT_EQ(m.findByNamePrefix("e"), b);  // else the last partial match
  EXPECT_EQ(m.findByNamePrefix(""), b);
  EXPECT_EQ(m.findByNamePrefix("*"), &m.getWildcard());
}

TEST_F(RegionMapTest, nameCharacterRules) {
  for (const char* bad : {"a b", "a,b", "a.b", "a*", "", "#", "a/b", "x:y"}) {
    EXPECT_EQ(map.putRegion(bad, 0), nullptr) << bad;
  }
  // '^' and '|' pass here, although the tree export marks home with the one and "region def" jumps
  // at the other. The bytes c3 a9 are one UTF-8 letter.
  for (const char* good : {"a|b", "a^", "caf\xc3\xa9", "$prov", "-x-", "9lives", "[x]_~"}) {
    EXPECT_NE(map.putRegion(good, 0), nullptr) << good;
  }
}

// Two spellings are one region when storing cuts them to the same name (30 characters, a leading '#'
// counted) but for one leading '#': then they also have one transport key.
TEST_F(RegionMapTest, longNamesAreOneRegionOnlyWhenStoringCutsThemToTheSameName) {
  const std::string L40(40, 'L'), a29(29, 'a');
  struct Case {
    std::string stored, given;
    bool same;
  } cases[] = {
      {L40, L40, true},
      {L40, L40.substr(0, 35), true},
      {L40, L40.substr(0, 30), true},
      {L40, L40.substr(0, 29), false},
      {L40, "#" + L40, false}, // cut to '#' and 29 letters
      {"#" + L40, L40.substr(0, 29), true},
      {"#" + L40, "#" + L40.substr(0, 33), true},
      {"#" + a29, a29 + "Y", false}, // a distinct name of 30 characters, kept whole
      {"#" + a29, "#" + a29 + "Y", true},
      {"europe", "#europe", true},
      {"#europe", "europe", true},
  };
  // With '#' and 29 a's stored, the given 29 a's and "Y" are 30 characters and keep the Y: another
  // name. With a '#' in front they are 31, lose the Y and name the stored region.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.given);
    TransportKeyStore k;
    RegionMap m(k);
    RegionEntry* r = m.putRegion(c.stored.c_str(), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_LE(strlen(r->name), 30u);
    EXPECT_EQ(m.findByName(c.given.c_str()) == r, c.same);
    RegionEntry* g = m.putRegion(c.given.c_str(), 0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g == r, c.same);
    EXPECT_EQ(m.getCount(), c.same ? 1 : 2);
    // Each region's key is the one its own name gives in a table of its own.
    TransportKeyStore k2;
    // This table has its own key store and never saw the stored spelling, so equal keys show that
    // a key follows from the region's own name.
    RegionMap alone(k2);
    TransportKey own, fresh;
    ASSERT_EQ(m.getTransportKeysFor(*m.findByName(c.given.c_str()), &own, 1), 1);
    ASSERT_EQ(alone.getTransportKeysFor(*alone.putRegion(c.given.c_str(), 0), &fresh, 1), 1);
    EXPECT_EQ(0, memcmp(own.key, fresh.key, sizeof(own.key)));
  }
}

TEST_F(RegionMapTest, tableIsFullAtThirtyTwoAndIdsAreNeverReused) {
  for (int i = 0; i < 32; i++) ASSERT_NE(map.putRegion(("r" + std::to_string(i)).c_str(), 0), nullptr);
  EXPECT_EQ(map.putRegion("one-more", 0), nullptr);
  RegionEntry* r5 = map.findByName("r5");
  EXPECT_EQ(map.putRegion("r3", r5->id), map.findByName("r3")); // moving still works when full
  // Read before the removal ends the entry. r31 was put last and has the highest id, so the new
  // region must come out above it although a place is free again.
  uint16_t last_id = map.findByName("r31")->id;
  ASSERT_TRUE(map.removeRegion(*map.findByName("r31")));
  RegionEntry* fresh = map.putRegion("fresh", 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_GT(fresh->id, last_id);
}

TEST_F(RegionMapTest, removeRefusesTheWildcardParentsAndUnknowns) {
  RegionEntry* eu = map.putRegion("eu", 0);
  map.putRegion("de", eu->id);
  EXPECT_FALSE(map.removeRegion(map.getWildcard()));
  EXPECT_FALSE(map.removeRegion(*eu));
  RegionEntry ghost{77, 0, 0, "ghost"};
  EXPECT_FALSE(map.removeRegion(ghost));
  // Children go first: eu can be removed only once de is gone. Looking both up by name avoids
  // relying on where a removal leaves the entries.
  EXPECT_TRUE(map.removeRegion(*map.findByName("de")));
  EXPECT_TRUE(map.removeRegion(*map.findByName("eu")));
  EXPECT_EQ(map.getCount(), 0);
}

TEST_F(RegionMapTest, treeExportShowsDepthHomeAndFloodPermission) {
  RegionEntry* eu = map.putRegion("europe", 0);
  eu->flags = 0;
  RegionEntry* de = map.putRegion("#de", eu->id);
  map.setHomeRegion(de);
  // No region has id 999, yet the put succeeds. The tree below does not show the entry, since
  // nothing listed is its parent.
  RegionEntry* orphan = map.putRegion("lost", 999);
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(tree(map), "* F\n europe F\n  de^\n");
  // 11 characters fit beside the terminator: 4 for "* F" and its newline, 7 for " europe".
  EXPECT_EQ(tree(map, 12), "* F\n europe"); // cut at the buffer's size less one
  char small[1];
  EXPECT_EQ(map.exportTo(small, 0), 0u);
  EXPECT_EQ(map.exportTo(nullptr, 10), 0u);
}

TEST_F(RegionMapTest, parentLoopsAreRefused) {
  RegionEntry* a = map.putRegion("a", 0);
  RegionEntry* b = map.putRegion("b", a->id);
  RegionEntry* c = map.putRegion("c", b->id);
  EXPECT_EQ(map.putRegion("a", a->id), nullptr);
  // c is a grandchild of a, so the check has to follow the whole chain of parents, not just the
  // direct one. A refused move leaves the old parent in place.
  EXPECT_EQ(map.putRegion("a", c->id), nullptr);
  EXPECT_EQ(a->parent, 0);
  EXPECT_EQ(tree(map), "*^ F\n a\n  b\n   c\n");
}

TEST_F(RegionMapTest, nameListSelectsByFloodPermissionAndSkipsWhatDoesNotFit) {
  map.putRegion("#alpha", 0)->flags = 0;
  map.putRegion("bravo", 0);
  map.putRegion(std::string(30, 'c').c_str(), 0)->flags = 0;
  map.putRegion("dd", 0)->flags = 0;
  EXPECT_EQ(names(map, false), "*,alpha," + std::string(30, 'c') + ",dd");
  EXPECT_EQ(names(map, true), "bravo");
  // 19 characters fit: "*,alpha" takes 7, a comma and 30 c's would make 38, while ",dd" makes only
  // 10.
  EXPECT_EQ(names(map, false, 20), "*,alpha,dd"); // the long name is skipped, later ones still fit
  map.getWildcard().flags = REGION_DENY_FLOOD;
  EXPECT_EQ(names(map, true), "*,bravo");
  char tiny[2] = {'x', 'x'};
  EXPECT_EQ(map.exportNamesTo(tiny, 2, REGION_DENY_FLOOD, true), 0);
  EXPECT_EQ(tiny[0], 0);
}

TEST_F(RegionMapTest, findMatchUsesFloodAllowedRegionsOnly) {
  RegionEntry* eu = map.putRegion("europe", 0);
  RegionEntry* hashed = map.putRegion("#asia", 0);
  RegionEntry* prov = map.putRegion("$secret", 0);
  prov->flags = 0;
  mesh::Packet p;
  p.header = (PKT_TEXT << PH_TYPE_SHIFT) | ROUTE_SCOPED_FLOOD;
  p.payload_len = 5;
  memcpy(p.payload, "hello", 5);
  TransportKey k;
  ASSERT_EQ(map.getTransportKeysFor(*eu, &k, 1), 1);
  p.transport_codes[0] = k.calcTransportCode(&p);
  // The code fits europe, but an entry whose flags contain the given mask is passed over.
  EXPECT_EQ(map.findMatch(&p, REGION_DENY_FLOOD), nullptr); // flooding denied in europe
  eu->flags = 0;
  EXPECT_EQ(map.findMatch(&p, REGION_DENY_FLOOD), eu);
  // "europe" and "#europe" share a key; "$" names have no key in this system.
  TransportKeyStore k2;
  RegionMap other(k2);
  TransportKey k_hash;
  other.getTransportKeysFor(*other.putRegion("#europe", 0), &k_hash, 1);
  EXPECT_EQ(0, memcmp(k.key, k_hash.key, 16));
  // prov allows floods and gives no key, while asia denies them and gives one: the name decides,
  // not the flag.
  EXPECT_EQ(map.getTransportKeysFor(*prov, &k, 1), 0);
  EXPECT_EQ(map.getTransportKeysFor(*hashed, &k, 1), 1);
}

TEST_F(RegionMapTest, fileRoundTripAndSizes) {
  TempFs t;
  RegionEntry* eu = map.putRegion("europe", 0);
  eu->flags = 0;
  RegionEntry* de = map.putRegion("#de", eu->id);
  map.setHomeRegion(de);
  map.setDefaultRegion(eu);
  map.getWildcard().flags = REGION_DENY_FLOOD;
  // This uses up an id and leaves no record, so the saved next id is 4 although only two regions
  // remain.
  map.putRegion("gone", 0);
  map.removeRegion(*map.findByName("gone"));
  ASSERT_TRUE(map.save(t.fs.get()));
  std::vector<uint8_t> bytes = t.read("/regions2");
  // A 10-byte header and two records of 168 bytes: 10 + 2 * 168 = 346. The check is fatal because
  // the lines below index into bytes.
  ASSERT_EQ(bytes.size(), 346u);
  // In the header the default region stands at 3, home at 5, the wildcard's flags at 7 and the
  // next id at 8. In a record the name starts at 4, the flags are at 35, and zeros fill the rest.
  EXPECT_EQ(bytes[3], eu->id);
  EXPECT_EQ(bytes[5], de->id);
  EXPECT_EQ(bytes[7], REGION_DENY_FLOOD);
  EXPECT_EQ(bytes[8], 4); // next id after europe, de and gone
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&bytes[10 + 4])), "europe");
  EXPECT_EQ(bytes[10 + 35], 0);
  EXPECT_EQ(bytes[10 + 168 + 35], REGION_DENY_FLOOD);
  for (size_t i = 10 + 36; i < 10 + 168; i++) ASSERT_EQ(bytes[i], 0) << i;

  TransportKeyStore k2;
  RegionMap back(k2);
  ASSERT_TRUE(back.load(t.fs.get()));
  EXPECT_EQ(back.getCount(), 2);
  EXPECT_EQ(back.getNextId(), 4);
  EXPECT_EQ(back.getHomeRegion()->id, de->id);
  EXPECT_EQ(back.getDefaultRegion()->id, eu->id);
  EXPECT_EQ(back.getWildcard().flags, REGION_DENY_FLOOD);
  EXPECT_STREQ(back.findById(de->id)->name, "#de");
  EXPECT_EQ(back.findById(de->id)->parent, eu->id);
  EXPECT_EQ(tree(back), tree(map));
}

// A file built byte by byte.
struct RegionFile {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(10, 0);
  RegionFile& nextId(uint16_t id) {
    bytes[8] = id & 0xFF;
    bytes[9] = id >> 8;
    return *this;
  }
  RegionFile& record(uint16_t id, uint16_t parent, const std::string& name, uint8_t flags) {
    std::vector<uint8_t> r(168, 0);
    r[0] = id & 0xFF;
    r[1] = id >> 8;
    r[2] = parent & 0xFF;
    r[3] = parent >> 8;
    // The name field is 31 bytes, 4 to 34. A name that fills it leaves no terminator; a longer one
    // is cut so that it cannot run into the flags.
    memcpy(&r[4], name.data(), std::min<size_t>(name.size(), 31));
    r[35] = flags;
    bytes.insert(bytes.end(), r.begin(), r.end());
    return *this;
  }
};

TEST_F(RegionMapTest, loadKeepsWholeRecordsOfADamagedFile) {
  TempFs t;
  RegionFile f;
  f.nextId(3).record(1, 0, "a", 0).record(2, 1, "b", 1);
  f.bytes.resize(f.bytes.size() + 100, 0x7E);
  t.write("/regions2", f.bytes);
  EXPECT_FALSE(map.load(t.fs.get()));
  EXPECT_EQ(map.getCount(), 2);

  // Unlike the missing file below, a file that is there but shorter than the 10-byte header
  // empties the table.
  t.write("/regions2", std::vector<uint8_t>(7, 0)); // a short header
  EXPECT_FALSE(map.load(t.fs.get()));
  EXPECT_EQ(map.getCount(), 0);

  map.putRegion("keep", 0);
  EXPECT_FALSE(map.load(t.fs.get(), "/missing"));
  EXPECT_EQ(map.getCount(), 1); // a missing file changes nothing
}

TEST_F(RegionMapTest, loadSkipsReservedIdsTerminatesNamesAndNeverWrapsNextId) {
  TempFs t;
  RegionFile f;
  // This next id is below the ids in the records, so load must raise it. The highest is 0xFFFF,
  // where one more would wrap to 0, the wildcard's id, so it stays at 0xFFFF.
  f.nextId(0)
      .record(0, 0, "zero", 0)
      .record(0xFFFF, 0, std::string(31, 'N'), 0) // 31 bytes, no terminator
      .record(7, 0xFFFF, "child", 0);
  t.write("/regions2", f.bytes);
  ASSERT_TRUE(map.load(t.fs.get()));
  EXPECT_EQ(map.getCount(), 2);
  EXPECT_EQ(map.findByName("zero"), nullptr);
  EXPECT_EQ(std::string(map.findById(0xFFFF)->name), std::string(30, 'N'));
  EXPECT_EQ(map.getNextId(), 0xFFFF);
  EXPECT_EQ(map.putRegion("new", 0), nullptr); // no id is left
  EXPECT_EQ(tree(map), "*^ F\n " + std::string(30, 'N') + " F\n  child F\n");
}

TEST_F(RegionMapTest, theEntryBoundCountsEverySkippedRecordToo) {
  // Records of the wildcard's id are skipped, yet they count: a file of nothing but those is not
  // read to its end, however long it is.
  TempFs t;
  RegionFile f;
  for (int i = 0; i < MAX_REGION_ENTRIES; i++) f.record(0, 0, "skipped", 0);
  f.record(9, 0, "late", 0);
  t.write("/regions2", f.bytes);
  // Stopping at the bound is not a failure: load returns true with the last record unread.
  EXPECT_TRUE(map.load(t.fs.get()));
  EXPECT_EQ(map.getCount(), 0);
  EXPECT_EQ(map.findByName("late"), nullptr);
}

TEST_F(RegionMapTest, exportOfDuplicateIdsFromAFileEnds) {
  TempFs t;
  RegionFile f;
  f.nextId(6);
  f.record(5, 0, "top", 0);
  // Each duplicate names its own id as parent, so by id it is a child of top, of itself and of the
  // other duplicates. An export that followed ids alone would not end.
  for (int i = 0; i < 20; i++) f.record(5, 5, "dup" + std::to_string(i), 0);
  t.write("/regions2", f.bytes);
  ASSERT_TRUE(map.load(t.fs.get()));
  std::string text = tree(map, 400);
  EXPECT_EQ(text.substr(0, 12), "*^ F\n top F\n");
  // The wildcard, top and 20 duplicates make 22 lines. One level below top they take 202
  // characters in all, well under 400, so the buffer's end would not hide a few repeats.
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 22);
}

TEST_F(RegionMapTest, bufStreamStaysTerminatedWithinItsBuffer) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  // The stream is told of 3 of the 4 bytes: two characters and a terminator fit, and buf[3] must
  // stay untouched. write returns what it stored, 2 of 6.
  BufStream s(buf, 3);
  EXPECT_EQ(s.write(reinterpret_cast<const uint8_t*>("abcdef"), 6), 2u);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(buf[3], 'x');
  EXPECT_EQ(s.length(), 2u);
  EXPECT_EQ(s.read(), -1);
  EXPECT_EQ(s.available(), 0);
}

} // namespace
