// The SX1262 configuration: header detection keeps a preamble and a header for their limited times and
// clears what it gives up on; every command frame reaches the chip in one transfer; start-up retries
// without TCXO only for a refused or failed command; settings the chip refuses leave the previous four
// in place; an AGC reset keeps the receive gain it found.

#include "RadioRig.h"

#include <EmulatedChip.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace radio_test {
namespace {

// These tests run the radio driver and its wrapper against two chips placed on the SPI bus.
// ScriptedChip answers with a good status and lets a test set the interrupt flags and the gain by
// hand, which suits the timing of detection. EmulatedBus passes each frame on to an emulated chip
// with real state, which suits start-up and the AGC reset. Both record the frames, so a test can
// check the bytes sent as well as the results. Time is the rig's own clock, so limits are checked
// to the millisecond. A start-up test must attach a bus and its reset pin before it calls init.
constexpr uint16_t PREAMBLE = RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED;
constexpr uint16_t SYNC = RADIOLIB_SX126X_IRQ_SYNC_WORD_VALID;
constexpr uint16_t HEADER = RADIOLIB_SX126X_IRQ_HEADER_VALID;
constexpr uint16_t HEADER_ERR = RADIOLIB_SX126X_IRQ_HEADER_ERR;
constexpr uint16_t CRC_ERR = RADIOLIB_SX126X_IRQ_CRC_ERR;

// A chip that accepts every command and keeps only the interrupt register and the receive gain.
class ScriptedChip : public RecordingChip {
 public:
  static constexpr uint8_t STATUS_OK = 0x22; // standby, no command error
  uint16_t irq = 0;
  uint8_t gain = RADIOLIB_SX126X_RX_GAIN_POWER_SAVING;

  // The reply lines up byte for byte with the frame sent, so a value starts only after the opcode,
  // address and status bytes: index 2 for the flags, index 4 for a register. The lengths are
  // tested first, and a shorter frame gets status bytes alone.
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    record(out, len);
    const std::vector<uint8_t>& f = frames.back();
    std::vector<uint8_t> reply(len, STATUS_OK);
    if (f[0] == RADIOLIB_SX126X_CMD_GET_IRQ_STATUS && len >= 4) {
      reply[2] = uint8_t(irq >> 8);
      reply[3] = uint8_t(irq);
    } else if (f[0] == RADIOLIB_SX126X_CMD_CLEAR_IRQ_STATUS && len >= 3) {
      // Only the bits in the command's mask go: clearing 0x0004 from 0x0044 leaves 0x0040. Tests
      // rely on this to see which flags the driver named.
      irq = uint16_t(irq & ~(f[1] << 8 | f[2]));
    } else if (f[0] == RADIOLIB_SX126X_CMD_READ_REGISTER && len >= 5 && (f[1] << 8 | f[2]) == 0x08AC) {
      reply[4] = gain;
    }
    if (in != nullptr) memcpy(in, reply.data(), len);
    return 0;
  }
};

class DetectionTest : public RadioRig {
 protected:
  std::shared_ptr<ScriptedChip> chip = std::make_shared<ScriptedChip>();
  void SetUp() override {
    RadioRig::SetUp();
    SPI.setChip(chip);
    // The tests step across these two limits: a flag still counts at exactly 66 or 500 ms and
    // expires one millisecond later.
    radio.setPreambleMillis(66);
    radio.setMaxPayloadMillis(500);
  }
};

TEST_F(DetectionTest, aPreambleWithoutHeaderCountsForThePreambleTimeThenIsCleared) {
  // CRC_ERR rides along so that clearing the whole register would show.
  chip->irq = PREAMBLE | CRC_ERR;
  // This poll starts the time, as the flag is set straight in the register and nothing else tells
  // the driver about it.
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(66);
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(1);
  EXPECT_FALSE(radio.isReceiving());
  EXPECT_EQ(chip->irq, CRC_ERR) << "only the preamble flag is cleared";

  // With the old start time kept, the next preamble would already be 1067 ms old and be dropped at
  // its first poll.
  advanceMs(1000);
  chip->irq = PREAMBLE; // a new preamble is timed from its own start
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(66);
  EXPECT_TRUE(radio.isReceiving());
}

TEST_F(DetectionTest, aHeaderErrorClearsAllFourDetectionFlagsAtOnce) {
  chip->irq = PREAMBLE | SYNC | HEADER | HEADER_ERR | CRC_ERR;
  EXPECT_FALSE(radio.isReceiving());
  EXPECT_EQ(chip->irq, CRC_ERR);
}

TEST_F(DetectionTest, aValidHeaderIsTimedFromItsOwnStartForTheLongestPayload) {
  chip->irq = PREAMBLE;
  EXPECT_TRUE(radio.isReceiving());
  // The header comes 60 ms into the preamble, so the check 500 ms later is 560 ms after the first
  // poll. Were the start time shared, that would be past both limits.
  advanceMs(60);
  chip->irq = PREAMBLE | SYNC | HEADER;
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(500);
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(1);
  EXPECT_FALSE(radio.isReceiving()) << "a header flag never cleared must not hold the channel";
  EXPECT_EQ(chip->irq, 0);
}

TEST_F(DetectionTest, theHeaderFlagGoingEndsTheFrameAndTheNextIsTimedAfresh) {
  chip->irq = PREAMBLE | HEADER;
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(400);
  chip->irq = PREAMBLE; // header gone, a new preamble already
  // One poll reports the channel free between the two frames although a preamble flag is set. The
  // poll after it starts the preamble's own 66 ms.
  EXPECT_FALSE(radio.isReceiving());
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(66);
  EXPECT_TRUE(radio.isReceiving());
  chip->irq = 0;
  EXPECT_FALSE(radio.isReceiving());
}

TEST_F(DetectionTest, receptionIsContinuousWithDetectionFlagsAndEachFrameIsOneTransfer) {
  ASSERT_EQ(radio.startReceive(), RADIOLIB_ERR_NONE);
  auto irq_params = chip->framesOf(RADIOLIB_SX126X_CMD_SET_DIO_IRQ_PARAMS);
  ASSERT_EQ(irq_params.size(), 1u);
  // 0x0276 selects the flags the chip keeps, and 0x0002, receive done, is the only one routed to
  // DIO1. Preamble and header flags therefore raise no interrupt and are found only by polling.
  EXPECT_EQ(irq_params[0], (std::vector<uint8_t>{0x08, 0x02, 0x76, 0x00, 0x02, 0, 0, 0, 0}));
  auto rx = chip->framesOf(RADIOLIB_SX126X_CMD_SET_RX);
  ASSERT_EQ(rx.size(), 1u);
  // The timeout 0xFFFFFF means continuous reception: the chip does not drop to standby after a
  // packet.
  EXPECT_EQ(rx[0], (std::vector<uint8_t>{0x82, 0xFF, 0xFF, 0xFF}));

  chip->frames.clear();
  // No flag is set here, so the poll has nothing to clear and the status read is its only frame.
  radio.isReceiving();
  ASSERT_EQ(chip->frames.size(), 1u);
  EXPECT_EQ(chip->frames[0].size(), 4u) << "opcode, status and two flag bytes in one exchange";
}

TEST_F(DetectionTest, settlingPausesOfOneMicrosecondAreSkipped) {
  uint64_t before = clock.now_us;
  hal.delayMicroseconds(0);
  hal.delayMicroseconds(1);
  EXPECT_EQ(clock.now_us, before);
  hal.delayMicroseconds(2);
  EXPECT_EQ(clock.now_us, before + 2);
}

TEST_F(DetectionTest, boostedGainIsReadFromTheGainRegister) {
  chip->gain = RADIOLIB_SX126X_RX_GAIN_BOOSTED;
  // The gain changes in the chip without the wrapper being told, so a remembered value would fail
  // one of these two checks.
  EXPECT_TRUE(wrapper.getRxBoostedGainMode());
  chip->gain = RADIOLIB_SX126X_RX_GAIN_POWER_SAVING;
  EXPECT_FALSE(wrapper.getRxBoostedGainMode());
}

TEST_F(DetectionTest, settingsSetTheDetectionLimitsFromTheirPacketTimes) {
  // A symbol lasts 2^8 / 62.5 kHz = 4.096 ms, and 44.25 of them make 181.248 ms, which is rounded
  // up to the limit.
  wrapper.setParams(869.525f, 62.5f, 8, 5);
  EXPECT_EQ(radio.getPreambleLength(), 32u);
  // 32 preamble symbols of 4.096 ms plus 8 header symbols and 4.25: 182 ms.
  chip->irq = PREAMBLE;
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(182);
  EXPECT_TRUE(radio.isReceiving());
  advanceMs(1);
  EXPECT_FALSE(radio.isReceiving());

  wrapper.setParams(869.525f, 62.5f, 9, 5);
  EXPECT_EQ(radio.getPreambleLength(), 16u);
}

TEST_F(DetectionTest, refusedSettingsPutThePreviousFourBack) {
  wrapper.setParams(869.525f, 62.5f, 8, 5);
  // Each row has one value the chip cannot take. In the last three SF10 is valid by itself, so
  // settings accepted before the refusal would stay visible if they were not undone.
  struct Case {
    float freq, bw;
    uint8_t sf, cr;
  } refused[] = {{869.525f, 62.5f, 13, 5},
                 {869.525f, 63.0f, 10, 6},
                 {1000.0f, 125.0f, 10, 6},
                 {869.525f, 125.0f, 10, 9}};
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << c.freq << " " << c.bw << " SF" << +c.sf << " CR" << +c.cr);
    chip->frames.clear();
    testing::internal::CaptureStdout();
    wrapper.setParams(c.freq, c.bw, c.sf, c.cr);
    fflush(stdout);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_FLOAT_EQ(radio.getFrequency(), 869.525f);
    EXPECT_FLOAT_EQ(radio.getBandwidth(), 62.5f);
    EXPECT_EQ(radio.getSpreadingFactor(), 8);
    EXPECT_EQ(radio.getCodingRate(), 5);
    EXPECT_EQ(radio.getPreambleLength(), 32u);
    // The getters show what the driver remembers; the last modulation frame shows what the chip
    // was told. Clearing the frames for each row keeps an earlier row's frame from passing for
    // this one's.
    auto mod = chip->framesOf(RADIOLIB_SX126X_CMD_SET_MODULATION_PARAMS);
    ASSERT_FALSE(mod.empty());
    EXPECT_EQ(mod.back(), (std::vector<uint8_t>{0x8B, 8, 0x03, 1, 0}))
        << "the chip itself is back on SF8/62.5/4-5";
  }
}

// ---- against the emulated SX1262 -------------------------------------------------------------------

// The emulated chip on the bus, on the test's clock.
class EmulatedBus : public RecordingChip {
 public:
  EmulatedBus(TestClock& clock, airlume::ChipOptions options)
      : _clock(clock), chip(nullptr, nullptr, nullptr, options) {}
  // Command frames the chip rejects as invalid.
  uint8_t reject_opcode = 0xFF;

  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    record(out, len);
    std::vector<uint8_t> frame = frames.back();
    std::vector<uint8_t> reply(len, 0);
    chip.transfer(frame.data(), len, reply.data(), _clock.now_us);
    // The emulated chip has already handled the command; only the status the driver reads is
    // replaced.
    if (frame[0] == reject_opcode && len > 1) reply[1] = 0x28; // standby, command invalid
    if (in != nullptr) memcpy(in, reply.data(), len);
    return 0;
  }

 private:
  TestClock& _clock;

 public:
  airlume::EmulatedChip chip;
};

// Counts releases of the reset line and resets the emulated chip on each, as the backend's pin does.
class CountingResetPin : public GPIOPin {
 public:
  CountingResetPin(EmulatedBus* bus, TestClock& clock)
      : GPIOPin(PIN_RESET, "RESET"), _bus(bus), _clock(clock) {
    _status = HIGH; // released at power-on
  }
  int releases = 0;
  void writePin(PinStatus s) override {
    // The old level has to be read before the base class stores the new one. Only a change from
    // LOW to HIGH counts, so writing HIGH twice is one release at most.
    bool released = s == HIGH && getStatus() == LOW;
    GPIOPin::writePin(s);
    if (!released) return;
    releases++;
    if (_bus != nullptr) _bus->chip.reset(_clock.now_us);
  }

 private:
  EmulatedBus* _bus;
  TestClock& _clock;
};

class StartupTest : public RadioRig {
 protected:
  std::shared_ptr<EmulatedBus> bus;
  std::unique_ptr<CountingResetPin> reset_pin;

  // The rig goes down while the pin still exists, because gpioBind was given a plain pointer to
  // it.
  void TearDown() override {
    RadioRig::TearDown();
    reset_pin.reset();
  }
  // A test may attach once per table row; each call binds a new pin whose count starts at 0. With
  // a null bus the pin still counts releases but has no chip to reset.
  void attach(std::shared_ptr<EmulatedBus> b) {
    bus = std::move(b);
    SPI.setChip(bus);
    reset_pin = std::make_unique<CountingResetPin>(bus.get(), clock);
    reset_pin->setSilent(true);
    gpioBind(reset_pin.get());
  }
  std::shared_ptr<EmulatedBus> emulated(bool has_tcxo) {
    airlume::ChipOptions options;
    options.has_tcxo = has_tcxo;
    return std::make_shared<EmulatedBus>(clock, options);
  }
  // std_init's result and what it printed.
  bool init(std::string& printed) {
    testing::internal::CaptureStdout();
    bool ok = radio.std_init(nullptr);
    fflush(stdout);
    printed = testing::internal::GetCapturedStdout();
    return ok;
  }
};

TEST_F(StartupTest, startUpRetriesWithoutTcxoOnlyForARefusedOrFailedCommand) {
  struct Case {
    const char* name;
    bool has_tcxo;
    uint8_t reject;
    int begins;
  } cases[] = {
      {"TCXO present", true, 0xFF, 1},
      {"oscillator fails to start", false, 0xFF, 2},
      {"TCXO command refused", true, RADIOLIB_SX126X_CMD_SET_DIO3_AS_TCXO_CTRL, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attach(emulated(c.has_tcxo));
    bus->reject_opcode = c.reject;
    std::string printed;
    EXPECT_TRUE(init(printed));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(reset_pin->releases, c.begins) << "each begin resets the chip once";
    // One frame is right for every row: a single begin sends it once, and where there are two,
    // only the first asks for a TCXO.
    EXPECT_EQ(bus->framesOf(RADIOLIB_SX126X_CMD_SET_DIO3_AS_TCXO_CTRL).size(), 1u) << "the retry has no TCXO";
    EXPECT_FLOAT_EQ(radio.getFrequency(), 869.618f);
    EXPECT_FLOAT_EQ(radio.getBandwidth(), 62.5f);
    EXPECT_EQ(radio.getSpreadingFactor(), 8);
    EXPECT_EQ(radio.getCodingRate(), 5);
    EXPECT_TRUE(wrapper.getRxBoostedGainMode());
  }
}

TEST_F(StartupTest, aChipThatDoesNotAnswerIsReportedWithoutRetry) {
  attach(nullptr); // no chip on the bus: every byte reads 0
  std::string printed;
  EXPECT_FALSE(init(printed));
  EXPECT_EQ(printed, "ERROR: radio init failed: -2\n");
  // A missing chip is no refused command, so dropping the TCXO would not help. A second begin
  // would add its own resets to these three.
  EXPECT_EQ(reset_pin->releases, 3) << "the driver's own reset attempts, one begin only";
}

TEST_F(StartupTest, anAgcResetRecalibratesAndKeepsTheGainItFound) {
  attach(emulated(true));
  std::string printed;
  ASSERT_TRUE(init(printed));
  // The gain goes on, off and on again, so a reset that forced either value would fail in one of
  // the rounds.
  for (bool boosted : {true, false, true}) {
    SCOPED_TRACE(boosted);
    ASSERT_TRUE(wrapper.setRxBoostedGainMode(boosted));
    bus->frames.clear();
    wrapper.resetAGC();
    EXPECT_EQ(wrapper.getRxBoostedGainMode(), boosted);
    auto calib = bus->framesOf(RADIOLIB_SX126X_CMD_CALIBRATE);
    ASSERT_EQ(calib.size(), 1u);
    EXPECT_EQ(calib[0], (std::vector<uint8_t>{0x89, 0x7F}));
    EXPECT_EQ(bus->framesOf(RADIOLIB_SX126X_CMD_CALIBRATE_IMAGE).size(), 1u);
    EXPECT_EQ(bus->framesOf(RADIOLIB_SX126X_CMD_SET_SLEEP).size(), 1u);
    // A gain write is an opcode, two address bytes and one value, hence the size of 4. The loop
    // keeps the last one, which is the gain the chip ends up with.
    std::vector<uint8_t> gain_write;
    for (const auto& f : bus->framesOf(RADIOLIB_SX126X_CMD_WRITE_REGISTER))
      if (f.size() == 4 && (f[1] << 8 | f[2]) == RADIOLIB_SX126X_REG_RX_GAIN) gain_write = f;
    ASSERT_EQ(gain_write.size(), 4u) << "the gain is written again, not left to the retention list";
    EXPECT_EQ(gain_write[3],
              boosted ? RADIOLIB_SX126X_RX_GAIN_BOOSTED : RADIOLIB_SX126X_RX_GAIN_POWER_SAVING);
  }
  EXPECT_FLOAT_EQ(radio.getFrequency(), 869.618f) << "configuration kept through the warm sleep";
}

} // namespace
} // namespace radio_test
