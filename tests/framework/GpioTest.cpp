// GPIO pins: the interrupt modes on each level change, refreshes that run handlers only for pins that
// have one, reads that leave outputs alone, delay() refreshing once a pin is bound, and the log that
// silent pins keep quiet.

#include "FrameworkTestSupport.h"

namespace {

int s_fired = 0;
void onInterrupt() {
  s_fired++;
}

class LevelPin : public GPIOPin {
 public:
  using GPIOPin::GPIOPin;
  PinStatus level = LOW;
  int hardware_reads = 0;

 protected:
  PinStatus readPinHardware() override {
    hardware_reads++;
    return level;
  }
};

class Gpio : public FakeClockTest {
 protected:
  void SetUp() override {
    FakeClockTest::SetUp();
    gpioUnbindAll();
    s_fired = 0;
  }
  void TearDown() override {
    gpioUnbindAll();
    FakeClockTest::TearDown();
  }
};

struct ModeCase {
  uint8_t mode;
  const char* name;
  // Handler calls after each step of the level sequence low, high, high, low, low.
  int fired[5];
};

TEST_F(Gpio, InterruptModesTable) {
  const PinStatus levels[5] = {LOW, HIGH, HIGH, LOW, LOW};
  const ModeCase cases[] = {
      {RISING, "rising", {0, 1, 1, 1, 1}}, {FALLING, "falling", {0, 0, 0, 1, 1}},
      {CHANGE, "change", {0, 1, 1, 2, 2}}, {HIGH, "high", {0, 1, 2, 2, 2}},
      {LOW, "low", {1, 1, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    LevelPin pin(5, "P5");
    pin.setSilent();
    gpioBind(&pin);
    attachInterrupt(5, onInterrupt, c.mode);
    s_fired = 0;
    for (int step = 0; step < 5; step++) {
      pin.level = levels[step];
      gpioIdle();
      EXPECT_EQ(s_fired, c.fired[step]) << c.name << " step " << step;
      EXPECT_EQ(pin.getStatus(), levels[step]);
    }
    detachInterrupt(5);
    gpioUnbindAll();
  }
}

TEST_F(Gpio, ReadsRefreshInputsButNotOutputs) {
  LevelPin pin(3, "P3");
  pin.setSilent();
  gpioBind(&pin);
  attachInterrupt(3, onInterrupt, RISING);
  pin.level = HIGH;
  EXPECT_EQ(digitalRead(3), HIGH); // the read itself runs the handler
  EXPECT_EQ(s_fired, 1);

  pinMode(3, OUTPUT);
  digitalWrite(3, LOW);
  int reads = pin.hardware_reads;
  EXPECT_EQ(digitalRead(3), LOW); // an output reads what was written
  EXPECT_EQ(pin.hardware_reads, reads);
}

TEST_F(Gpio, IdleRefreshesOnlyPinsWithHandlers) {
  LevelPin with(1, "A"), without(2, "B");
  gpioBind(&with);
  gpioBind(&without);
  attachInterrupt(1, onInterrupt, CHANGE);
  gpioIdle();
  EXPECT_EQ(with.hardware_reads, 1);
  EXPECT_EQ(without.hardware_reads, 0);
  EXPECT_EQ(gpioPin(1), &with);
  EXPECT_EQ(gpioPin(NUM_GPIOS), nullptr);
}

TEST_F(Gpio, DelayRefreshesOnceAPinIsBound) {
  attachInterrupt(4, onInterrupt, LOW); // a plain pin, never bound
  delay(10);
  EXPECT_EQ(s_fired, 0);
  EXPECT_EQ(clock.slept_us, 10000u);

  LevelPin other(6, "P6");
  gpioBind(&other);
  delay(10);
  EXPECT_EQ(s_fired, 1);
  EXPECT_EQ(clock.slept_us, 20000u);
}

TEST_F(Gpio, SilentPinsLogNothing) {
  LevelPin quiet(8, "QUIET");
  quiet.setSilent();
  gpioBind(&quiet);
  testing::internal::CaptureStdout();
  digitalWrite(8, HIGH);
  digitalWrite(10, HIGH); // a plain pin
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("QUIET"), std::string::npos);
  EXPECT_NE(out.find("GPIO10"), std::string::npos);
  EXPECT_EQ(quiet.getStatus(), HIGH);
  EXPECT_EQ(digitalRead(10), HIGH);
}

} // namespace
