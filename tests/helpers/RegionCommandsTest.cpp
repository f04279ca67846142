// The region commands on the live table, "region def" chains, and the multi-line load.

#include <gtest/gtest.h>
#include <helpers/RegionLoader.h>

#include "CliFixture.h"

namespace {

// The def rows expect only what they define themselves: berlin from the first chain is absent from
// the second. In a chain a name becomes the child of the one before it, and a jump after '|'
// returns to a named region, so "europe de|europe fr" puts de and fr side by side under europe.
TEST(RegionCommands, repliesOnANewTable) {
  runTable({
      {0, "region", "*^ F\n"},
      {0, "regions", "*^ F\n"},
      {0, "region list allowed", "*"},
      {0, "region list denied", "-none-"},
      {0, "region list all", "Err - use 'allowed' or 'denied'"},
      {0, "region home", " home is *"},
      {0, "region default", " default scope is <null>"},
      {0, "region get *", " * F"},
      {0, "region get eu", "Err - unknown region"},
      {0, "region allowf eu", "Err - unknown region"},
      {0, "region remove *", "Err - not empty"},
      {0, "region remove eu", "Err - not found"},
      {0, "region put", "Err - ??"},
      {0, "region put a.b", "Err - unable to put"},
      {0, "region put eu nowhere", "Err - unknown parent"},
      {0, "region  put eu", "Err - ??"},
      {0, "region frob", "Err - ??"},
      {0, "region def", "Err - empty def"},
      {0, "region def   ", "Err - empty def"},
      {0, "region def a,", "Err - empty jump"},
      {0, "region def |x", "Err - empty name"},
      {0, "region def a|nowhere", "Err - unknown jump: nowhere"},
      {0, "region def a.b", "Err - put failed: a.b"},
      {0, "region def europe de berlin", "*^ F\n europe F\n  de F\n   berlin F\n"},
      {0, "region def europe de|europe fr", "*^ F\n europe F\n  de F\n  fr F\n"},
      {0, "region def europe|* asia", "*^ F\n europe F\n asia F\n"},
      {0, "region save", "OK"},
      {0, "region load", ""},
      {0, "region default <null>", " default scope is now <null>"},
  });
}

TEST(RegionCommands, editingTheTable) {
  CliRig rig;
  // The command allows floods on the region it makes, whereas RegionMap::putRegion alone starts a
  // new entry with REGION_DENY_FLOOD.
  EXPECT_EQ(rig.console("region put eu"), "OK - (flood allowed)");
  EXPECT_EQ(rig.console("region get eu"), " eu F");
  EXPECT_EQ(rig.console("region denyf eu"), "OK");
  EXPECT_EQ(rig.console("region get eu"), " eu ");
  EXPECT_EQ(rig.console("region allowf e"), "OK"); // by prefix
  EXPECT_EQ(rig.console("region put #de eu"), "OK - (flood allowed)");
  EXPECT_EQ(rig.console("region get de"), " #de (eu) F");
  EXPECT_EQ(rig.console("region remove eu"), "Err - not empty");
  // Removing needs the whole name: the prefix that allowf accepted above finds nothing here.
  EXPECT_EQ(rig.console("region remove e"), "Err - not found");
  EXPECT_EQ(rig.console("region put eu de"), "Err - unable to put"); // would make a loop
  EXPECT_EQ(rig.console("region home de"), " home is now #de");
  EXPECT_EQ(rig.console("region home"), " home is #de");
  // Tree and list both drop the '#' of "#de". The '^' has moved from the wildcard to de, the new
  // home.
  EXPECT_EQ(rig.console("region"), "* F\n eu F\n  de^ F\n");
  EXPECT_EQ(rig.console("region list allowed"), "*,eu,de");
  EXPECT_EQ(rig.console("region remove de"), "OK");
  EXPECT_EQ(rig.console("region home"), " home is *"); // the removed home reads as none
  EXPECT_EQ(rig.node.region_saves, 0);                 // nothing above writes the table

  // The clock is set first because the save stamps its time into discovery_mod_timestamp. That
  // field lives in the prefs, so they are saved along with the table.
  rig.rtc.now = 1750000000;
  EXPECT_EQ(rig.console("region save"), "OK");
  EXPECT_EQ(rig.prefs.discovery_mod_timestamp, 1750000000u);
  EXPECT_EQ(rig.node.prefs_saves, 1);
  rig.node.regions_save_ok = false;
  EXPECT_EQ(rig.console("region save"), "Err - save failed");
}

// Naming an unknown region as the default creates it at the top level with floods allowed, tells
// the node and saves the table at once, without a "region save".
TEST(RegionCommands, defaultScope) {
  CliRig rig;
  EXPECT_EQ(rig.console("region default asia"), " default scope is now asia");
  RegionEntry* asia = rig.regions.findByName("asia");
  ASSERT_NE(asia, nullptr);
  EXPECT_EQ(asia->flags & REGION_DENY_FLOOD, 0);
  EXPECT_EQ(asia->parent, 0);
  EXPECT_EQ(rig.node.default_region, asia);
  EXPECT_EQ(rig.node.region_saves, 1);
  EXPECT_EQ(rig.console("region default"), " default scope is asia");
  EXPECT_EQ(rig.console("region default <null>"), " default scope is now <null>");
  EXPECT_EQ(rig.node.default_region, nullptr);
  // The wildcard can be set and reaches the node as a region, yet the query after it reads <null>,
  // as with no default.
  EXPECT_EQ(rig.console("region default *"), " default scope is now *");
  EXPECT_EQ(rig.node.default_region, &rig.regions.getWildcard());
  EXPECT_EQ(rig.console("region default"), " default scope is <null>");

  // asia already holds one of the 32 places, so 31 more fill the table and zz cannot be created.
  for (int i = 0; i < 31; i++) rig.regions.putRegion(("r" + std::to_string(i)).c_str(), 0);
  EXPECT_EQ(rig.console("region default zz"), "Err - region table full");
}

TEST(RegionCommands, repliesAreCutToTheRoomGiven) {
  CliRig rig;
  for (int i = 0; i < 10; i++) rig.regions.putRegion((std::string(25, 'a' + i)).c_str(), 0)->flags = 0;
  EXPECT_EQ(rig.console("region").size(), 159u);
  EXPECT_EQ(rig.run(0, "region", 157).size(), 156u);
  // Names are left out whole, so only an upper bound is checked. Five names make 1 + 5 * 26 = 131
  // characters; a sixth would make 157, and 157 bytes hold 156 beside the terminator.
  std::string list = rig.run(0, "region list allowed", 157);
  EXPECT_LT(list.size(), 157u);
  EXPECT_EQ(list.substr(0, 4), "*,aa");
  // The error quotes the rejected name: 18 characters of text and 200 full stops are cut to 156.
  EXPECT_EQ(rig.run(0, "region def " + std::string(200, '.'), 157).size(), 156u);
}

// Lines are collected in staging, which shares the live table's key store, and the live table
// changes only when the load ends. The base class is built first, so keys and regions exist before
// the members that refer to them.
struct LoadRig : CliRig {
  RegionMap staging{keys};
  RegionLoader loader{regions, staging};
  std::string line(const std::string& text) {
    // handleLine takes a writable buffer, hence the copy. The reply starts unset and is read as a
    // string, so handleLine must terminate it even when it has nothing to say.
    std::string s = text;
    s.push_back(0);
    char reply[CommonCLI::REPLY_SIZE];
    loader.handleLine(&s[0], reply, sizeof(reply));
    return reply;
  }
};

TEST(RegionLoad, indentationBuildsTheTree) {
  LoadRig rig;
  rig.regions.setDefaultRegion(rig.regions.putRegion("old", 0));
  rig.loader.begin();
  EXPECT_TRUE(rig.loader.isActive());
  EXPECT_EQ(rig.line(" europe F"), "");
  EXPECT_EQ(rig.line("  de"), "");
  EXPECT_EQ(rig.line("ver"), "");           // indent 0: ignored, not a command
  EXPECT_EQ(rig.line("         deep"), ""); // indent above 7: ignored
  EXPECT_EQ(rig.line(" bad.name F"), "");   // the name stops at the full stop: "bad" allowing floods
  EXPECT_EQ(rig.regions.getCount(), 1);     // the live table is untouched until the end
  // A line of nothing but spaces ends the load and makes the new tree live: europe, de and bad.
  EXPECT_EQ(rig.line("   "), "OK - loaded 3 regions");
  EXPECT_FALSE(rig.loader.isActive());

  RegionEntry* eu = rig.regions.findByName("europe");
  RegionEntry* de = rig.regions.findByName("de");
  ASSERT_NE(eu, nullptr);
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(eu->flags, 0);
  EXPECT_EQ(de->flags, REGION_DENY_FLOOD);
  EXPECT_EQ(de->parent, eu->id);
  EXPECT_EQ(rig.regions.findByName("old"), nullptr);
  EXPECT_EQ(rig.regions.getDefaultRegion(), nullptr);
  EXPECT_EQ(rig.regions.getHomeRegion(), &rig.regions.getWildcard());
  EXPECT_GT(eu->id, 1); // new ids continue after the old table's
}

TEST(RegionLoad, theTreeExportLoadsBackKeepingIdsAndFlags) {
  LoadRig rig;
  rig.console("region def europe de berlin");
  rig.console("region denyf de");
  uint16_t de_id = rig.regions.findByName("de")->id;
  char text[400];
  rig.regions.exportTo(text, sizeof(text));
  rig.loader.begin();
  std::string all = text;
  size_t start = 0;
  // The export ends its lines with a newline, so splitting there loses nothing. The wildcard's
  // line has no indentation and adds no region: the count below is europe, de and berlin.
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    rig.line(all.substr(start, nl - start));
  }
  EXPECT_EQ(rig.line(""), "OK - loaded 3 regions");
  EXPECT_EQ(rig.regions.findByName("de")->id, de_id);
  EXPECT_EQ(rig.regions.findByName("de")->flags, REGION_DENY_FLOOD);
  char again[400];
  rig.regions.exportTo(again, sizeof(again));
  EXPECT_EQ(std::string(again), "*^ F\n europe F\n  de\n   berlin F\n");
}

// The transport code a region's key gives a fixed packet.
uint16_t codeOf(RegionMap& map, const RegionEntry& r) {
  mesh::Packet pkt;
  pkt.header = PKT_TEXT << PH_TYPE_SHIFT;
  pkt.payload_len = 3;
  memcpy(pkt.payload, "abc", 3);
  TransportKey key;
  // EXPECT, not ASSERT: a fatal assertion returns no value and does not compile in a function that
  // must return one.
  EXPECT_EQ(map.getTransportKeysFor(r, &key, 1), 1);
  return key.calcTransportCode(&pkt);
}

TEST(RegionLoad, aLongNameKeepsItsTransportCodeAcrossARestartAndAnotherIsARegionOfItsOwn) {
  // A stored name keeps 30 characters, a '#' included, so these 35 letters are cut at different
  // places: 30 letters for the plain spelling, '#' and 29 for the other.
  const std::string letters(35, 'L');
  struct Row {
    std::string stored, loaded;
    bool same; // the loaded line names the stored region (storing cuts both to one name)
  } rows[] = {
      {"#" + letters, letters.substr(0, 29), true}, // kept as '#' and 29 letters, loaded without '#'
      {"#" + letters, "#" + letters, true},
      {letters, letters + "MORE", true}, // kept as 30 letters, loaded longer
      {"#" + letters, letters, false},   // 30 letters: another name, kept whole
      {letters, "#" + letters, false},   // '#' and 29 letters: another name
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored + " / " + row.loaded);
    LoadRig rig;
    TempFs t;
    RegionEntry* r = rig.regions.putRegion(row.stored.c_str(), 0);
    ASSERT_NE(r, nullptr);
    const uint16_t id = r->id;
    const uint16_t before = codeOf(rig.regions, *r);
    // A separate table and key store give the code of the loaded name alone, untouched by the
    // region stored before.
    TransportKeyStore own_keys;
    RegionMap own(own_keys);
    const uint16_t loaded_alone = codeOf(own, *own.putRegion(row.loaded.c_str(), 0));

    rig.loader.begin();
    rig.line(" " + row.loaded + " F");
    EXPECT_EQ(rig.line(""), "OK - loaded 1 regions");
    r = rig.regions.findByName(row.loaded.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id == id, row.same);
    const uint16_t now = codeOf(rig.regions, *r);
    EXPECT_EQ(now, row.same ? before : loaded_alone);
    EXPECT_EQ(now, loaded_alone) << "the code the loaded name gives anywhere";
    ASSERT_TRUE(rig.regions.save(t.fs.get()));

    // Only the file carries over to this table, as at a restart. The id is in the file, so it
    // finds the region again.
    TransportKeyStore keys_after_restart;
    RegionMap after_restart(keys_after_restart);
    ASSERT_TRUE(after_restart.load(t.fs.get()));
    r = after_restart.findById(rig.regions.findByName(row.loaded.c_str())->id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(codeOf(after_restart, *r), now);
  }
}

} // namespace
