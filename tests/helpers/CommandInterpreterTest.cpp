// The general commands: the first matching row of the table answers, local-only rows are skipped
// for remote administrators, and every reply fits the room the caller gives.

#include <gtest/gtest.h>
#include <helpers/AdvertDataHelpers.h>
#include <helpers/UtcDateTime.h>

#include <cmath>

#include "CliFixture.h"

namespace {

// Later than TestRTC's start time, so a remote clock sync moves forward and is accepted.
constexpr uint32_t R = CliRig::REMOTE_TS; // a remote administrator, ahead of the clock

TEST(CommandInterpreter, repliesOfTheGeneralCommands) {
  // Near misses show how names match: "advert.zerohopx" falls through to the plain advert row,
  // while "stats-corex" and "erase " match nothing. A neighbour key needs an even number of hex
  // digits, at most 64 for 32 bytes. A 19-letter password is cut to 15, and setting the time the
  // clock already shows counts as going backwards.
  runTable({
      {0, "advert", "OK - Advert sent"},
      {0, "advert.zerohop", "OK - zerohop advert sent"},
      {0, "advert.zerohop now", "OK - zerohop advert sent"},
      {0, "advert.zerohopx", "OK - Advert sent"},
      {0, "clock", "09:05 - 3/1/2025 UTC"},
      {R, "clock", "09:05 - 3/1/2025 UTC"},
      {0, "clock sync", "ERR: clock cannot go backwards"},
      {R, "clock sync", "OK - clock set: 08:00 - 15/1/2027 UTC"},
      {0xFFFFFFFFu, "clock sync", "ERR: clock cannot go backwards"}, // one second on would wrap
      {0, "time 0", "(ERR: clock cannot go backwards)"},
      {0, "time 1735895100", "(ERR: clock cannot go backwards)"},
      {0, "time 1735895160", "OK - clock set: 09:06 - 3/1/2025 UTC"},
      {0, "start ota", "Error"},
      {0, "neighbors", "not supported"},
      {0, "neighbor.remove abc", "ERR: bad pubkey"},
      {0, "neighbor.remove ab", "OK"},
      {0, "neighbor.remove ", "ERR: bad pubkey"},
      {0, "neighbor.remove zz", "ERR: bad pubkey"},
      {0, "neighbor.remove " + std::string(66, 'a'), "ERR: bad pubkey"},
      {0, "neighbor.remove " + std::string(64, 'a'), "OK"},
      {0, "tempradio 869.5,62.5,8,5,10", "OK - temp params for 10 mins"},
      {0, "tempradio 869.5,62.5,8,5", "Error, invalid params"},
      {0, "tempradio 869.5,6.9,8,5,10", "Error, invalid params"},
      {0, "tempradio nan,62.5,8,5,10", "Error, invalid params"},
      {0, "tempradio 869.5,62.5,13,5,10", "Error, invalid params"},
      {0, "password abcdefghijklmnopqrs", "password now: abcdefghijklmno"},
      {0, "password ", "password now: "},
      {0, "clear stats", "(OK - stats reset)"},
      {0, "erase", "File system erase: OK"},
      {0, "erase ", "Unknown command"},
      {R, "erase", "Unknown command"},
      {0, "ver", "v1.17.1 (Build: 14 Aug 2026)"},
      {0, "board", "Test Board"},
      {0, "sensor get x", "null"},
      {0, "sensor set x 1", "can't find custom var"},
      {0, "sensor list", "no custom var"},
      {0, "powersaving on", "Board not supported"},
      {0, "powersaving off", "off"},
      {0, "powersaving", "off"},
      {0, "log start", "   logging on"},
      {R, "log start", "   logging on"},
      {0, "log stop", "   logging off"},
      {0, "log erase", "   log erased"},
      {0, "log", "   EOF"},
      {R, "log", "Unknown command"},
      {0, "stats-core x", std::string(159, 'c')},
      {0, "stats-corex", "Unknown command"},
      {R, "stats-core", "Unknown command"},
      {0, "stats-radio", std::string(159, 'r')},
      {0, "stats-packets", std::string(159, 'p')},
      {0, "reboot", ""},
      {0, "poweroff", ""},
      {0, "shutdown now", ""},
      {0, "frobnicate", "Unknown command"},
      {0, "", "Unknown command"},
  });
}

TEST(CommandInterpreter, commandsReachTheNodeAndTheBoard) {
  CliRig rig;
  rig.console("advert.zerohop");
  rig.console("advert");
  ASSERT_EQ(rig.node.adverts.size(), 2u);
  // The zero-hop advert waits 1500 ms and is not flooded; the plain one is.
  EXPECT_EQ(rig.node.adverts[0].delay, 1500);
  EXPECT_FALSE(rig.node.adverts[0].flood);
  EXPECT_TRUE(rig.node.adverts[1].flood);

  rig.remote("clock sync");
  // The clock is set one second past the sender's timestamp.
  EXPECT_EQ(rig.rtc.now, CliRig::REMOTE_TS + 1);
  rig.console("clkreboot");
  // Unlike clock sync, this command may turn the clock back, here from 2027 to May 2024.
  EXPECT_EQ(rig.rtc.now, 1715770351u);
  EXPECT_EQ(rig.board.reboots, 1);

  rig.console("neighbor.remove A1b2");
  // Hex digits are read in either case, two to a byte.
  EXPECT_EQ(rig.node.removed_prefix, (std::vector<uint8_t>{0xA1, 0xB2}));

  rig.console("tempradio 869.5,62.5,8,5,10");
  EXPECT_FLOAT_EQ(rig.node.temp_radio.freq, 869.5f);
  EXPECT_FLOAT_EQ(rig.node.temp_radio.bw, 62.5f);
  EXPECT_EQ(rig.node.temp_radio.sf, 8);
  EXPECT_EQ(rig.node.temp_radio.mins, 10);
  EXPECT_EQ(rig.node.prefs_saves, 0);                            // nothing of it is saved
  rig.console("tempradio 869.50003051757812500001,62.5,8,5,10"); // read as a double, then rounded
  // Near 869.5 floats lie 2^-14 apart, and the typed number is a hair above the midpoint to the
  // next one. Read directly as a float it would round up. As a double it loses the final digits,
  // lands on the midpoint and rounds to the even neighbour, 869.5. EXPECT_EQ is needed because
  // EXPECT_FLOAT_EQ would accept both results.
  EXPECT_EQ(rig.node.temp_radio.freq, 869.5f);

  rig.console("password secret");
  EXPECT_STREQ(rig.prefs.password, "secret");
  EXPECT_EQ(rig.node.prefs_saves, 1);
  // The fake's savePrefs only counts, so this change to prefs was made by the interpreter.
  EXPECT_EQ(rig.prefs.advert_interval, 0); // the save rule switched the 2-minute default off

  rig.node.format_ok = false;
  // Only the fake's answer changes; the command still runs.
  EXPECT_EQ(rig.console("erase"), "File system erase: Err");
}

TEST(CommandInterpreter, argumentTextLongerThanTheScratchBufferIsCut) {
  CliRig rig;
  std::string big = "tempradio 869.5,62.5,8,5," + std::string(300, '9');
  EXPECT_EQ(rig.console(big), "Error, invalid params"); // minutes cut at the buffer, then too large
  // The rig has no settings, so a cut name is refused like any unknown one; the point is that
  // overlong input still gets an ordinary reply.
  EXPECT_EQ(rig.console("sensor set " + std::string(400, 'k') + " v"), "can't find custom var");
  EXPECT_EQ(rig.console("set radio " + std::string(300, '1')), "Error, invalid radio params");
}

TEST(CommandInterpreter, sensorSettingsAndTheListCut) {
  CliRig rig;
  rig.sensors.settings = {{"alpha", "1"}, {"beta", "two"}};
  EXPECT_EQ(rig.console("sensor get beta"), "> two");
  EXPECT_EQ(rig.console("sensor get gamma"), "null");
  EXPECT_EQ(rig.console("sensor set beta 3"), "ok");
  EXPECT_EQ(rig.sensors.settings[1].second, "3");
  EXPECT_EQ(rig.console("sensor set beta"), "ok");
  // A missing value is stored as the text "null", which the lists below then show.
  EXPECT_EQ(rig.sensors.settings[1].second, "null");
  EXPECT_EQ(rig.console("sensor list"), "2 vars\nalpha=1\nbeta=null");
  // The argument is the index to start from, while the count in the first line still covers all
  // settings.
  EXPECT_EQ(rig.console("sensor list 1"), "2 vars\nbeta=null");
  // Starting past the last entry gives the same reply as having no settings.
  EXPECT_EQ(rig.console("sensor list 2"), "no custom var");

  for (int i = 0; i < 20; i++)
    rig.sensors.settings.push_back({"name" + std::to_string(i), std::string(10, 'v')});
  // 22 entries, most of them 16 or 17 characters long, cannot fit in 159, so the reply ends with
  // the index to go on from.
  std::string list = rig.console("sensor list");
  EXPECT_EQ(list.substr(0, 8), "22 vars\n");
  size_t next = list.find("... next:");
  ASSERT_NE(next, std::string::npos);
  // The marker "... next:" is 9 characters long, so the number starts right after it.
  int resume = std::stoi(list.substr(next + 9));
  // More than 2 means that alpha, beta and at least one added setting were listed.
  EXPECT_GT(resume, 2);
  EXPECT_EQ(rig.console("sensor list " + std::to_string(resume)).substr(0, 8), "22 vars\n");

  // Settings too long for any reply are cut at the room given, tagged or not.
  rig.sensors.settings = {{std::string(150, 'n'), std::string(150, 'v')}};
  EXPECT_EQ(rig.console("sensor list").size(), 159u);
  // One byte of the room goes to the terminator, so 157 leaves 156 characters.
  EXPECT_EQ(rig.run(0, "sensor list", 157).size(), 156u);
}

TEST(CommandInterpreter, repliesAreCutToTheRoomGiven) {
  CliRig rig;
  // A reply tag leaves 157 bytes: every writer is held to them.
  EXPECT_EQ(rig.run(0, "stats-core", 157), std::string(156, 'c'));
  // 4 + 142 characters would fit in either room, so it is the echoed name that is limited to 142,
  // not the reply.
  EXPECT_EQ(rig.run(0, "get " + std::string(200, 'z'), 157), "??: " + std::string(142, 'z'));
  EXPECT_EQ(rig.run(0, "get " + std::string(200, 'z')), "??: " + std::string(142, 'z'));
  EXPECT_EQ(rig.run(0, "set " + std::string(200, 'z')), "unknown config: " + std::string(142, 'z'));
  // Here the room decides: the prefix takes 16 of the 156 characters and leaves 140. With the full
  // room above, 16 + 142 = 158 still fits.
  EXPECT_EQ(rig.run(0, "set " + std::string(200, 'z'), 157), "unknown config: " + std::string(140, 'z'));
  EXPECT_EQ(rig.run(0, "ver", 5), "v1.1");
  // A room of one byte holds just the terminator.
  EXPECT_EQ(rig.run(0, "ver", 1), "");
}

TEST(CommandInterpreter, advertDataFollowsTheLocationPolicy) {
  CliRig rig;
  rig.prefs.node_lat = 51.5;
  rig.prefs.node_lon = -0.25;
  // The sensors get another position than the preferences, so the result shows the source: policy
  // 1 takes the sensors' 10 and 20, policy 2 the stored 51.5 and -0.25, and policy 0 sends none.
  rig.sensors.node_lat = 10;
  rig.sensors.node_lon = 20;
  uint8_t data[MAX_ADVERT_DATA_SIZE];
  struct Case {
    uint8_t policy;
    bool has_loc;
    // Expected values are in millionths of a degree: 51.5 becomes 51500000.
    int32_t lat, lon;
  };
  for (const Case& c :
       std::vector<Case>{{0, false, 0, 0}, {1, true, 10000000, 20000000}, {2, true, 51500000, -250000}}) {
    rig.prefs.advert_loc_policy = c.policy;
    // The advert is built into data while the arguments are evaluated, so the parser starts on
    // finished bytes and gets their length from the return value.
    AdvertDataParser parsed(data, rig.cli.buildAdvertData(ADV_TYPE_ROOM, data));
    ASSERT_TRUE(parsed.isValid());
    EXPECT_EQ(parsed.getType(), ADV_TYPE_ROOM);
    EXPECT_STREQ(parsed.getName(), "Room");
    EXPECT_EQ(parsed.hasLatLon(), c.has_loc);
    EXPECT_EQ(parsed.getIntLat(), c.lat);
    EXPECT_EQ(parsed.getIntLon(), c.lon);
  }
  // A position no advert can carry is sent as the nearest one it can (or 0 when not a number).
  rig.prefs.advert_loc_policy = 2;
  rig.prefs.node_lat = 1e12;
  rig.prefs.node_lon = NAN;
  AdvertDataParser parsed(data, rig.cli.buildAdvertData(ADV_TYPE_ROOM, data));
  // The largest whole number of degrees whose millionths fit a signed 32-bit value: 2147 fits,
  // 2148 would pass 2147483647.
  EXPECT_EQ(parsed.getIntLat(), 2147000000);
  EXPECT_EQ(parsed.getIntLon(), 0);
}

TEST(UtcDateTime, convertsSecondsSince1970) {
  struct Case {
    uint32_t t;
    int y, mo, d, h, mi, s;
  };
  // The dates sit on the edges of the leap rule: 2000 has a 29 February because it divides by 400,
  // while in 2100 the second after 28 February is already 1 March. The last row is the largest
  // 32-bit time.
  for (const Case& c : std::vector<Case>{{0, 1970, 1, 1, 0, 0, 0},
                                         {951782400, 2000, 2, 29, 0, 0, 0},
                                         {1715770351, 2024, 5, 15, 10, 52, 31},
                                         {1783087509, 2026, 7, 3, 14, 5, 9},
                                         {1799107200, 2027, 1, 5, 0, 0, 0},
                                         {4107542399u, 2100, 2, 28, 23, 59, 59},
                                         {4107542400u, 2100, 3, 1, 0, 0, 0},
                                         {0xFFFFFFFFu, 2106, 2, 7, 6, 28, 15}}) {
    UtcDateTime dt = toUtcDateTime(c.t);
    // Comparing all six fields as one vector makes a failure print the whole date, with the input
    // after it.
    EXPECT_EQ((std::vector<int>{dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second}),
              (std::vector<int>{c.y, c.mo, c.d, c.h, c.mi, c.s}))
        << c.t;
  }
}

} // namespace
