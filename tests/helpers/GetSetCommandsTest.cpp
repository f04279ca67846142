// The get and set commands: each key's reply, its range checks, what it changes and saves.

#include <BuildInfo.h>
#include <Utils.h>
#include <gtest/gtest.h>

#include "CliFixture.h"

namespace {

// The timestamp decides who is asking: 0 is the local console, and this non-zero value marks a
// command from a remote administrator. Some keys, such as freq and prv.key, answer a remote caller
// as if they did not exist.
constexpr uint32_t R = CliRig::REMOTE_TS;

// Each row gives the sender's timestamp, the command and the full reply. Bounds are tried from
// both sides, and nan and inf get rows of their own because a check written as two comparisons
// lets nan through. The upper limit of af, 4294967040, is the largest float below 2 to the power
// 32. Words are matched by their beginning, so "moderately" is taken as moderate, while repeat
// treats an unknown word as on.
TEST(SetCommand, repliesOfEveryKey) {
  // The flood limits are checked after the number is cut to 8 bits: 300 becomes 44 and is
  // accepted, -1 becomes 255 and is refused. For tx the whole number is checked first, so 266 is
  // refused although its low byte would be a valid 10. Text that is no number reads as 0, which is
  // why "rxdelay junk" is accepted. A duty cycle of 33.96 shows as 34.0 since the reply has one
  // decimal.
  runTable({
      {0, "set dutycycle 50", "OK - 50.0%"},
      {0, "set dutycycle 33", "OK - 33.0%"},
      {0, "set dutycycle 33.96", "OK - 34.0%"},
      {0, "set dutycycle 1", "OK - 1.0%"},
      {0, "set dutycycle 100", "OK - 100.0%"},
      {0, "set dutycycle 0.5", "ERROR: dutycycle must be 1-100"},
      {0, "set dutycycle nan", "ERROR: dutycycle must be 1-100"},
      {0, "set dutycycle 101", "ERROR: dutycycle must be 1-100"},
      {0, "set af 2.5", "OK"},
      {0, "set af 99", "OK"},
      {0, "set af 99.01", "OK"},
      {0, "set af 150", "OK"},
      {0, "set af 33574168360", "Error, must be 0-4294967040"},
      {0, "set af -1", "Error, must be 0-4294967040"},
      {0, "set af -0.001", "Error, must be 0-4294967040"},
      {0, "set af inf", "Error, must be 0-4294967040"},
      {0, "set af nan", "Error, must be 0-4294967040"},
      {0, "set int.thresh 14", "OK"},
      {0, "set cad on", "OK"},
      {0, "set agc.reset.interval 10", "OK - interval rounded to 8"},
      {0, "set multi.acks 2", "OK"},
      {0, "set multi.acks 15", "OK"},
      {0, "set multi.acks 16", "Error, must be 0-15"},
      {0, "set multi.acks 40", "Error, must be 0-15"},
      {0, "set multi.acks -1", "Error, must be 0-15"},
      {0, "set allow.read.only on", "OK"},
      {0, "set flood.advert.interval 0", "OK"},
      {0, "set flood.advert.interval 2", "Error: interval range is 3-168 hours"},
      {0, "set flood.advert.interval 3", "OK"},
      {0, "set flood.advert.interval 168", "OK"},
      {0, "set flood.advert.interval 169", "Error: interval range is 3-168 hours"},
      {0, "set advert.interval 0", "OK"},
      {0, "set advert.interval 59", "Error: interval range is 60-240 minutes"},
      {0, "set advert.interval 241", "Error: interval range is 60-240 minutes"},
      {0, "set advert.interval 61", "OK"},
      {0, "set guest.password abcdefghijklmnopq", "OK"},
      {0, "set prv.key 00", "Error, bad key"},
      {0, "set prv.key " + std::string(128, 'g'), "Error, bad key"},
      {0, "set prv.key " + std::string(128, '0'), "Error, bad key"},
      {0, "set name Hut 7", "OK"},
      {0, "set name a,b", "Error, bad chars"},
      {0, "set name x?", "Error, bad chars"},
      {0, "set repeat off", "OK - repeat is now OFF"},
      {0, "set repeat on", "OK - repeat is now ON"},
      {0, "set repeat whatever", "OK - repeat is now ON"},
      {0, "set radio.rxgain on", "OK"},
      {0, "set radio.fem.rxgain on", "Error: unsupported"},
      {0, "set radio.fem.txgain off", "Error: unsupported"},
      {0, "set radio 869.525,250,11,5", "OK - reboot to apply"},
      {0, "set radio 869.525,250,13,5", "Error, invalid radio params"},
      {0, "set radio 869.525,250,11", "Error, invalid radio params"},
      {0, "set radio 100,250,11,5", "Error, invalid radio params"},
      {0, "set lat 51.5", "OK"},
      {0, "set lon -0.25", "OK"},
      {0, "set rxdelay 20", "OK"},
      {0, "set rxdelay 20.5", "Error, must be 0-20"},
      {0, "set rxdelay junk", "OK"},
      {0, "set txdelay 2", "OK"},
      {0, "set txdelay -0.1", "Error, must be 0-2"},
      {0, "set flood.max 64", "OK"},
      {0, "set flood.max 65", "Error, max 64"},
      {0, "set flood.max 300", "OK"},
      {0, "set flood.max -1", "Error, max 64"},
      {0, "set flood.max.unscoped 65", "Error, max 64"},
      {0, "set flood.max.advert 3", "OK"},
      {0, "set direct.txdelay 2.5", "Error, must be 0-2"},
      {0, "set direct.txdelay 1", "OK"},
      {0, "set owner.info a|b", "OK"},
      {0, "set path.hash.mode 2", "OK"},
      {0, "set path.hash.mode 3", "Error, must be 0,1, or 2"},
      {0, "set loop.detect moderately", "OK"},
      {0, "set loop.detect loud", "Error, must be: off, minimal, moderate, or strict"},
      {0, "set tx 17", "OK"},
      {0, "set tx 22", "OK"},
      {0, "set tx -9", "OK"},
      {0, "set tx 23", "Error, must be -9 to 22"},
      {0, "set tx -10", "Error, must be -9 to 22"},
      {0, "set tx 1000", "Error, must be -9 to 22"}, // not its low 8 bits, -24
      {0, "set tx 266", "Error, must be -9 to 22"},  // nor 10
      {R, "set tx 1000", "Error, must be -9 to 22"},
      {0, "set freq 915", "OK - reboot to apply"},
      {0, "set freq 150", "OK - reboot to apply"},
      {0, "set freq 2500", "OK - reboot to apply"},
      {0, "set freq 149.9", "Error, must be 150-2500"},
      {0, "set freq 1e30", "Error, must be 150-2500"},
      {0, "set freq nan", "Error, must be 150-2500"},
      {R, "set freq 915", "unknown config: freq 915"},
      {0, "set adc.multiplier 2", "Error: unsupported"},
      {0, "set nothing 1", "unknown config: nothing 1"},
      {R, "set tx 5", "OK"},
  });
}

// Several replies are derived from the stored value. A duty cycle of 50 is 100 / (1 + 1) for an
// airtime factor of 1. The digits of 869.6179809 and 0.1999999 come from the nearest floats to
// 869.618 and 0.2.
TEST(GetCommand, repliesWithTheDefaults) {
  // Matching differs by key: radio also answers to "radio.x", while tx accepts a further word
  // after a space but not "txx". The longer flood.max keys must be told apart from flood.max,
  // which is a prefix of both. The guest password is taken from the build's macro so that a build
  // with another default still passes.
  runTable({
      {0, "get dutycycle", "> 50.0%"},
      {0, "get af", "> 1.0"},
      {0, "get int.thresh", "> 0"},
      {0, "get cad", "> off"},
      {0, "get agc.reset.interval", "> 0"},
      {0, "get multi.acks", "> 0"},
      {0, "get allow.read.only", "> off"},
      {0, "get flood.advert.interval", "> 47"},
      {0, "get advert.interval", "> 2"},
      {0, "get guest.password", std::string("> ") + VARNHOLT_DEFAULT_GUEST_PASSWORD},
      {R, "get prv.key", "??: prv.key"},
      {0, "get name", "> Room"},
      {0, "get repeat", "> off"},
      {0, "get lat", "> 0.0"},
      {0, "get lon", "> 0.0"},
      {0, "get radio.rxgain", "> on"},
      {0, "get radio.fem.rxgain", "Error: unsupported"},
      {0, "get radio.fem.txgain", "Error: unsupported"},
      {0, "get radio", "> 869.6179809,62.5,8,5"},
      {0, "get radio.x", "> 869.6179809,62.5,8,5"},
      {0, "get rxdelay", "> 0.0"},
      {0, "get txdelay", "> 0.5"},
      {0, "get flood.max.advert", "> 8"},
      {0, "get flood.max.unscoped", "> 64"},
      {0, "get flood.max", "> 64"},
      {0, "get direct.txdelay", "> 0.1999999"},
      {0, "get owner.info", "> "},
      {0, "get path.hash.mode", "> 0"},
      {0, "get loop.detect", "> off"},
      {0, "get tx", "> 22"},
      {0, "get tx now", "> 22"},
      {0, "get txx", "??: txx"},
      {0, "get freq", "> 869.6179809"},
      {0, "get public.key", "> " + std::string(64, '0')},
      {0, "get role", "> room_server"},
      {0, "get bridge.type", "> none"},
      {0, "get bootloader.ver", "Error: unsupported"},
      {0, "get adc.multiplier", "Error: unsupported"},
      {0, "get pwrmgt.support", "> unsupported"},
      {0, "get pwrmgt.source", "ERROR: Power management not supported"},
      {0, "get pwrmgt.bootreason", "> Reset: Not available; Shutdown: Not available"},
      {0, "get pwrmgt.bootmv", "ERROR: Power management not supported"},
      {0, "get extra.sf", "No extra SF configured"},
      {0, "get acl", "??: acl"},
  });
}

// One rig runs through the whole test, so earlier settings remain in force and the number of saves
// adds up to the total checked further down.
TEST(GetSet, changesAreStoredSavedAndReadBack) {
  CliRig rig;
  // Sends the set command, reports a reply that begins with "Er", and returns what the matching
  // get says. The two names may differ, which lets one key be written and a related one be read.
  auto set_then_get = [&](const std::string& set, const std::string& get) {
    EXPECT_NE(rig.console("set " + set).substr(0, 2), "Er") << set;
    return rig.console("get " + get);
  };
  EXPECT_EQ(set_then_get("dutycycle 33", "dutycycle"), "> 33.0%");
  // The percentage itself is not kept. 33 is stored as 100 / 33 - 1, about 2.03, and reading turns
  // it back with 100 / (1 + 2.03).
  EXPECT_FLOAT_EQ(rig.prefs.airtime_factor, 100.0f / 33 - 1);
  EXPECT_EQ(set_then_get("agc.reset.interval 10", "agc.reset.interval"), "> 8");
  // The field counts steps of four: 10 / 4 leaves 2, which reads back as 8.
  EXPECT_EQ(rig.prefs.agc_reset_interval, 2);
  EXPECT_EQ(set_then_get("advert.interval 61", "advert.interval"), "> 60");
  // The field counts steps of two minutes, so 61 is stored as 30 and reads back as 60.
  EXPECT_EQ(rig.prefs.advert_interval, 30);
  EXPECT_EQ(rig.node.advert_timer_updates, 1);
  // Zero is accepted although it lies outside the 3 to 168 hours, and it must reach the timer like
  // any other change.
  EXPECT_EQ(set_then_get("flood.advert.interval 0", "flood.advert.interval"), "> 0");
  EXPECT_EQ(rig.node.flood_timer_updates, 1);
  // 300 - 256 = 44: the low 8 bits are what is checked and stored.
  EXPECT_EQ(set_then_get("flood.max 300", "flood.max"), "> 44");
  EXPECT_EQ(set_then_get("loop.detect moderately", "loop.detect"), "> moderate");
  // A command is a single line, so the bar stands for a line break. It is stored as a newline and
  // turned back into a bar for the reply.
  EXPECT_EQ(set_then_get("owner.info line one|line two", "owner.info"), "> line one|line two");
  EXPECT_STREQ(rig.prefs.owner_info, "line one\nline two");
  // 17 characters are given and 15 come back; the rest is cut without an error.
  EXPECT_EQ(set_then_get("guest.password abcdefghijklmnopq", "guest.password"), "> abcdefghijklmno");
  EXPECT_EQ(set_then_get("radio 869.525,250,11,5", "radio"), "> 869.5250244,250,11,5");
  EXPECT_EQ(set_then_get("tx -3", "tx"), "> -3");
  // The power reaches the radio at once, unlike the radio parameters above, whose reply asks for a
  // reboot.
  EXPECT_EQ(rig.node.tx_power, -3);
  EXPECT_EQ(set_then_get("repeat on", "repeat"), "> on");
  EXPECT_EQ(set_then_get("cad onward", "cad"), "> on");
  EXPECT_EQ(set_then_get("lat 51.5", "lat"), "> 51.5");
  // Both keys show the same stored number: a factor of 3 is 100 / (1 + 3) = 25 percent.
  EXPECT_EQ(set_then_get("af 3", "dutycycle"), "> 25.0%");
  EXPECT_EQ(set_then_get("rxdelay junk", "rxdelay"), "> 0.0");
  EXPECT_EQ(set_then_get("name Mill", "name"), "> Mill");
  // Refused, so it must neither touch the name set just before nor add to the count of saves
  // below.
  EXPECT_EQ(rig.console("set name a:b"), "Error, bad chars");
  EXPECT_STREQ(rig.prefs.node_name, "Mill");
  // Sixteen calls of the helper come before this line. A set added above it changes the number.
  EXPECT_EQ(rig.node.prefs_saves, 16); // every accepted change was saved

  std::string owner(200, 'o');
  rig.console("set owner.info " + owner);
  // 119 characters and the terminator fill the field.
  EXPECT_EQ(strlen(rig.prefs.owner_info), 119u);
  EXPECT_EQ(rig.console("get owner.info"), "> " + std::string(119, 'o'));
  // The third argument is the size of the reply buffer: two characters of prefix, 47 of text and
  // the terminator make 50.
  EXPECT_EQ(rig.run(0, "get owner.info", 50), "> " + std::string(47, 'o'));

  // Numbers are read as doubles and then rounded to the float: this text lies just above the
  // midpoint between 1 and the next float, so its double is that midpoint, which rounds to even.
  EXPECT_EQ(set_then_get("af 1.00000005960464477550", "af"), "> 1.0");
}

// All commands run on one rig, so a single count of saves at the end covers every one of them.
TEST(GetSet, refusedValuesChangeNothingAndSaveNothing) {
  CliRig rig;
  for (const char* cmd : {"set dutycycle 0.5", "set af -2", "set flood.max 65", "set path.hash.mode 9",
                          "set rxdelay 30", "set radio 1,2,3,4", "set advert.interval 10",
                          "set loop.detect x", "set name [x]", "set tx 1000", "set freq 1e30"}) {
    // The reply is not looked at here; this test is only about what is left behind.
    rig.console(cmd);
  }
  EXPECT_EQ(rig.node.prefs_saves, 0);
  EXPECT_EQ(rig.prefs.tx_power_dbm, 22);
  // Compared with a freshly made TestCallbacks, so the test does not depend on which starting
  // value the helper uses.
  EXPECT_EQ(rig.node.tx_power, TestCallbacks{}.tx_power); // nothing was applied to the radio
  EXPECT_FLOAT_EQ(rig.prefs.freq, 869.618f);
  EXPECT_FLOAT_EQ(rig.prefs.airtime_factor, 1.0f);
  EXPECT_EQ(rig.prefs.flood_max, 64);
  // "set radio 1,2,3,4" carries several values. None may be stored when the set as a whole is
  // refused, or sf would now be 3.
  EXPECT_EQ(rig.prefs.sf, 8);
  EXPECT_STREQ(rig.prefs.node_name, "Room");
}

// A change the node could not write to its file is answered with an error naming the file, never
// with the reply of a saved change; it holds (and is applied) until a restart.
TEST(GetSet, aChangeThatCannotBeSavedIsAnsweredWithTheFileItIsMissingFrom) {
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"set name Hut", "Err - save failed: /prefs.json"},
      {"set tx 5", "Err - save failed: /prefs.json"},
      {"set advert.interval 60", "Err - save failed: /prefs.json"},
      {"set radio 869.525,250,11,5", "Err - save failed: /prefs.json"},
      {"set dutycycle 50", "Err - save failed: /prefs.json"},
      {"set radio.fem.rxgain on", "Err - save failed: /prefs.json"},
      {"set adc.multiplier 2", "Err - save failed: /prefs.json"},
      {"password secret", "Err - save failed: /prefs.json"},
      {"powersaving off", "Err - save failed: /prefs.json"},
      {"set posts.rate 3", "Err - save failed: /room_prefs.json"},
      {"set posts.persist on", "Err - save failed: /posts"},
      {"region save", "Err - save failed"},
      {"region default eu", "Err - save failed"},
      {"region default <null>", "Err - save failed"},
  };
  // A new rig for each command, so that no change or switch from one row reaches the next.
  for (const Case& c : cases) {
    CliRig rig;
    // With the hardware reported as supported, the gain and multiplier commands get as far as
    // saving instead of stopping at "unsupported".
    rig.board.fem_supported = true;
    rig.board.adc_supported = true;
    rig.node.prefs_save_ok = rig.node.regions_save_ok = rig.node.room_prefs_save_ok = false;
    // posts.persist depends on two files. Here the posts file is the one that fails, and the next
    // line lets the room preferences through, so the reply has to name /posts.
    rig.node.posts_file_ok = strcmp(c.command, "set posts.persist on") != 0;
    if (!rig.node.posts_file_ok) rig.node.room_prefs_save_ok = true; // only the posts file fails
    EXPECT_EQ(rig.console(c.command), c.reply);
  }
  CliRig rig;
  rig.node.prefs_save_ok = false;
  rig.console("set tx 5");
  EXPECT_EQ(rig.node.tx_power, 5); // applied all the same
  rig.console("password secret");
  EXPECT_STREQ(rig.prefs.password, "secret"); // an old password that leaked no longer admits
}

// The board decides what is possible. The switches on the rig's board and node are flipped between
// commands to go through the supported, the failing and the unsupported case.
TEST(GetSet, boardControlledSettings) {
  CliRig rig;
  rig.board.fem_supported = true;
  EXPECT_EQ(rig.console("set radio.fem.rxgain off"), "OK - LoRa FEM RX gain off");
  EXPECT_EQ(rig.prefs.radio_fem_rxgain, 0);
  EXPECT_EQ(rig.console("get radio.fem.rxgain"), "> off");
  EXPECT_EQ(rig.console("set radio.fem.txgain on"), "OK - LoRa FEM TX gain on");
  EXPECT_EQ(rig.console("get radio.fem.txgain"), "> on");
  // Only on and off are accepted here, while repeat takes any other word as on.
  EXPECT_EQ(rig.console("set radio.fem.txgain maybe"), "Error: state must be on or off");
  // The board now refuses to apply the gain. The preference must still be 0 afterwards, so it may
  // change only after the hardware has accepted the value.
  rig.board.fem_applies = false;
  EXPECT_EQ(rig.console("set radio.fem.rxgain on"), "Error: failed to apply LoRa FEM RX gain");
  EXPECT_EQ(rig.prefs.radio_fem_rxgain, 0);

  // For this key the order is the other way round: the preference is stored even though the radio
  // reports failure, and the radio has been asked with the new value.
  rig.node.boosted_gain_ok = false;
  EXPECT_EQ(rig.console("set radio.rxgain off"), "Error: unsupported");
  EXPECT_EQ(rig.prefs.rx_boosted_gain, 0); // stored all the same
  EXPECT_EQ(rig.node.boosted_gain, 0);

  rig.board.adc_supported = true;
  EXPECT_EQ(rig.console("set adc.multiplier 2.5"), "OK - multiplier set to 2.500");
  EXPECT_EQ(rig.console("get adc.multiplier"), "> 2.500");
  // Zero does not mean a factor of nothing; it selects the board's own multiplier and is stored as
  // 0.
  EXPECT_EQ(rig.console("set adc.multiplier 0"), "OK - using default board multiplier");
  rig.board.adc_supported = false;
  EXPECT_EQ(rig.console("set adc.multiplier 3"), "Error: unsupported");
  // Still the 0 from the command before: a board without support leaves the preference untouched.
  EXPECT_EQ(rig.prefs.adc_multiplier, 0.0f);

  // Written straight into the preferences, because the reply is what is being tested. Slots not
  // filled are left out of the list.
  rig.prefs.extra_sf[0] = 7;
  rig.prefs.extra_sf[1] = 9;
  EXPECT_EQ(rig.console("get extra.sf"), "7,9");
  rig.prefs.extra_sf[2] = 10;
  rig.prefs.extra_sf[3] = 11;
  // Four slots are filled, but the reply lists the first three.
  EXPECT_EQ(rig.console("get extra.sf"), "7,9,10");
  // A value above the known modes can come from a file, as sanitize leaves loop_detect alone. It
  // is shown as the strictest mode.
  rig.prefs.loop_detect = 9;
  EXPECT_EQ(rig.console("get loop.detect"), "> strict");
}

TEST(GetSet, privateAndPublicKeys) {
  CliRig rig;
  // Hands out 40, 41, 42 and so on, so the keys are the same on every run. The counter goes on
  // between calls, which makes the second identity differ from the first.
  struct SeqRNG : mesh::RNG {
    uint8_t n = 40;
    void random(uint8_t* d, size_t sz) override {
      for (size_t i = 0; i < sz; i++) d[i] = n++;
    }
  } rng;
  rig.node.self_id = mesh::LocalIdentity(&rng);
  // Two hex digits for each byte and one place for the terminator.
  char prv[2 * PRV_KEY_SIZE + 1], pub[2 * PUB_KEY_SIZE + 1];
  mesh::Utils::toHex(prv, rig.node.self_id.prv_key, PRV_KEY_SIZE);
  mesh::Utils::toHex(pub, rig.node.self_id.pub_key, PUB_KEY_SIZE);
  // The console gets the private key; a remote caller is answered as if the key were unknown.
  EXPECT_EQ(rig.console("get prv.key"), std::string("> ") + prv);
  EXPECT_EQ(rig.console("get public.key"), std::string("> ") + pub);

  // A remote administrator may replace the key; the running identity stays until restart.
  mesh::LocalIdentity other(&rng);
  char other_prv[2 * PRV_KEY_SIZE + 1], other_pub[2 * PUB_KEY_SIZE + 1];
  mesh::Utils::toHex(other_prv, other.prv_key, PRV_KEY_SIZE);
  mesh::Utils::toHex(other_pub, other.pub_key, PUB_KEY_SIZE);
  // Lower case is sent to show that the command accepts hex digits in either case.
  std::string lower = other_prv;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  // Only the private key is sent, so the public key in the reply has to be worked out from it.
  EXPECT_EQ(rig.remote("set prv.key " + lower), std::string("OK, reboot to apply! New pubkey: ") + other_pub);
  EXPECT_EQ(rig.console("get public.key"), std::string("> ") + pub);
  // The new key goes to the identity's own storage and not into the preferences file.
  EXPECT_EQ(rig.node.prefs_saves, 0);
  std::string bad = other_prv;
  // The length is still right, so it is the one character outside the hex digits that gets the key
  // refused.
  bad[5] = 'x';
  EXPECT_EQ(rig.console("set prv.key " + bad), "Error, bad key");
  // One entry, from the accepted command; the refused key was not stored.
  EXPECT_EQ(rig.node.saved_ids.size(), 1u);
}

} // namespace
