// The board's field reader takes the value after the first quoted key, quoted or bare, without
// understanding nesting; the start-up banners are exact, with and without the simulator's variables.

#include "BoardField.h"
#include "OrreryBoard.h"

#include <BuildInfo.h>
#include <FS.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Exercises boardField as a plain text scan, then compares what PortduinoBoard and OrreryBoard
// print from begin() with text built here, and ends with the boards' queries, idle wait and
// reboot. The banner tests depend on process-wide state, the environment variables and the
// PortduinoFS mount point, which the Banner fixture resets before and after each test. Several
// tests change that state on a board already constructed and expect the next begin() to show it,
// so a board must not keep values read in its constructor.
void noWait(uint32_t) {}

TEST(BoardField, readsTheValueAfterTheFirstQuotedKey) {
  // An empty expected value stands for missing key, missing colon, open quote and null text alike;
  // the result does not tell them apart. In the row with "a":"chip", the match is the value of
  // "a", and the next colon after it belongs to "b", which gives 7.
  struct Row {
    const char* json;
    const char* key;
    const char* value;
  } rows[] = {
      {R"({"chip":"sx1262","max_dbm":22,"fem_part":"SKY66122"})", "chip", "sx1262"},
      {R"({"chip":"sx1262","max_dbm":22,"fem_part":"SKY66122"})", "max_dbm", "22"},
      {R"({"chip":"sx1262","max_dbm":22,"fem_part":"SKY66122"})", "fem_part", "SKY66122"},
      {R"({"max_dbm":  22   , "x":1})", "max_dbm", "22"},  // spaces around a bare value go
      {R"({"fem_part": " a b "})", "fem_part", " a b "},   // a quoted value keeps them
      {R"({"max_dbm":20})", "max_dbm", "20"},              // ends at the brace
      {R"({"max_dbm": 20)", "max_dbm", "20"},              // or at the end of the text
      {R"({"a":"chip", "b":7, "chip":"x"})", "chip", "7"}, // first occurrence, even as a value
      {R"({"chipset":"a","chip":"b"})", "chip", "b"},      // the whole key, in its quotes
      {R"({"chip":"sx12)", "chip", ""},                    // unterminated quoted value
      {R"({"chip"})", "chip", ""},                         // no colon
      {R"({chip:"x"})", "chip", ""},                       // unquoted key
      {R"({"max_dbm":})", "max_dbm", ""},
      {"", "chip", ""},
      {nullptr, "chip", ""},
  };
  for (const Row& row : rows) {
    // Starts non-empty, so a lookup that finds nothing passes only if it writes an empty string.
    char out[64] = "junk";
    const size_t len = boardField(row.json, row.key, out, sizeof(out));
    EXPECT_STREQ(out, row.value) << (row.json ? row.json : "(null)") << " key " << row.key;
    EXPECT_EQ(len, strlen(row.value));
  }
}

TEST(BoardField, cutsTheValueToTheBuffer) {
  char out[4];
  // Four bytes hold three characters and the terminator; the length returned is that of the cut
  // text, 3, not the 8 of the full value.
  EXPECT_EQ(boardField(R"({"fem_part":"SKY66122"})", "fem_part", out, sizeof(out)), 3u);
  EXPECT_STREQ(out, "SKY");
}

// A variable the banner reads must be listed here, or a value inherited from the calling shell
// could change the expected text.
const char* const SIM_VARIABLES[] = {"VARNHOLT_SIM_FIRMWARE", "ORRERY_NODE_ID", "ORRERY_BIND_ADDR",
                                     "ORRERY_ETHER", "ORRERY_BOARD"};

class Banner : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : SIM_VARIABLES) unsetenv(name);
    PortduinoFS.impl()->mountpoint("/srv/node7");
  }
  void TearDown() override {
    for (const char* name : SIM_VARIABLES) unsetenv(name);
    PortduinoFS.impl()->mountpoint(nullptr);
  }
  // Only begin() runs under the capture, so the result is exactly its output. Captures cannot be
  // nested.
  static std::string printed(PortduinoBoard& board) {
    testing::internal::CaptureStdout();
    board.begin();
    return testing::internal::GetCapturedStdout();
  }
  // Version, commit and time come from the BuildInfo.h macros, so the expectation follows the
  // build.
  static std::string hostLines(const char* board_name, const char* root) {
    return std::string("Varnholt: ") + VARNHOLT_FIRMWARE_VERSION + "\ncommit: " + VARNHOLT_COMMIT +
           "\nbuilt: " + VARNHOLT_BUILD_TIME + "\nboard: " + board_name + "\nfilesystem: " + root + "\n";
  }
};

TEST_F(Banner, hostBoardPrintsFiveLines) {
  PortduinoBoard board(noWait);
  EXPECT_EQ(printed(board), hostLines("Portduino", "/srv/node7"));
  // The same board prints again, so the mount point has to be read at print time; null shows as
  // "(none)".
  PortduinoFS.impl()->mountpoint(nullptr);
  EXPECT_EQ(printed(board), hostLines("Portduino", "(none)"));
}

TEST_F(Banner, simulatorLinesFallBackWithoutVariables) {
  OrreryBoard board;
  const std::string defaults = hostLines("orrery SX1262", "/srv/node7") +
                               "firmware: (unpackaged)\n"
                               "node: ? at ?, ether ?\n"
                               "radio: sx1262, max ? dBm at the connector, front end none\n";
  EXPECT_EQ(printed(board), defaults);

  for (const char* name : SIM_VARIABLES) setenv(name, "", 1); // empty counts as unset
  EXPECT_EQ(printed(board), defaults);

  // The other four variables are still set but empty, so only the power changes, from ? to 20.
  setenv("ORRERY_BOARD", R"({"max_dbm":20})", 1); // missing fields take their defaults
  EXPECT_EQ(printed(board), hostLines("orrery SX1262", "/srv/node7") +
                                "firmware: (unpackaged)\n"
                                "node: ? at ?, ether ?\n"
                                "radio: sx1262, max 20 dBm at the connector, front end none\n");
}

TEST_F(Banner, simulatorLinesShowTheVariables) {
  setenv("VARNHOLT_SIM_FIRMWARE", "room-server-1.4.tar", 1);
  setenv("ORRERY_NODE_ID", "7", 1);
  setenv("ORRERY_BIND_ADDR", "10.9.0.7", 1);
  setenv("ORRERY_ETHER", "10.9.0.1:4700", 1);
  setenv("ORRERY_BOARD", R"({"chip":"sx1268", "max_dbm": 22 , "fem_part":"SKY 66122"})", 1);
  OrreryBoard board;
  // The board name stays SX1262 although the radio line reports sx1268: the name does not follow
  // the description.
  EXPECT_EQ(printed(board), hostLines("orrery SX1262", "/srv/node7") +
                                "firmware: room-server-1.4.tar\n"
                                "node: 7 at 10.9.0.7, ether 10.9.0.1:4700\n"
                                "radio: sx1268, max 22 dBm at the connector, front end SKY 66122\n");
}

TEST_F(Banner, longBoardFieldsArePrintedWhole) {
  OrreryBoard board;
  const std::string hosts = hostLines("orrery SX1262", "/srv/node7") + "firmware: (unpackaged)\n"
                                                                       "node: ? at ?, ether ?\n";
  struct Case {
    std::string chip, max_dbm, fem_part;
  } cases[] = {
      {std::string(70, 'c'), "22", std::string(100, 'P')},
      {"sx1262", "?", std::string(400, 'H')},    // past one formatted console line
      {std::string(300, 'c'), "22", "SKY66122"}, // a long chip keeps the power and the front end
  };
  for (const Case& c : cases) {
    std::string desc = R"({"chip":")" + c.chip + R"(","fem_part":")" + c.fem_part + R"(")";
    // "?" means the field is left out and the banner must fall back. Otherwise the bare number
    // comes last and the closing brace ends it, as in ,"max_dbm":22}.
    if (c.max_dbm != "?") desc += R"(,"max_dbm":)" + c.max_dbm;
    setenv("ORRERY_BOARD", (desc + "}").c_str(), 1);
    EXPECT_EQ(printed(board), hosts + "radio: " + c.chip + ", max " + c.max_dbm +
                                  " dBm at the connector, front end " + c.fem_part + "\n")
        << c.chip.size() << " " << c.fem_part.size();
  }
}

TEST(Board, answersTheHostQueries) {
  OrreryBoard board;
  EXPECT_EQ(board.getBattMilliVolts(), 4200);
  EXPECT_EQ(board.getStartupReason(), 0);
  EXPECT_STREQ(board.getManufacturerName(), "orrery SX1262");
  EXPECT_STREQ(PortduinoBoard(noWait).getManufacturerName(), "Portduino");
}

// The wait function below captures nothing, so it hands its argument out through this variable.
uint32_t g_waited = 0;

TEST(Board, sleepsInTheIdleWaitItIsGiven) {
  PortduinoBoard board([](uint32_t max_ms) { g_waited = max_ms; });
  board.idle(1234);
  EXPECT_EQ(g_waited, 1234u);
}

// EXPECT_EXIT matches standard error only, so the child points descriptor 1 there first. The $
// makes "flushed" the last output, so a handler that ran would fail the match.
TEST(Board, rebootEndsTheProcessAtOnceWithStatusZero) {
  // This style starts the test program afresh for the child instead of continuing from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Output still buffered is flushed; an exit handler would print "handler" and does not run.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        atexit([] { fprintf(stderr, "handler"); });
        printf("flushed");
        OrreryBoard().reboot();
      },
      testing::ExitedWithCode(0), "flushed$");
}

} // namespace
