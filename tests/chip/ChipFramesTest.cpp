// The emulated SX1262 alone, driven by raw SPI frames: malformed frames change nothing and answer with
// an error status, every non-data byte carries the status, reads stay inside the frame, registers act
// like RAM, interrupts follow their masks, and transmit, receive and sleep keep the data sheet's timing.

#include <gtest/gtest.h>

#include <vector>

#include "EmulatedChip.h"
#include "LoraTiming.h"

namespace {

using airlume::AirFrame;
using airlume::EmulatedChip;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t STDBY_RC_OK = 0xA2, RX_OK = 0xD2, TX_OK = 0xE2;
constexpr uint8_t STDBY_RC_REJECTED = 0xA8, RX_NOT_EXECUTED = 0xDA;

struct Captured : airlume::Transmitter {
  std::vector<AirFrame> frames;
  void transmit(const AirFrame& f) override { frames.push_back(f); }
};

struct Event {
  int pin, level;
  bool operator==(const Event& o) const { return pin == o.pin && level == o.level; }
};

class ChipFrames : public ::testing::Test {
 protected:
  static void record(void* user, int pin, int level) {
    static_cast<ChipFrames*>(user)->events.push_back({pin, level});
  }

  Bytes x(Bytes out) {
    Bytes in(out.size(), 0x5A);
    chip.transfer(out.data(), out.size(), in.data(), now);
    return in;
  }
  uint8_t status() { return x({0xC0, 0x00})[1]; }
  uint16_t irq() {
    Bytes r = x({0x12, 0, 0, 0});
    return uint16_t(r[2] << 8 | r[3]);
  }
  void at(uint64_t t) {
    now = t;
    chip.advance(now);
  }
  // LoRa at 869.618 MHz, SF8, 62.5 kHz, 4/5, 16 preamble symbols, explicit header, CRC, 20 bytes.
  void configureLora() {
    for (const Bytes& f : std::vector<Bytes>{{0x8A, 0x01},
                                             {0x8B, 8, 0x03, 0x01, 0x00},
                                             {0x8C, 0x00, 16, 0x00, 20, 0x01, 0x00},
                                             {0x86, 0x36, 0x59, 0xE3, 0x53},
                                             {0x8E, 22, 0x04}})
      ASSERT_EQ(x(f)[1], STDBY_RC_OK);
  }
  void irqParams(uint16_t mask, uint16_t dio1) {
    x({0x08, uint8_t(mask >> 8), uint8_t(mask), uint8_t(dio1 >> 8), uint8_t(dio1), 0, 0, 0, 0});
  }
  AirFrame sendOne() {
    x({0x83, 0, 0, 0});
    EXPECT_FALSE(air.frames.empty());
    return air.frames.empty() ? AirFrame{} : air.frames.back();
  }
  airlume::RxStart incoming(uint32_t id, const AirFrame& f, int16_t rssi_x10 = -700) {
    airlume::RxStart rx;
    rx.frame_id = id, rx.sender_id = 9, rx.params = f.params, rx.airtime_us = f.airtime_us;
    rx.rssi_x10 = rssi_x10, rx.snr_x10 = 100, rx.payload_len = f.payload_len;
    return rx;
  }
  airlume::RxEnd ending(uint32_t id, const AirFrame& f, uint8_t outcome = ether::OUTCOME_INTACT) {
    airlume::RxEnd e;
    e.frame_id = id, e.outcome = outcome, e.rssi_x10 = -700, e.snr_x10 = 100, e.payload_len = f.payload_len;
    std::copy(f.payload, f.payload + f.payload_len, e.payload);
    return e;
  }
  // A frame as another station with our settings would send it.
  AirFrame peerFrame(uint8_t len = 20) {
    AirFrame f;
    f.params = {869617999, 62500, 8, 5, 0x12, 22, 16, ether::FRAME_CRC_ON};
    f.payload_len = len;
    for (uint8_t i = 0; i < len; i++) f.payload[i] = uint8_t(0xC0 + i);
    lora::Shape s;
    s.sf = 8, s.bw_hz = 62500, s.cr = 5, s.preamble = 16;
    f.airtime_us = lora::timeOnAirUs(s, len);
    return f;
  }

  Captured air;
  std::vector<Event> events;
  uint64_t now = 1000000;
  EmulatedChip chip{&air, record, this};
};

struct Malformed {
  const char* name;
  Bytes frame;
  bool in_rx; // sent while receiving
  uint8_t answer;
};

TEST_F(ChipFrames, MalformedFramesAnswerWithAnErrorAndChangeNothing) {
  const Malformed cases[] = {
      {"unknown opcode", {0x42, 0x00, 0x00}, false, STDBY_RC_REJECTED},
      {"modulation params too short", {0x8B, 9, 0x04}, false, STDBY_RC_REJECTED},
      {"spreading factor 13", {0x8B, 13, 0x04, 0x01, 0x00}, false, STDBY_RC_REJECTED},
      {"bandwidth code 7", {0x8B, 9, 0x07, 0x01, 0x00}, false, STDBY_RC_REJECTED},
      {"coding rate 0", {0x8B, 9, 0x04, 0x00, 0x00}, false, STDBY_RC_REJECTED},
      {"preamble of 0 symbols", {0x8C, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00}, false, STDBY_RC_REJECTED},
      {"packet params too long", {0x8C, 0, 8, 0, 0x40, 1, 0, 0, 0, 0, 0}, false, STDBY_RC_REJECTED},
      {"SetTx with two timeout bytes", {0x83, 0x00, 0x00}, false, STDBY_RC_REJECTED},
      {"SetStandby mode 2", {0x80, 0x02}, false, STDBY_RC_REJECTED},
      {"SetRfFrequency short", {0x86, 0x39, 0x30, 0x00}, false, STDBY_RC_REJECTED},
      {"SetDioIrqParams seven bytes", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}, false, STDBY_RC_REJECTED},
      {"ReadRegister without low address", {0x1D, 0x07}, false, STDBY_RC_REJECTED},
      {"WriteRegister without data", {0x0D, 0x07, 0x40}, false, STDBY_RC_REJECTED},
      {"GetIrqStatus without status byte", {0x12}, false, STDBY_RC_REJECTED},
      {"three zero bytes", {0x00, 0x00, 0x00}, false, STDBY_RC_REJECTED},
      {"power above 22 dBm", {0x8E, 23, 0x04}, false, STDBY_RC_REJECTED},
      {"fallback mode 0x50", {0x93, 0x50}, false, STDBY_RC_REJECTED},
      {"SetPacketType while receiving", {0x8A, 0x00}, true, RX_NOT_EXECUTED},
      {"SetSleep while receiving", {0x84, 0x00}, true, RX_NOT_EXECUTED},
      {"Calibrate while receiving", {0x89, 0x7F}, true, RX_NOT_EXECUTED},
      {"TCXO control while receiving", {0x97, 0x02, 0x00, 0x01, 0x40}, true, RX_NOT_EXECUTED},
  };
  configureLora();
  const AirFrame before = sendOne();
  at(now + 2000000);
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    x({0x80, 0x00});
    if (c.in_rx) x({0x82, 0xFF, 0xFF, 0xFF});
    Bytes reply = x(c.frame);
    EXPECT_EQ(reply, Bytes(c.frame.size(), c.answer));
  }
  // The modem is as it was: the same frame goes out, and the chip still takes commands.
  x({0x80, 0x00});
  AirFrame after = sendOne();
  EXPECT_EQ(after.params.spreading_factor, before.params.spreading_factor);
  EXPECT_EQ(after.params.bandwidth_hz, before.params.bandwidth_hz);
  EXPECT_EQ(after.params.coding_rate, before.params.coding_rate);
  EXPECT_EQ(after.params.preamble_symbols, before.params.preamble_symbols);
  EXPECT_EQ(after.params.frequency_hz, before.params.frequency_hz);
  EXPECT_EQ(after.params.power_dbm, before.params.power_dbm);
  EXPECT_EQ(after.payload_len, before.payload_len);
  EXPECT_EQ(after.airtime_us, before.airtime_us);
  EXPECT_EQ(status(), TX_OK);
}

TEST_F(ChipFrames, StatusFillsEveryByteThatCarriesNoData) {
  EXPECT_EQ(x({0xC0, 0x00, 0x00}), (Bytes{STDBY_RC_OK, STDBY_RC_OK, STDBY_RC_OK}));
  // GetPacketType: the type after the status, repeated once.
  EXPECT_EQ(x({0x11, 0, 0, 0}), (Bytes{STDBY_RC_OK, STDBY_RC_OK, 0x00, 0x00}));
  configureLora();
  EXPECT_EQ(x({0x11, 0, 0, 0, 0}), (Bytes{STDBY_RC_OK, STDBY_RC_OK, 0x01, 0x01, STDBY_RC_OK}));
  // ReadRegister: opcode, address and NOP positions show the status, data from byte 4.
  EXPECT_EQ(x({0x1D, 0x07, 0x40, 0, 0, 0}),
            (Bytes{STDBY_RC_OK, STDBY_RC_OK, STDBY_RC_OK, STDBY_RC_OK, 0x14, 0x24}));
  // Write commands: status only.
  EXPECT_EQ(x({0x8F, 0x10, 0x20}), Bytes(3, STDBY_RC_OK));
  x({0x82, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(x({0xC0, 0x00}), (Bytes{RX_OK, RX_OK}));
  x({0x80, 0x01});
  EXPECT_EQ(status(), 0xB2); // STDBY_XOSC
  x({0xC1});
  EXPECT_EQ(status(), 0xC2); // FS
}

TEST_F(ChipFrames, LongReadsAndWritesWrapInsideTheirSpaceAndStayInsideTheFrame) {
  // WriteBuffer of 300 bytes from offset 250 wraps round the 256-byte buffer.
  // The second lap writes inverted values, so every position shows which write reached it last.
  Bytes write = {0x0E, 250};
  for (int i = 0; i < 300; i++) write.push_back(uint8_t(i < 256 ? i : ~i));
  EXPECT_EQ(x(write)[1], STDBY_RC_OK);

  const size_t n = 300;
  Bytes frame = {0x1E, 250, 0x00};
  frame.resize(3 + n, 0x00);
  Bytes in(frame.size() + 16, 0xEE); // guard bytes past the frame
  chip.transfer(frame.data(), frame.size(), in.data(), now);
  for (size_t i = 0; i < n; i++) {
    // Bytes 256..299 of the write overwrote the first 44 positions after offset 250.
    size_t r = i % 256;
    uint8_t expect = uint8_t(r < 44 ? ~(r + 256) : r);
    ASSERT_EQ(in[3 + i], expect) << i;
  }
  for (size_t i = frame.size(); i < in.size(); i++) ASSERT_EQ(in[i], 0xEE);

  // Register addresses wrap from 0xFFFF to 0x0000.
  x({0x0D, 0xFF, 0xFF, 0x11, 0x22});
  EXPECT_EQ(x({0x1D, 0x00, 0x00, 0, 0}), (Bytes{STDBY_RC_OK, STDBY_RC_OK, STDBY_RC_OK, STDBY_RC_OK, 0x22}));

  // In and out may be one buffer, as an in-place bus transfer hands them.
  Bytes same = {0x1D, 0x07, 0x40, 0x00, 0x00, 0x00};
  chip.transfer(same.data(), same.size(), same.data(), now);
  EXPECT_EQ(same, (Bytes{STDBY_RC_OK, STDBY_RC_OK, STDBY_RC_OK, STDBY_RC_OK, 0x14, 0x24}));
  // A frame whose buffers are missing is taken without harm.
  chip.transfer(nullptr, 8, nullptr, now);
  EXPECT_EQ(status(), STDBY_RC_OK);
}

TEST_F(ChipFrames, RegistersActLikeRamExceptVersionAndRandomNumber) {
  auto reg = [this](uint16_t a) { return x({0x1D, uint8_t(a >> 8), uint8_t(a), 0, 0})[4]; };
  Bytes version = x({0x1D, 0x03, 0x20, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(std::string(version.begin() + 4, version.end()), "SX1261");
  EXPECT_EQ(reg(0x08AC), 0x94); // receive gain: power saving
  EXPECT_EQ(reg(0x08E7), 0x18); // current limit

  x({0x0D, 0x07, 0x40, 0x34, 0x44});
  EXPECT_EQ(reg(0x0740), 0x34);
  EXPECT_EQ(reg(0x0741), 0x44);
  x({0x0D, 0x03, 0x20, 'X'});
  EXPECT_EQ(reg(0x0320), 'S');

  // Bit 0 of the random number varies from read to read.
  int ones = 0;
  for (int i = 0; i < 64; i++) ones += reg(0x0819) & 1;
  EXPECT_GT(ones, 0);
  EXPECT_LT(ones, 64);
  // Selecting the high-power amplifier rewrites the current limit.
  x({0x95, 0x04, 0x07, 0x00, 0x01});
  EXPECT_EQ(reg(0x08E7), 0x38);
}

TEST_F(ChipFrames, InterruptsAppearOnlyWhenEnabledAndDio1FollowsItsMask) {
  configureLora();
  irqParams(0x0001 | 0x0200, 0x0001); // TxDone and Timeout; only TxDone on DIO1
  const AirFrame f = sendOne();
  EXPECT_EQ(f.airtime_us, 238592u);
  at(now + f.airtime_us - 1);
  EXPECT_EQ(status(), TX_OK);
  EXPECT_EQ(irq(), 0);
  EXPECT_TRUE(events.empty());
  at(now + 1);
  EXPECT_EQ(status(), STDBY_RC_OK); // the fallback mode
  EXPECT_EQ(irq(), 0x0001);
  EXPECT_EQ(events, (std::vector<Event>{{airlume::PIN_DIO1, 1}}));
  EXPECT_EQ(chip.pin(airlume::PIN_DIO1), 1);
  x({0x02, 0x00, 0x01});
  EXPECT_EQ(events, (std::vector<Event>{{airlume::PIN_DIO1, 1}, {airlume::PIN_DIO1, 0}}));

  // A receive timeout that is not enabled leaves no trace, though the chip goes back to standby.
  irqParams(0x0002, 0x0002);
  x({0x82, 0x00, 0x02, 0x80}); // 640 ticks: 10 ms
  at(now + 9999);
  EXPECT_EQ(status(), RX_OK);
  at(now + 1);
  EXPECT_EQ(status(), STDBY_RC_OK);
  EXPECT_EQ(irq(), 0);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(ChipFrames, TransmitTimeoutShorterThanTheFrameSendsNothing) {
  configureLora();
  irqParams(0x0201, 0x0201);
  x({0x83, 0x00, 0x02, 0x80}); // 10 ms for a 238 ms frame
  EXPECT_TRUE(air.frames.empty());
  at(now + 10000);
  EXPECT_EQ(irq(), 0x0200);
  EXPECT_EQ(status(), STDBY_RC_OK);
}

TEST_F(ChipFrames, ReceiveModesSingleContinuousAndTimed) {
  configureLora();
  irqParams(0x0276, 0x0002);
  const AirFrame f = peerFrame();

  // Continuous: a frame, RxDone, still receiving; a second frame is received as well.
  x({0x82, 0xFF, 0xFF, 0xFF});
  for (uint32_t id = 1; id <= 2; id++) {
    chip.rxStart(incoming(id, f), now);
    at(now + f.airtime_us);
    chip.rxEnd(ending(id, f), now);
    EXPECT_EQ(irq() & 0x0002, 0x0002);
    EXPECT_EQ(status(), RX_OK);
    x({0x02, 0x03, 0xFF});
  }
  // Single: back to standby after one frame.
  x({0x82, 0x00, 0x00, 0x00});
  chip.rxStart(incoming(3, f), now);
  at(now + f.airtime_us);
  chip.rxEnd(ending(3, f), now);
  EXPECT_EQ(status(), STDBY_RC_OK);
  Bytes stats = x({0x10, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(stats[3], 3); // packets received

  // Timed: the timer stops once a valid header has come.
  x({0x02, 0x03, 0xFF});
  x({0x82, 0x00, 0x25, 0x80}); // 9600 ticks: 150 ms, past the header but shorter than the frame
  chip.rxStart(incoming(4, f), now);
  at(now + lora::headerEndUs(8, 62500, 16));
  EXPECT_EQ(irq(), 0x0014); // preamble detected, header valid
  at(now + f.airtime_us);
  chip.rxEnd(ending(4, f), now);
  EXPECT_EQ(irq() & 0x0202, 0x0002); // received, no timeout
}

struct Mismatch {
  const char* name;
  void (*alter)(airlume::RadioParams&);
  bool received;
};

TEST_F(ChipFrames, ReceiverLocksOnlyOnFramesOfItsOwnSettingsButFeelsAllEnergy) {
  const Mismatch cases[] = {
      {"same settings", [](airlume::RadioParams&) {}, true},
      {"4 Hz away", [](airlume::RadioParams& r) { r.frequency_hz += 4; }, true},
      {"15 kHz away", [](airlume::RadioParams& r) { r.frequency_hz += 15000; }, true},
      {"16 kHz away", [](airlume::RadioParams& r) { r.frequency_hz += 16000; }, false},
      {"other spreading factor", [](airlume::RadioParams& r) { r.spreading_factor = 9; }, false},
      {"other bandwidth", [](airlume::RadioParams& r) { r.bandwidth_hz = 125000; }, false},
      {"public sync word", [](airlume::RadioParams& r) { r.sync_word = 0x34; }, false},
      {"inverted IQ", [](airlume::RadioParams& r) { r.flags |= ether::FRAME_INVERTED_IQ; }, false},
  };
  configureLora();
  irqParams(0x0276, 0x0002);
  uint32_t id = 10;
  for (const Mismatch& c : cases) {
    SCOPED_TRACE(c.name);
    x({0x02, 0x03, 0xFF});
    x({0x82, 0xFF, 0xFF, 0xFF});
    AirFrame f = peerFrame();
    c.alter(f.params);
    chip.rxStart(incoming(++id, f, -853), now);
    EXPECT_EQ(x({0x15, 0, 0})[2], 171); // -85.3 dBm read as -85.5: the energy is there either way
    at(now + f.airtime_us);
    chip.rxEnd(ending(id, f), now);
    EXPECT_EQ(irq() & 0x0006, c.received ? 0x0006 : 0x0000);
    EXPECT_EQ(x({0x15, 0, 0})[2], 240); // the noise floor, -120 dBm
  }
}

TEST_F(ChipFrames, ListenerThatStartsDuringThePreambleStillCatchesTheFrame) {
  configureLora();
  irqParams(0x0276, 0x0002);
  const AirFrame f = peerFrame();
  const uint64_t symbol = 4096;
  // 16 preamble symbols: starting 11 symbols in leaves the 5 the receiver needs; 12 do not.
  for (uint64_t late : {11u, 12u}) {
    SCOPED_TRACE(late);
    x({0x80, 0x00});
    x({0x02, 0x03, 0xFF});
    uint64_t start = now;
    chip.rxStart(incoming(uint32_t(late), f), now);
    at(start + late * symbol);
    x({0x82, 0xFF, 0xFF, 0xFF});
    at(start + f.airtime_us);
    chip.rxEnd(ending(uint32_t(late), f), now);
    EXPECT_EQ(irq() & 0x0002, late == 11 ? 0x0002 : 0x0000);
  }
}

TEST_F(ChipFrames, CorruptedFrameRaisesCrcErrorOrGoesUnnoticedWithoutCrc) {
  configureLora();
  irqParams(0x0276, 0x0002);
  x({0x82, 0xFF, 0xFF, 0xFF});
  AirFrame f = peerFrame();
  chip.rxStart(incoming(1, f), now);
  at(now + f.airtime_us);
  chip.rxEnd(ending(1, f, ether::OUTCOME_CORRUPTED), now);
  EXPECT_EQ(irq() & 0x0042, 0x0042);

  // The sender's header says there is no CRC: the receiver cannot tell, and the payload is damaged.
  x({0x02, 0x03, 0xFF});
  f.params.flags = 0;
  chip.rxStart(incoming(2, f), now);
  at(now + f.airtime_us);
  chip.rxEnd(ending(2, f, ether::OUTCOME_CORRUPTED), now);
  EXPECT_EQ(irq() & 0x0042, 0x0002);
  Bytes frame = {0x1E, 0x00, 0x00};
  frame.resize(3 + f.payload_len);
  Bytes got = x(frame);
  EXPECT_NE(Bytes(got.begin() + 3, got.end()), Bytes(f.payload, f.payload + f.payload_len));
}

// With capture timing the medium may take a frame from the receiver in its preamble (or tell it
// that it never held it): the chip lets go without an interrupt, keeps listening, and follows the
// frame that took it.
TEST_F(ChipFrames, AFrameTheMediumTookAwayEndsSilentlyAndTheReceiverFollowsTheNext) {
  configureLora();
  irqParams(0x0276, 0x0002);
  for (bool continuous : {true, false}) {
    SCOPED_TRACE(continuous ? "continuous" : "single");
    x({0x02, 0x03, 0xFF});
    x(continuous ? Bytes{0x82, 0xFF, 0xFF, 0xFF} : Bytes{0x82, 0x00, 0x00, 0x00});
    AirFrame first = peerFrame(), second = peerFrame(12);
    const uint32_t id = continuous ? 1 : 3;
    chip.rxStart(incoming(id, first, -900), now);
    at(now + 4096);
    airlume::RxEnd lost = ending(id, first, ether::OUTCOME_LOST);
    lost.payload_len = 0;
    chip.rxEnd(lost, now);
    EXPECT_EQ(irq(), 0x0004) << "preamble detected, nothing more";
    EXPECT_EQ(status(), RX_OK);
    chip.rxStart(incoming(id + 1, second, -800), now);
    at(now + second.airtime_us);
    chip.rxEnd(ending(id + 1, second), now);
    EXPECT_EQ(irq() & 0x0042, 0x0002) << "received whole";
    Bytes buffer_status = x({0x13, 0, 0, 0});
    EXPECT_EQ(buffer_status[2], 12) << "the second frame's length";
  }
}

TEST_F(ChipFrames, ChannelActivityDetectionSeesMatchingFramesOnly) {
  configureLora();
  irqParams(0x0180, 0x0180);
  x({0x88, 0x02, 21, 10, 0x00, 0, 0, 0}); // 4 symbols, back to standby
  const uint64_t cad_us = 5 * 4096;
  struct Case {
    bool frame_on_air;
    uint8_t sf;
    uint16_t expect;
  } cases[] = {{false, 8, 0x0080}, {true, 8, 0x0180}, {true, 7, 0x0080}};
  uint32_t id = 1;
  for (const Case& c : cases) {
    x({0x02, 0x03, 0xFF});
    if (c.frame_on_air) {
      AirFrame f = peerFrame();
      f.params.spreading_factor = c.sf;
      chip.rxStart(incoming(id++, f), now);
    }
    x({0xC5});
    at(now + cad_us - 1);
    EXPECT_EQ(irq(), 0);
    at(now + 1);
    EXPECT_EQ(irq(), c.expect);
    EXPECT_EQ(status(), STDBY_RC_OK);
    at(now + 2000000);
  }
}

TEST_F(ChipFrames, SleepHoldsBusyHighAndWakesOnTheNextFrameOnly) {
  configureLora();
  x({0x0D, 0x07, 0x40, 0x34, 0x44}); // public sync word
  x({0x84, 0x04});                   // warm sleep
  EXPECT_EQ(events, (std::vector<Event>{{airlume::PIN_BUSY, 1}}));
  // The frame that wakes the chip is not executed, and nothing drives the bus.
  EXPECT_EQ(x({0x80, 0x01}), (Bytes{0x00, 0x00}));
  EXPECT_EQ(events.back(), (Event{airlume::PIN_BUSY, 0}));
  EXPECT_EQ(status(), STDBY_RC_OK);
  EXPECT_EQ(x({0x1D, 0x07, 0x40, 0, 0})[4], 0x34); // configuration kept
  EXPECT_EQ(x({0x11, 0, 0})[2], 0x01);

  x({0x84, 0x00}); // cold sleep
  x({0x00});
  EXPECT_EQ(x({0x1D, 0x07, 0x40, 0, 0})[4], 0x14); // configuration lost
  EXPECT_EQ(x({0x11, 0, 0})[2], 0x00);

  // Warm sleep keeps the receive gain only when it is on the retention list.
  for (bool listed : {false, true}) {
    x({0x0D, 0x02, 0x9F, uint8_t(listed ? 1 : 0), 0x08, 0xAC});
    x({0x0D, 0x08, 0xAC, 0x96});
    x({0x84, 0x04});
    x({0x00});
    EXPECT_EQ(x({0x1D, 0x08, 0xAC, 0, 0})[4], listed ? 0x96 : 0x94);
  }
}

TEST_F(ChipFrames, OscillatorThatCannotStartFailsTheCommandsThatNeedIt) {
  Captured quiet;
  EmulatedChip no_tcxo(&quiet, nullptr, nullptr, airlume::ChipOptions{false});
  auto send = [&](Bytes out) {
    Bytes in(out.size());
    no_tcxo.transfer(out.data(), out.size(), in.data(), now);
    return in[1];
  };
  EXPECT_EQ(send({0x89, 0x7F}), STDBY_RC_OK);
  EXPECT_EQ(send({0x97, 0x02, 0x00, 0x01, 0x40}), STDBY_RC_OK);
  EXPECT_EQ(send({0x89, 0x7F}), 0xAA); // execution failure
  Bytes errors = {0x17, 0, 0, 0};
  no_tcxo.transfer(errors.data(), errors.size(), errors.data(), now);
  EXPECT_TRUE(errors[3] & 0x20); // oscillator start
  no_tcxo.reset(now);
  EXPECT_EQ(send({0x89, 0x7F}), STDBY_RC_OK);
}

} // namespace

// With the transmitter's ramp (simulated time), the frame goes on the air once the chip has switched
// to TX and its amplifier has ramped, TxDone comes its airtime after that, and a standby during the
// ramp sends nothing.
TEST(ChipRamp, frameGoesOnAirAfterTheSwitchAndTheRamp) {
  struct Case {
    const char* name;
    uint8_t ramp_code;
    bool from_fs;
    uint64_t delay_us;
  };
  for (const Case& c : {Case{"from standby, RadioLib's 200 us ramp", 0x04, false, 126 + 200},
                        Case{"from standby, the shortest ramp", 0x00, false, 126 + 10},
                        Case{"from FS, the longest ramp", 0x07, true, 76 + 3400}}) {
    SCOPED_TRACE(c.name);
    Captured air;
    airlume::ChipOptions options;
    options.tx_ramp = true;
    EmulatedChip chip(&air, nullptr, nullptr, options);
    uint64_t now = 5'000'000;
    auto x = [&](Bytes out) {
      Bytes in(out.size());
      chip.transfer(out.data(), out.size(), in.data(), now);
      return in;
    };
    for (const Bytes& f : std::vector<Bytes>{{0x8A, 0x01},
                                             {0x8B, 8, 0x03, 0x01, 0x00},
                                             {0x8C, 0x00, 16, 0x00, 20, 0x01, 0x00},
                                             {0x86, 0x36, 0x59, 0xE3, 0x53},
                                             {0x8E, 22, c.ramp_code},
                                             {0x08, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0}})
      ASSERT_EQ(x(f)[1], STDBY_RC_OK);
    if (c.from_fs) x({0xC1});
    x({0x83, 0, 0, 0});
    EXPECT_TRUE(air.frames.empty());
    EXPECT_EQ(chip.nextWakeDeadline(), now + c.delay_us);
    chip.advance(now + c.delay_us - 1);
    EXPECT_TRUE(air.frames.empty());
    chip.advance(now + c.delay_us);
    ASSERT_EQ(air.frames.size(), 1u);
    const uint64_t done = now + c.delay_us + air.frames[0].airtime_us;
    EXPECT_EQ(chip.nextWakeDeadline(), done);
    chip.advance(done);
    EXPECT_EQ(chip.pin(airlume::PIN_DIO1), 1);

    x({0x02, 0xFF, 0xFF}); // clear, then a frame cut short by standby during its ramp
    x({0x83, 0, 0, 0});
    x({0x80, 0x00});
    chip.advance(now + 10'000'000);
    EXPECT_EQ(air.frames.size(), 1u);
  }
}

// A clock that jumps need only stop where the moment matters: a frame's end waiting for its report and
// a valid header nobody is told of fire just the same when the clock passes them.
TEST_F(ChipFrames, onlyTheTimersThatMatterAskForAWake) {
  configureLora();
  irqParams(0x0212, 0x0202);   // RxDone and Timeout on DIO1; header and preamble only as flags
  x({0x82, 0x00, 0x00, 0x40}); // a 1 ms window (64 ticks) must end at its moment
  EXPECT_EQ(chip.nextWakeDeadline(), now + 1000);
  x({0x82, 0xFF, 0xFF, 0xFF}); // continuous
  EXPECT_EQ(chip.nextWakeDeadline(), EmulatedChip::NO_DEADLINE);
  AirFrame f = peerFrame();
  chip.rxStart(incoming(3, f), now);
  uint64_t header_at = chip.nextDeadline();
  EXPECT_LT(header_at, now + f.airtime_us);
  EXPECT_EQ(chip.nextWakeDeadline(), EmulatedChip::NO_DEADLINE) << "the header is not on DIO1";
  chip.advance(header_at); // the header, then nothing left but forgetting a frame whose end never comes
  EXPECT_NE(chip.nextDeadline(), EmulatedChip::NO_DEADLINE);
  EXPECT_EQ(chip.nextWakeDeadline(), EmulatedChip::NO_DEADLINE);
  chip.rxEnd(ending(3, f), now + f.airtime_us);
  now += f.airtime_us;
  chip.rxStart(incoming(4, f), now);
  header_at = chip.nextDeadline();
  irqParams(0x0212, 0x0212);
  EXPECT_EQ(chip.nextWakeDeadline(), header_at) << "a valid header told on DIO1 needs its moment";
  chip.advance(header_at);
  EXPECT_EQ(chip.pin(airlume::PIN_DIO1), 1);
}

// Seeded, the random-number registers repeat for the same seed and differ for another.
TEST(ChipRandom, aSeededChipRepeatsItsRandomNumbers) {
  auto draw = [](uint64_t seed) {
    EmulatedChip chip(nullptr, nullptr, nullptr);
    chip.seedRandom(seed);
    Bytes got;
    for (int i = 0; i < 16; i++) {
      Bytes out{0x1D, 0x08, 0x19, 0, 0}, in(5);
      chip.transfer(out.data(), out.size(), in.data(), 0);
      got.push_back(in[4]);
    }
    return got;
  };
  EXPECT_EQ(draw(7), draw(7));
  EXPECT_NE(draw(7), draw(8));
}
