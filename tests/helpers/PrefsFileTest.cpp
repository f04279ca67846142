// "/prefs.json" on disk: loaded at start, migrated once from the legacy binary record, written only
// when something changes, and readable by its owner only.

#include <BuildInfo.h>
#include <gtest/gtest.h>
#include <helpers/ClientACL.h>
#include <helpers/CommonCLI.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "CliFixture.h"

namespace {

// A legacy record with the given bytes patched in.
std::vector<uint8_t> legacyRecord(size_t len = CommonCLI::LEGACY_PREFS_SIZE) {
  std::vector<uint8_t> r(CommonCLI::LEGACY_PREFS_SIZE, 0);
  auto put = [&](size_t off, const void* v, size_t n) { memcpy(&r[off], v, n); };
  float af = 2.0f, freq = 915.0f, rxd = 50.0f, txd = 0.7f, dtxd = 0.3f, bw = 5.0f, adc = 3.5f;
  double lat = 48.5, lon = 11.25;
  int8_t tx = 40;
  uint16_t bridge_delay = 20000;
  uint32_t baud = 300, ts = 1700000000u;
  put(0, &af, 4);
  memset(&r[4], 'N', 32); // a name without terminator
  put(40, &lat, 8);
  put(48, &lon, 8);
  put(56, "legacypw", 8);
  put(72, &freq, 4);
  put(76, &tx, 1);
  r[77] = 0; // repeat
  r[78] = 3; // advert interval
  put(80, &rxd, 4);
  put(84, &txd, 4);
  put(88, "legguest", 8);
  put(104, &dtxd, 4);
  r[112] = 3; // sf
  r[113] = 9; // cr
  r[115] = 5; // multi acks
  put(116, &bw, 4);
  r[121] = 9; // path hash mode
  r[124] = 33;
  r[125] = 20;
  put(128, &bridge_delay, 2);
  put(131, &baud, 4);
  r[135] = 99;
  r[161] = 7;
  put(162, &ts, 4);
  put(166, &adc, 4);
  put(170, "owner text", 10);
  r[290] = 4;
  r[291] = 12;
  r[292] = 6;
  r[294] = 2;
  r.resize(len);
  return r;
}

TEST(PrefsFile, nothingIsWrittenUntilTheFirstChange) {
  PrefsNode n;
  n.cli.loadPrefs(n.tfs.fs.get());
  EXPECT_FALSE(n.tfs.exists("/prefs.json"));
  EXPECT_EQ(n.command("set name Hut"), "OK");
  ASSERT_TRUE(n.tfs.exists("/prefs.json"));
  EXPECT_NE(n.tfs.readText("/prefs.json").find("name:\"Hut\",pass:"), std::string::npos);
  // The default advert interval of 2 minutes is stored as off.
  EXPECT_NE(n.tfs.readText("/prefs.json").find("adv_int:0,"), std::string::npos);
  EXPECT_EQ(n.tfs.permissions("/prefs.json"), 0600u);
}

TEST(PrefsFile, anUnchangedNodeWritesTheDefaultDocumentByteForByte) {
  PrefsNode n;
  EXPECT_EQ(n.command("powersaving off"), "off"); // saves without changing anything
  EXPECT_EQ(n.tfs.readText("/prefs.json"), defaultPrefsDocument());
}

TEST(PrefsFile, theRoomSettingsLiveInTheirOwnFileWrittenOnlyWhenOneChanges) {
  PrefsNode n;
  EXPECT_EQ(n.command("powersaving off"), "off");
  EXPECT_FALSE(n.tfs.exists("/room_prefs.json")); // a node that never uses them writes nothing new
  const std::string prefs = n.tfs.readText("/prefs.json");
  int prefs_saves = n.prefs_saves;

  EXPECT_EQ(n.command("set posts.persist on"), "OK");
  EXPECT_EQ(n.command("set posts.maxage 48"), "OK");
  EXPECT_EQ(n.command("set posts.rate 3"), "OK");
  EXPECT_EQ(n.command("set push.pace ack"), "OK");
  EXPECT_EQ(n.command("set push.pace fast"), "Error, must be: ack or timer");
  EXPECT_EQ(n.command("set posts.maxage 9000"), "Error: age range is 0 (never) or 1-8760 hours");
  EXPECT_EQ(n.command("set posts.maxage -1"), "Error: age range is 0 (never) or 1-8760 hours");
  EXPECT_EQ(n.command("set posts.rate -1"), "Error: rate range is 0 (no limit) or 1-1000 posts");
  EXPECT_EQ(n.command("get posts.rate"), "> 3");
  EXPECT_EQ(n.prefs_saves, prefs_saves);
  EXPECT_EQ(n.room_prefs_saves, 4);
  EXPECT_EQ(n.tfs.readText("/prefs.json"), prefs);
  EXPECT_EQ(n.tfs.readText("/room_prefs.json"), "{posts_persist:1,posts_maxage:48,posts_rate:3,push_pace:1}");
  EXPECT_EQ(n.tfs.permissions("/room_prefs.json"), 0600u);

  // The next start reads both files; "/prefs.json" alone gives the defaults back.
  PrefsNode again;
  again.tfs.write("/prefs.json", prefs);
  again.tfs.write("/room_prefs.json", n.tfs.readText("/room_prefs.json"));
  again.cli.loadPrefs(again.tfs.fs.get());
  EXPECT_EQ(again.command("get push.pace"), "> ack");
  EXPECT_EQ(again.command("get posts.maxage"), "> 48");
  PrefsNode plain;
  plain.tfs.write("/prefs.json", prefs);
  plain.cli.loadPrefs(plain.tfs.fs.get());
  EXPECT_EQ(plain.command("get push.pace"), "> timer");
  EXPECT_EQ(plain.command("get posts.persist"), "> off");
}

TEST(PrefsFile, aChangeThatCannotReplaceTheFileIsAnsweredWithAnError) {
  PrefsNode n;
  ASSERT_TRUE(n.tfs.fs->mkdir("/prefs.json")); // nothing can be renamed over a directory
  EXPECT_EQ(n.command("set name Hut"), "Err - save failed: /prefs.json");
  EXPECT_EQ(n.command("password new one"), "Err - save failed: /prefs.json");
  EXPECT_EQ(n.command("set posts.rate 2"), "OK"); // its own file is written as usual
  ASSERT_EQ(rmdir(n.tfs.hostPath("/prefs.json").c_str()), 0);
  EXPECT_EQ(n.command("set name Hut"), "OK");
  EXPECT_NE(n.tfs.readText("/prefs.json").find("pass:\"new one\""), std::string::npos);
}

TEST(PrefsFile, aSavedFileIsLoadedAtTheNextStart) {
  PrefsNode first;
  EXPECT_EQ(first.command("set radio 869.525,250,11,5"), "OK - reboot to apply");
  EXPECT_EQ(first.command("set owner.info a|b"), "OK");

  PrefsNode second;
  second.tfs.write("/prefs.json", first.tfs.readText("/prefs.json"));
  second.cli.loadPrefs(second.tfs.fs.get());
  EXPECT_EQ(second.prefs.sf, 11);
  EXPECT_FLOAT_EQ(second.prefs.bw, 250.0f);
  EXPECT_STREQ(second.prefs.owner_info, "a\nb");
}

TEST(PrefsFile, aDamagedFileKeepsTheValuesBeforeTheFaultAndIsSetAside) {
  PrefsNode n;
  n.tfs.write("/prefs.json", "{name:\"Mill\",pass:\"mine\",radio:{sf:99,cr:3,bw:!");
  EXPECT_EQ(n.cli.loadPrefs(n.tfs.fs.get()).prefs, CommonCLI::FileState::SET_ASIDE);
  EXPECT_STREQ(n.prefs.node_name, "Mill");
  EXPECT_STREQ(n.prefs.password, "mine"); // the operator's own, read before the fault
  EXPECT_EQ(n.prefs.sf, 12);              // brought into range
  EXPECT_EQ(n.prefs.cr, 5);
  EXPECT_FLOAT_EQ(n.prefs.bw, 62.5f);
  // Kept as it was for a look, and replaced by what the node now holds.
  EXPECT_EQ(n.tfs.readText("/prefs.json.bad"), "{name:\"Mill\",pass:\"mine\",radio:{sf:99,cr:3,bw:!");
  EXPECT_NE(n.tfs.readText("/prefs.json").find("{name:\"Mill\",pass:\"mine\","), std::string::npos);
}

// However "/prefs.json" is damaged, it is set aside and the node never falls back to the published
// admin password, at this start or any later one: admin logins wait for a password to be set.
TEST(PrefsFile, aDamagedFileNeverBringsBackThePublishedAdminPassword) {
  struct Case {
    const char* what;
    std::function<void(TempFs&)> make;
  } cases[] = {
      {"random bytes", [](TempFs& t) { t.write("/prefs.json", std::string("\x9c\x01zz\xff{{", 7)); }},
      {"NUL bytes", [](TempFs& t) { t.write("/prefs.json", std::string(40, '\0')); }},
      {"an empty file", [](TempFs& t) { t.write("/prefs.json", std::string()); }},
      {"only spaces", [](TempFs& t) { t.write("/prefs.json", std::string(" \n\t ")); }},
      {"a huge file",
       [](TempFs& t) {
         t.write("/prefs.json", "{name:\"Big\"" + std::string(CommonCLI::MAX_PREFS_FILE_SIZE, ' ') + "}");
       }},
      {"a directory", [](TempFs& t) { t.fs->mkdir("/prefs.json"); }},
      {"a FIFO", [](TempFs& t) { mkfifo(t.hostPath("/prefs.json").c_str(), 0600); }},
      {"a link to /dev/zero", [](TempFs& t) { symlink("/dev/zero", t.hostPath("/prefs.json").c_str()); }},
      {"a link to nowhere",
       [](TempFs& t) { symlink(t.hostPath("/gone").c_str(), t.hostPath("/prefs.json").c_str()); }},
  };
  for (const Case& c : cases) {
    PrefsNode n;
    c.make(n.tfs);
    CommonCLI::PrefsLoad load = n.cli.loadPrefs(n.tfs.fs.get());
    EXPECT_EQ(load.prefs, CommonCLI::FileState::SET_ASIDE) << c.what;
    EXPECT_TRUE(load.admin_password_dropped) << c.what;
    EXPECT_STREQ(n.prefs.password, "") << c.what;
    EXPECT_STREQ(n.prefs.node_name, "Room") << c.what; // nothing of it read
    EXPECT_STREQ(n.prefs.guest_password, VARNHOLT_DEFAULT_GUEST_PASSWORD) << c.what;
    struct stat st;
    EXPECT_EQ(lstat(n.tfs.hostPath("/prefs.json.bad").c_str(), &st), 0) << c.what;

    PrefsNode later; // the next start reads the file written in its place
    later.tfs.write("/prefs.json", n.tfs.readText("/prefs.json"));
    EXPECT_EQ(later.cli.loadPrefs(later.tfs.fs.get()).prefs, CommonCLI::FileState::LOADED) << c.what;
    EXPECT_STREQ(later.prefs.password, "") << c.what;
  }
}

TEST(PrefsFile, aDamagedRoomSettingsFileIsSetAsideAndTheRoomSettingsAreTheDefaults) {
  PrefsNode n;
  n.tfs.write("/prefs.json", defaultPrefsDocument());
  n.tfs.write("/room_prefs.json", "{posts_maxage:48,posts_persist:!}");
  CommonCLI::PrefsLoad load = n.cli.loadPrefs(n.tfs.fs.get());
  EXPECT_EQ(load.prefs, CommonCLI::FileState::LOADED);
  EXPECT_EQ(load.room, CommonCLI::FileState::SET_ASIDE);
  EXPECT_FALSE(load.admin_password_dropped);
  EXPECT_STREQ(n.prefs.password, VARNHOLT_DEFAULT_ADMIN_PASSWORD); // "/prefs.json" loaded whole
  EXPECT_EQ(n.prefs.posts_maxage, 48);
  EXPECT_EQ(n.prefs.posts_persist, 0);
  EXPECT_EQ(n.tfs.readText("/room_prefs.json.bad"), "{posts_maxage:48,posts_persist:!}");
  EXPECT_FALSE(n.tfs.exists("/room_prefs.json")); // written again once a room setting is set
}

TEST(PrefsFile, valuesLoadAsWrittenAndOnlyWhatWouldBreakTheNodeIsMended) {
  struct Case {
    const char* file;
    const char* get;
    const char* shown;
  } cases[] = {
      // As written, though a set command would refuse them.
      {"{radio:{af:150}}", "get af", "> 150.0"},
      {"{radio:{af:-5}}", "get af", "> -5.0"},
      {"{adv_int:200}", "get advert.interval", "> 400"},
      {"{f_adv_int:200}", "get flood.advert.interval", "> 200"},
      {"{f_adv_int:1}", "get flood.advert.interval", "> 1"},
      {"{radio:{rxdelay:50}}", "get rxdelay", "> 50.0"},
      {"{radio:{f_txdelay:7,d_txdelay:-1}}", "get txdelay", "> 7.0"},
      {"{radio:{f_txdelay:7,d_txdelay:-1}}", "get direct.txdelay", "> -1.0"},
      {"{repeat:{f_max:200}}", "get flood.max", "> 200"},
      // What the radio cannot take, the ack count's field cannot hold, or no mode means.
      {"{radio:{sf:99,cr:3}}", "get radio", "> 869.6179809,62.5,12,5"},
      {"{radio:{bw:1000}}", "get radio", "> 869.6179809,500,8,5"},
      {"{radio:{hash_mode:7}}", "get path.hash.mode", "> 2"},
      {"{radio:{multi_ack:40}}", "get multi.acks", "> 15"},
      // A value that is not a number: the default.
      {"{radio:{bw:nan}}", "get radio", "> 869.6179809,62.5,8,5"},
      {"{radio:{freq:inf}}", "get freq", "> 869.6179809"},
      {"{radio:{f_txdelay:nan}}", "get txdelay", "> 0.5"},
      {"{radio:{d_txdelay:inf}}", "get direct.txdelay", "> 0.1999999"},
      {"{radio:{af:-inf}}", "get af", "> 1.0"},
      {"{lat:nan}", "get lat", "> 0.0"},
  };
  for (const Case& c : cases) {
    PrefsNode n;
    n.tfs.write("/prefs.json", c.file);
    n.cli.loadPrefs(n.tfs.fs.get());
    EXPECT_EQ(n.command(c.get), c.shown) << c.file;
  }
}

TEST(PrefsFile, everyValueTheSettingsAcceptSurvivesASaveAndARestartByteForByte) {
  // Each case reaches the node either as a stored file or as a command; the file it saves must load
  // into a node that saves the very same bytes and shows the same settings.
  struct Case {
    const char* file;    // written before the start, or null
    const char* command; // run after the start, or null
    // Shown the same before the restart as after. Not so where the value in memory is beyond what
    // the file holds: freq takes any frequency, and 1e20 is saved as the largest the text holds.
    bool same_gets;
  } cases[] = {
      {"{radio:{bw:1e20}}", nullptr, true},
      {"{radio:{bw:1e-20,freq:-1e20}}", nullptr, false},
      {"{radio:{freq:1e20,af:1e30}}", nullptr, false},
      {"{radio:{af:-5,rxdelay:1e20,f_txdelay:-1e20,d_txdelay:nan}}", nullptr, true},
      {"{radio:{af:inf,bw:nan,freq:nan}}", nullptr, false},
      {"{radio:{af:1e-30,rxdelay:-0.00001},lat:-1e-9}", nullptr, true},
      {"{lat:1e300,lon:-1e300,power:{adc_mult:1e20}}", nullptr, true},
      {nullptr, "set af 99", true},
      {nullptr, "set af 0.1234", true},
      {nullptr, "set dutycycle 1", true},
      {nullptr, "set freq 1e20", false},
      {nullptr, "set lat 1e20", true},
      {nullptr, "set lon -123.456789", true},
      {nullptr, "set radio 2500,500,12,8", true},
      {nullptr, "set radio 150,7,5,5", true},
      {nullptr, "set adc.multiplier 1e20", true},
  };
  // get af and get lat show a value below the file's precision, such as 1e-30, as "0" before the
  // restart and "0.0" after: left out.
  const char* shown[] = {"get radio", "get freq", "get dutycycle"};
  for (const Case& c : cases) {
    const std::string what = c.file ? c.file : c.command;
    PrefsNode first;
    if (c.file) first.tfs.write("/prefs.json", c.file);
    first.cli.loadPrefs(first.tfs.fs.get());
    if (c.command) first.command(c.command);
    first.command("powersaving off"); // saves
    const std::string saved = first.tfs.readText("/prefs.json");
    for (const char* bad : {"ovf", "nan", "inf"}) EXPECT_EQ(saved.find(bad), std::string::npos) << what;

    PrefsNode second;
    second.tfs.write("/prefs.json", saved);
    second.cli.loadPrefs(second.tfs.fs.get());
    second.command("powersaving off");
    EXPECT_EQ(second.tfs.readText("/prefs.json"), saved) << what;
    if (!c.same_gets) continue;
    for (const char* get : shown) EXPECT_EQ(second.command(get), first.command(get)) << what << ": " << get;
  }
}

TEST(PrefsFile, legacyRecordIsMigratedOnceWithItsLimits) {
  PrefsNode n;
  n.tfs.write("/com_prefs", legacyRecord());
  n.cli.loadPrefs(n.tfs.fs.get());
  const NodePrefs& p = n.prefs;
  EXPECT_EQ(std::string(p.node_name), std::string(31, 'N'));
  EXPECT_STREQ(p.password, "legacypw");
  EXPECT_STREQ(p.guest_password, "legguest");
  EXPECT_STREQ(p.owner_info, "owner text");
  EXPECT_FLOAT_EQ(p.airtime_factor, 2.0f);
  EXPECT_DOUBLE_EQ(p.node_lat, 48.5);
  EXPECT_DOUBLE_EQ(p.node_lon, 11.25);
  EXPECT_FLOAT_EQ(p.freq, 915.0f);
  EXPECT_EQ(p.sf, 5);
  EXPECT_EQ(p.cr, 8);
  EXPECT_EQ(p.tx_power_dbm, 22); // the record's limit is 30; the chip takes at most 22
  EXPECT_FLOAT_EQ(p.rx_delay_base, 20.0f);
  EXPECT_FLOAT_EQ(p.tx_delay_factor, 0.7f);
  EXPECT_FLOAT_EQ(p.direct_tx_delay_factor, 0.3f);
  EXPECT_FLOAT_EQ(p.bw, 7.8f);
  EXPECT_FLOAT_EQ(p.adc_multiplier, 3.5f);
  EXPECT_EQ(p.multi_acks, 1);
  EXPECT_EQ(p.path_hash_mode, 2);
  EXPECT_EQ(p.disable_fwd, 0);
  EXPECT_EQ(p.advert_interval, 3); // the migration writes without the interval rule
  EXPECT_EQ(p.flood_max, 33);
  EXPECT_EQ(p.flood_advert_interval, 20);
  EXPECT_EQ(p.bridge_delay, 10000);
  EXPECT_EQ(p.bridge_baud, 9600u);
  EXPECT_EQ(p.bridge_channel, 14);
  EXPECT_EQ(p.advert_loc_policy, 2);
  EXPECT_EQ(p.discovery_mod_timestamp, 1700000000u);
  EXPECT_EQ(p.rx_boosted_gain, 1);
  EXPECT_EQ(p.flood_max_unscoped, 12);
  EXPECT_EQ(p.flood_max_advert, 6);
  EXPECT_EQ(p.radio_fem_rxgain, 0);
  EXPECT_EQ(p.cad_enabled, 1);

  ASSERT_TRUE(n.tfs.exists("/prefs.json"));
  std::string doc = n.tfs.readText("/prefs.json");
  EXPECT_NE(doc.find("sf:5,cr:8,"), std::string::npos);
  EXPECT_NE(doc.find("tx:22,"), std::string::npos);
  EXPECT_NE(doc.find("adv_int:3,"), std::string::npos);
  EXPECT_TRUE(n.tfs.exists("/com_prefs"));

  // From now on the legacy record is never read again.
  PrefsNode later;
  later.tfs.write("/prefs.json", doc);
  std::vector<uint8_t> other = legacyRecord();
  other[112] = 11;
  later.tfs.write("/com_prefs", other);
  later.cli.loadPrefs(later.tfs.fs.get());
  EXPECT_EQ(later.prefs.sf, 5);
}

TEST(PrefsFile, legacyAirtimeFactorIsAtMostNineAndFinite) {
  const std::pair<float, float> stored_loaded[] = {{12.0f, 9.0f}, {-3.0f, 0.0f}, {std::nanf(""), 1.0f}};
  for (const auto& [stored, loaded] : stored_loaded) {
    SCOPED_TRACE(stored);
    PrefsNode n;
    std::vector<uint8_t> record = legacyRecord();
    memcpy(&record[0], &stored, 4);
    n.tfs.write("/com_prefs", record);
    n.cli.loadPrefs(n.tfs.fs.get());
    EXPECT_FLOAT_EQ(n.prefs.airtime_factor, loaded);
  }
}

TEST(PrefsFile, legacyValuesThatAreNotNumbersTakeTheDefault) {
  struct Case {
    size_t offset;
    float value;
    float NodePrefs::*field;
    float expected;
  } cases[] = {
      {116, std::nanf(""), &NodePrefs::bw, 62.5f}, // not the low end of the limit, 7.8
      {72, INFINITY, &NodePrefs::freq, 869.618f},
      {84, -INFINITY, &NodePrefs::tx_delay_factor, 0.5f},
      {104, std::nanf(""), &NodePrefs::direct_tx_delay_factor, 0.2f},
      {80, INFINITY, &NodePrefs::rx_delay_base, 0.0f},
  };
  for (const Case& c : cases) {
    PrefsNode n;
    std::vector<uint8_t> record = legacyRecord();
    memcpy(&record[c.offset], &c.value, 4);
    n.tfs.write("/com_prefs", record);
    n.cli.loadPrefs(n.tfs.fs.get());
    EXPECT_FLOAT_EQ(n.prefs.*c.field, c.expected) << "offset " << c.offset;
  }
}

TEST(PrefsFile, shortLegacyRecordFillsOnlyTheFieldsItReaches) {
  PrefsNode n;
  n.tfs.write("/com_prefs", legacyRecord(110));
  n.cli.loadPrefs(n.tfs.fs.get());
  EXPECT_STREQ(n.prefs.guest_password, "legguest");      // bytes 88-103
  EXPECT_FLOAT_EQ(n.prefs.direct_tx_delay_factor, 0.3f); // bytes 104-107
  EXPECT_EQ(n.prefs.sf, 8);                              // byte 112 is missing: the default stays
  EXPECT_EQ(n.prefs.flood_max_advert, 8);
  EXPECT_STREQ(n.prefs.owner_info, "");
}

} // namespace
