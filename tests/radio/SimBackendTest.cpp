// The simulated radio backend's pins and settings: every burst of DIO1 rises between two refreshes
// is one rising edge (reading low once, with a wake, when the line already looked high), a steady line
// runs no handler, the reset line resets the chip only when released, and the environment's defaults.

#include <SimRadioChip.h>
#include <SimRadioSettings.h>

#include <Arduino.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace sim_radio;

int s_handler_calls = 0;
int s_wakes = 0;
int s_resets = 0;

void countHandler() {
  s_handler_calls++;
}
void countWake() {
  s_wakes++;
}
void countReset() {
  s_resets++;
}

constexpr pin_size_t DIO1 = 4;

class Dio1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    pin = std::make_unique<Dio1Pin>(DIO1, countWake);
    gpioBind(pin.get());
    // The line's state is the process's: bring it to a steady low before the handler goes on.
    onPin(nullptr, 1, 0);
    for (int i = 0; i < 3; i++) gpioPin(DIO1)->refreshState();
    ASSERT_EQ(gpioPin(DIO1)->getStatus(), LOW);
    s_handler_calls = s_wakes = 0;
    attachInterrupt(DIO1, countHandler, RISING);
  }
  void TearDown() override {
    gpioUnbindAll();
    pin.reset();
  }
  std::unique_ptr<Dio1Pin> pin;
};

TEST_F(Dio1Test, burstsOfRisesBecomeExactlyOneEdgeEach) {
  struct Case {
    const char* script; // 0/1: the library reports that level; r: the framework refreshes the pins
    const char* reads;  // what each refresh read
    int handlers, wakes;
  } cases[] = {
      {"101r r", "HH", 1, 0},      // two rises between refreshes: one edge
      {"1r 01r r", "HLH", 2, 1},   // a rise while the pin read high: low once, with a wake, then high
      {"1r r 1r r", "HHHH", 1, 0}, // steady high: no handler
      {"1r 0r", "HL", 1, 0},       {"1r0r1r", "HLH", 2, 0}, {"0r 0r", "LL", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TearDown();
    SetUp();
    std::string reads;
    for (const char* p = c.script; *p; p++) {
      if (*p == '0' || *p == '1') onPin(nullptr, 1, *p - '0');
      if (*p == 'r') {
        gpioIdle();
        reads += gpioPin(DIO1)->getStatus() == HIGH ? 'H' : 'L';
      }
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(s_handler_calls, c.handlers);
    EXPECT_EQ(s_wakes, c.wakes);
  }
}

TEST_F(Dio1Test, theDriversReadOfTheLineDeliversTheEdgeToo) {
  onPin(nullptr, 1, 1);
  EXPECT_EQ(digitalRead(DIO1), HIGH);
  EXPECT_EQ(s_handler_calls, 1);
  onPin(nullptr, 2, 1); // BUSY is not DIO1
  onPin(nullptr, 7, 0); // nor is any other line
  gpioIdle();
  EXPECT_EQ(s_handler_calls, 1);
  EXPECT_EQ(digitalRead(DIO1), HIGH);
}

TEST(SimPins, theResetLineResetsTheChipOnlyWhenReleased) {
  s_resets = 0;
  ResetPin pin(2, countReset);
  pin.setSilent(true);
  gpioBind(&pin);
  pinMode(2, OUTPUT);
  struct Step {
    uint8_t write;
    int resets;
  } steps[] = {{HIGH, 0}, {LOW, 0}, {HIGH, 1}, {HIGH, 1}, {LOW, 1}, {LOW, 1}, {HIGH, 2}};
  for (const Step& s : steps) {
    digitalWrite(2, s.write);
    EXPECT_EQ(s_resets, s.resets);
    EXPECT_EQ(digitalRead(2), s.write);
  }
  gpioUnbindAll();
}

TEST(SimPins, aLevelPinReadsTheLevelTheLibraryReported) {
  std::atomic<int> level{0};
  LevelPin pin(3, "BUSY", &level);
  gpioBind(&pin);
  pinMode(3, INPUT);
  EXPECT_EQ(digitalRead(3), LOW);
  level = 1;
  EXPECT_EQ(digitalRead(3), HIGH);
  level = 0;
  EXPECT_EQ(digitalRead(3), LOW);
  gpioUnbindAll();
}

// ---- settings ---------------------------------------------------------------------------------------

const char* const VARS[] = {"ORRERY_NODE_ID",    "ORRERY_BIND_ADDR", "ORRERY_ETHER",    "AIRLUME_PIN_NSS",
                            "AIRLUME_PIN_RESET", "AIRLUME_PIN_BUSY", "AIRLUME_PIN_DIO1"};

class SettingsTest : public ::testing::Test {
 protected:
  std::string saved[7];
  bool was_set[7] = {};
  void SetUp() override {
    for (int i = 0; i < 7; i++) {
      const char* v = getenv(VARS[i]);
      was_set[i] = v != nullptr;
      if (v) saved[i] = v;
      unsetenv(VARS[i]);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 7; i++) {
      if (was_set[i])
        setenv(VARS[i], saved[i].c_str(), 1);
      else
        unsetenv(VARS[i]);
    }
  }
};

TEST_F(SettingsTest, unsetMeansTheDefaultsAndTheMediumIsNamedNone) {
  SimRadioSettings s = readSimRadioSettings();
  EXPECT_EQ(s.node_id, 0);
  EXPECT_STREQ(s.bind_addr, "127.0.0.1");
  EXPECT_STREQ(s.ether, "");
  EXPECT_STREQ(s.ether_shown, "(none)");
  EXPECT_EQ(s.pin_nss, 1u);
  EXPECT_EQ(s.pin_reset, 2u);
  EXPECT_EQ(s.pin_busy, 3u);
  EXPECT_EQ(s.pin_dio1, 4u);
}

TEST_F(SettingsTest, setValuesAreTakenAndEmptyOnesFollowTheirRule) {
  struct Case {
    const char* var;
    const char* value;
    int node;
    const char* bind;
    const char* ether;
    const char* shown;
    pin_size_t dio1;
    bool node_ok = true;
  } cases[] = {
      {"ORRERY_NODE_ID", "", 0, "127.0.0.1", "", "(none)", 4}, // empty node id: node 0
      {"ORRERY_NODE_ID", "17", 17, "127.0.0.1", "", "(none)", 4},
      {"ORRERY_NODE_ID", "4294967295", -1, "127.0.0.1", "", "(none)", 4}, // the highest, as its bits
      {"ORRERY_NODE_ID", "seven", 0, "127.0.0.1", "", "(none)", 4, false},
      {"ORRERY_NODE_ID", "17x", 0, "127.0.0.1", "", "(none)", 4, false},
      {"ORRERY_NODE_ID", "-1", 0, "127.0.0.1", "", "(none)", 4, false},
      {"ORRERY_NODE_ID", "99999999999", 0, "127.0.0.1", "", "(none)", 4, false},
      {"ORRERY_BIND_ADDR", "", 0, "", "", "(none)", 4}, // an empty bind address is passed on
      {"ORRERY_BIND_ADDR", "127.0.0.2", 0, "127.0.0.2", "", "(none)", 4},
      {"ORRERY_ETHER", "", 0, "127.0.0.1", "", "", 4}, // set but empty: named as it is
      {"ORRERY_ETHER", "udp://127.0.0.1:47100", 0, "127.0.0.1", "udp://127.0.0.1:47100",
       "udp://127.0.0.1:47100", 4},
      {"AIRLUME_PIN_DIO1", "", 0, "127.0.0.1", "", "(none)", 4},
      {"AIRLUME_PIN_DIO1", "9", 0, "127.0.0.1", "", "(none)", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.var << "=\"" << c.value << "\"");
    setenv(c.var, c.value, 1);
    SimRadioSettings s = readSimRadioSettings();
    EXPECT_EQ(s.node_id, c.node);
    EXPECT_EQ(s.node_id_ok, c.node_ok);
    EXPECT_STREQ(s.bind_addr, c.bind);
    EXPECT_STREQ(s.ether, c.ether);
    EXPECT_STREQ(s.ether_shown, c.shown);
    EXPECT_EQ(s.pin_dio1, c.dio1);
    unsetenv(c.var);
  }
}

} // namespace
