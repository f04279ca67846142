// The SX126x driver against emulated SX1262 chips, through real SPI frames on the framework's bus and
// pins, on a clock the test moves: start-up and its failures, settings that read back from the chip
// and from the frames it sends, reception with RSSI and SNR, a collision, channel activity detection,
// header detection timing, random numbers and sleep.

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "ChipRig.h"
#include "ToaCases.h"

namespace {

using rig::Bench;
using rig::RigRadio;

// Global because the driver takes a plain function as its callback. Tests that count set it to 0
// first, since it outlives each test.
int g_rises = 0;
void countRise() {
  g_rises++;
}

// Byte i is seed + 7 * i, cut to 8 bits: seed 1 gives 1, 8, 15 and so on. As 7 is odd, no value
// repeats within 256 bytes, so a shifted or swapped byte shows up in a comparison.
std::vector<uint8_t> payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(seed + 7 * i);
  return p;
}

std::vector<uint8_t> reg(RigRadio& r, uint16_t addr, size_t n) {
  std::vector<uint8_t> v(n);
  // A failed read is recorded but does not stop the test.
  EXPECT_EQ(r.radio.readRegister(addr, v.data(), n), RADIOLIB_ERR_NONE);
  return v;
}

TEST(DriverChip, StartUpSettingsReadBackFromTheChipAndFromItsFrames) {
  Bench bench;
  RigRadio& a = bench.add(1);
  ASSERT_EQ(a.beginDefault(), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.radio.setCRC(1, 0x1D0F, 0x1021, true), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.radio.setCurrentLimit(140), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.radio.setDio2AsRfSwitch(true), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.radio.setRxBoostedGainMode(true, true), RADIOLIB_ERR_NONE);

  // Each half of the sync word becomes the high half of one register byte, followed by a 4: 0x12
  // gives 0x14 and 0x24, and 0x34 further down gives 0x34 and 0x44.
  EXPECT_EQ(reg(a, 0x0740, 2), (std::vector<uint8_t>{0x14, 0x24})); // sync word 0x12
  // The register counts steps of 2.5 mA: 0x38 is 56, and 56 * 2.5 = 140.
  EXPECT_EQ(reg(a, 0x08E7, 1)[0], 0x38);                            // 140 mA
  EXPECT_EQ(reg(a, 0x08AC, 1)[0], 0x96);                            // boosted gain
  // The retention list: a count of one, then the address 0x08AC of the gain register, put there by
  // the second argument of setRxBoostedGainMode().
  EXPECT_EQ(reg(a, 0x029F, 3), (std::vector<uint8_t>{0x01, 0x08, 0xAC}));
  EXPECT_FLOAT_EQ(a.radio.getFrequency(), 869.618f);
  EXPECT_EQ(a.radio.getSpreadingFactor(), 8);

  const auto p = payload(20, 1);
  ASSERT_EQ(a.radio.startTransmit(p.data(), p.size(), 0), RADIOLIB_ERR_NONE);
  // FakeAir records a frame when its transmission starts, so the test can look at it without
  // moving the clock.
  ASSERT_EQ(bench.air.sent().size(), 1u);
  const airlume::AirFrame& f = bench.air.sent().back();
  EXPECT_EQ(f.params.frequency_hz, 869617999u); // register 0x3659E353
  EXPECT_EQ(f.params.bandwidth_hz, 62500u);
  EXPECT_EQ(f.params.spreading_factor, 8);
  EXPECT_EQ(f.params.coding_rate, 5);
  EXPECT_EQ(f.params.sync_word, 0x12);
  EXPECT_EQ(f.params.power_dbm, 22);
  EXPECT_EQ(f.params.preamble_symbols, 16);
  EXPECT_EQ(f.params.flags, ether::FRAME_CRC_ON);
  // A symbol at SF8 and 62.5 kHz lasts 4096 us. Preamble, sync and the first coded block take 16 +
  // 4.25 + 8 symbols and the rest of the 20 bytes takes 30, so 58.25 * 4096 = 238592.
  EXPECT_EQ(f.airtime_us, 238592u);
  EXPECT_EQ(a.radio.getTimeOnAir(20), 238592u);
  EXPECT_EQ(std::vector<uint8_t>(f.payload, f.payload + f.payload_len), p);

  // New parameters, as the node applies them from its preferences.
  EXPECT_EQ(a.radio.setFrequency(915.0f), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.radio.setSpreadingFactor(9), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.radio.setBandwidth(125.0f), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.radio.setCodingRate(7, false), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.radio.setPreambleLength(32), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.radio.setOutputPower(-9), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.radio.setSyncWord(0x34), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.radio.setCRC(0), RADIOLIB_ERR_NONE);
  ASSERT_EQ(a.radio.startTransmit(p.data(), 5, 0), RADIOLIB_ERR_NONE);
  // A fresh reference is needed: the second transmission appended to the vector, which may have
  // moved its elements, so f must not be used from here on.
  const airlume::AirFrame& g = bench.air.sent().back();
  EXPECT_EQ(g.params.frequency_hz, 915000000u);
  EXPECT_EQ(g.params.bandwidth_hz, 125000u);
  EXPECT_EQ(g.params.spreading_factor, 9);
  EXPECT_EQ(g.params.coding_rate, 7);
  EXPECT_EQ(g.params.sync_word, 0x34);
  EXPECT_EQ(g.params.power_dbm, -9);
  EXPECT_EQ(g.params.preamble_symbols, 32);
  EXPECT_EQ(g.params.flags, 0);
  EXPECT_EQ(g.payload_len, 5);
  EXPECT_EQ(g.airtime_us, a.radio.getTimeOnAir(5));
  EXPECT_EQ(reg(a, 0x08E7, 1)[0], 0x38); // the amplifier choice kept the current limit
}

// Three sources have to agree for each row: the table, the driver's own formula and the airtime
// the chip gives the frame it sends. Each row gets a new bench, so no setting carries over from
// the row before.
TEST(DriverChip, TimeOnAirOfDriverAndChipMatchTheDataSheet) {
  for (const ToaCase& c : TOA_CASES) {
    SCOPED_TRACE(testing::Message() << "SF" << int(c.sf) << " " << c.bw_khz << " kHz len " << int(c.len));
    Bench bench;
    RigRadio& a = bench.add(1);
    ASSERT_EQ(a.radio.begin(869.618f, c.bw_khz, c.sf, c.cr, 0x12, 14, c.preamble, 1.8f, false),
              RADIOLIB_ERR_NONE);
    EXPECT_EQ(a.radio.getTimeOnAir(c.len), c.us);
    const auto p = payload(c.len, 3);
    ASSERT_EQ(a.radio.startTransmit(p.data(), p.size(), 0), RADIOLIB_ERR_NONE);
    EXPECT_EQ(bench.air.sent().back().airtime_us, c.us);
  }
}

// At 62.5 kHz the symbol reaches 16 ms from SF10 on, and from there the low-data-rate optimisation
// shortens the coded blocks: the frame's airtime shows whether the driver switched it on.
TEST(DriverChip, LowDataRateOptimisationFromSixteenMillisecondSymbols) {
  for (uint8_t sf = 5; sf <= 12; sf++) {
    SCOPED_TRACE(testing::Message() << "SF" << int(sf));
    Bench bench;
    RigRadio& a = bench.add(1);
    ASSERT_EQ(a.radio.begin(869.618f, 62.5f, sf, 5, 0x12, 14, 16, 1.8f, false), RADIOLIB_ERR_NONE);
    lora::Shape s;
    // A symbol lasts 2^sf / 62500 s: 8.192 ms at SF9 and 16.384 ms at SF10, the first above the 16
    // ms limit. The expected shape is set by hand here, so it does not lean on the driver's
    // choice.
    s.sf = sf, s.bw_hz = 62500, s.cr = 5, s.preamble = 16, s.ldro = sf >= 10;
    const auto p = payload(40, 2);
    ASSERT_EQ(a.radio.startTransmit(p.data(), p.size(), 0), RADIOLIB_ERR_NONE);
    EXPECT_EQ(bench.air.sent().back().airtime_us, lora::timeOnAirUs(s, 40));
    EXPECT_EQ(a.radio.getTimeOnAir(40), lora::timeOnAirUs(s, 40));
  }
}

// The frame carries the register value converted back to Hz, which pins the register to the step.
TEST(DriverChip, FrequencyRegisterOfTheWorkedValues) {
  const struct {
    float mhz;
    // Near 869 MHz a float moves in steps of about 61 Hz, and the one nearest to 869.618 lies
    // about 19 Hz below it. The expected values therefore also fail a driver that carries this
    // float error into the register, whose own step is under 1 Hz.
    uint32_t hz; // register 0x39300000, 0x3659E353, 0x36586666
  } cases[] = {{915.0f, 915000000}, {869.618f, 869617999}, {869.525f, 869525000}};
  Bench bench;
  RigRadio& a = bench.add(1);
  ASSERT_EQ(a.beginDefault(), RADIOLIB_ERR_NONE);
  const auto p = payload(4, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mhz);
    ASSERT_EQ(a.radio.setFrequency(c.mhz), RADIOLIB_ERR_NONE);
    ASSERT_EQ(a.radio.startTransmit(p.data(), p.size(), 0), RADIOLIB_ERR_NONE);
    EXPECT_EQ(bench.air.sent().back().params.frequency_hz, c.hz);
  }
}

// One row of the start-up table: the two flags describe the board, the numbers go to begin(), and
// expect is the code it must return.
struct BeginCase {
  const char* name;
  bool has_tcxo;
  bool chip_on_bus;
  float freq, bw;
  uint8_t sf, cr;
  int8_t power;
  float tcxo;
  int16_t expect;
};

TEST(DriverChip, BeginReportsEachKindOfFailure) {
  // Each row that must fail differs from the first row in a single value, so the returned code can
  // be traced to that value.
  const BeginCase cases[] = {
      {"node's settings", true, true, 869.618f, 62.5f, 8, 5, 22, 1.8f, RADIOLIB_ERR_NONE},
      {"no chip on the bus", true, false, 869.618f, 62.5f, 8, 5, 22, 1.8f, RADIOLIB_ERR_CHIP_NOT_FOUND},
      {"TCXO the board lacks", false, true, 869.618f, 62.5f, 8, 5, 22, 1.8f, RADIOLIB_ERR_SPI_CMD_FAILED},
      {"no TCXO asked, none there", false, true, 869.618f, 62.5f, 8, 5, 22, 0.0f, RADIOLIB_ERR_NONE},
      {"unknown TCXO voltage", true, true, 869.618f, 62.5f, 8, 5, 22, 1.9f,
       RADIOLIB_ERR_INVALID_TCXO_VOLTAGE},
      {"spreading factor 13", true, true, 869.618f, 62.5f, 13, 5, 22, 1.8f,
       RADIOLIB_ERR_INVALID_SPREADING_FACTOR},
      {"bandwidth 63 kHz", true, true, 869.618f, 63.0f, 8, 5, 22, 1.8f, RADIOLIB_ERR_INVALID_BANDWIDTH},
      {"coding rate 4/9", true, true, 869.618f, 62.5f, 8, 9, 22, 1.8f, RADIOLIB_ERR_INVALID_CODING_RATE},
      {"23 dBm", true, true, 869.618f, 62.5f, 8, 5, 23, 1.8f, RADIOLIB_ERR_INVALID_OUTPUT_POWER},
      {"100 MHz", true, true, 100.0f, 62.5f, 8, 5, 22, 1.8f, RADIOLIB_ERR_INVALID_FREQUENCY},
  };
  for (const BeginCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    RigRadio& a = bench.add(1, airlume::ChipOptions{c.has_tcxo});
    // The constructor has already put the chip on the bus; for the row without a chip it is taken
    // off before begin() talks to it.
    a.plugChip(c.chip_on_bus);
    EXPECT_EQ(a.radio.begin(c.freq, c.bw, c.sf, c.cr, 0x12, c.power, 16, c.tcxo, false), c.expect);
  }
  // A board without a TCXO starts on the second try, without one, on the same chip.
  Bench bench;
  RigRadio& a = bench.add(1, airlume::ChipOptions{false});
  EXPECT_EQ(a.beginDefault(1.8f), RADIOLIB_ERR_SPI_CMD_FAILED);
  EXPECT_EQ(a.beginDefault(0.0f), RADIOLIB_ERR_NONE);
}

TEST(DriverChip, ChipCommandStatusesReachTheCaller) {
  Bench bench;
  RigRadio& a = bench.add(1);
  ASSERT_EQ(a.beginDefault(), RADIOLIB_ERR_NONE);
  // The modulation command takes four parameters; sending two makes the chip reject it as invalid
  // rather than as failed.
  const uint8_t all = 0x7F, short_params[2] = {8, 0x03};
  EXPECT_EQ(a.mod.SPIwriteStream(RADIOLIB_SX126X_CMD_CALIBRATE, &all, 1, true, true), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.mod.SPIwriteStream(RADIOLIB_SX126X_CMD_SET_MODULATION_PARAMS, short_params, 2),
            RADIOLIB_ERR_SPI_CMD_INVALID);
  ASSERT_EQ(a.radio.startReceive(), RADIOLIB_ERR_NONE);
  // The same bytes succeeded in standby above. While receiving, the chip refuses to calibrate, and
  // that refusal has its own error code.
  EXPECT_EQ(a.mod.SPIwriteStream(RADIOLIB_SX126X_CMD_CALIBRATE, &all, 1, true, true),
            RADIOLIB_ERR_SPI_CMD_FAILED);
  // Called straight from receive mode, without the standby() that the raw command would need
  // first.
  EXPECT_EQ(a.radio.calibrateImage(869.618f), RADIOLIB_ERR_NONE);
  ASSERT_EQ(a.radio.standby(), RADIOLIB_ERR_NONE);

  // Asleep, BUSY stays high: a command that waits for it times out until the chip is woken.
  ASSERT_EQ(a.radio.sleep(true), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.busy(), HIGH);
  uint64_t before = bench.now();
  EXPECT_EQ(a.radio.standby(RADIOLIB_SX126X_STANDBY_RC, false), RADIOLIB_ERR_SPI_CMD_TIMEOUT);
  // The wait is measured on the rig's clock, which the driver's own delays and yields push
  // forward, so the timeout passes without real waiting.
  EXPECT_GE(bench.now() - before, Module::BUSY_TIMEOUT_MS * 1000);
  EXPECT_EQ(a.radio.standby(RADIOLIB_SX126X_STANDBY_RC, true), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.busy(), LOW);
}

TEST(DriverChip, FrameSentByOneChipArrivesAtAnotherWithItsRssiAndSnr) {
  Bench bench;
  RigRadio& a = bench.add(1);
  RigRadio& b = bench.add(2);
  // Links have a direction: this sets what chip 2 hears from chip 1, and the way back keeps the
  // default.
  bench.air.setLink(1, 2, {-705, 75}); // -70.5 dBm, +7.5 dB
  ASSERT_EQ(a.beginDefault(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(b.beginDefault(), RADIOLIB_ERR_NONE);
  g_rises = 0;
  b.radio.setPacketReceivedAction(countRise);
  // The last mask, 0x002, puts only the end of a reception on DIO1. The preamble and header flags
  // raised during the frame therefore never reach countRise().
  ASSERT_EQ(b.radio.startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, 0x276, 0x002, 0), RADIOLIB_ERR_NONE);
  EXPECT_FLOAT_EQ(b.radio.getRSSI(false), -120.0f);

  const auto p = payload(20, 9);
  ASSERT_EQ(a.radio.startTransmit(p.data(), p.size(), 0), RADIOLIB_ERR_NONE);
  const uint32_t airtime = a.radio.getTimeOnAir(p.size());
  bench.advance(airtime / 2);
  bench.pump();
  EXPECT_EQ(g_rises, 0);
  EXPECT_FLOAT_EQ(b.radio.getRSSI(false), -70.5f); // the frame is on the air
  // The remainder is used rather than a second half, because two halves of an odd airtime would
  // stop 1 us short of the frame's end.
  bench.advance(airtime - airtime / 2);
  bench.pump();
  EXPECT_EQ(g_rises, 1);
  EXPECT_EQ(a.dio1(), HIGH); // transmission done

  ASSERT_EQ(b.radio.getPacketLength(true), p.size());
  std::vector<uint8_t> got(p.size());
  EXPECT_EQ(b.radio.readData(got.data(), got.size()), RADIOLIB_ERR_NONE);
  EXPECT_EQ(got, p);
  EXPECT_FLOAT_EQ(b.radio.getRSSI(), -70.5f);
  EXPECT_FLOAT_EQ(b.radio.getSNR(), 7.5f);
  // With false the driver reads the level on the air now, which is back at the noise floor;
  // without an argument it reports the last packet.
  EXPECT_FLOAT_EQ(b.radio.getRSSI(false), -120.0f);
  EXPECT_EQ(b.dio1(), LOW);           // readData cleared the interrupt
  // The mask keeps the chip mode in the status byte: 0x50 is receive, and the 0x20 checked in
  // later tests is standby.
  EXPECT_EQ(b.status() & 0x70, 0x50); // still receiving

  EXPECT_EQ(a.radio.finishTransmit(), RADIOLIB_ERR_NONE);
  EXPECT_EQ(a.dio1(), LOW);
  // A shorter read takes the head of the frame.
  std::vector<uint8_t> head(4);
  // The first read did not use the frame up: its bytes stay in the chip's buffer, so the same
  // packet can be read again.
  EXPECT_EQ(b.radio.readData(head.data(), head.size()), RADIOLIB_ERR_NONE);
  EXPECT_EQ(head, std::vector<uint8_t>(p.begin(), p.begin() + 4));
}

// Near the noise floor the chip's packet RSSI (signal plus noise) and its signal RSSI part ways; the
// driver reports the signal, which is the link's own figure.
TEST(DriverChip, PacketRssiOfAWeakFrameIsItsSignalWithoutTheNoise) {
  Bench bench;
  RigRadio& a = bench.add(1);
  RigRadio& b = bench.add(2);
  bench.air.setLink(1, 2, {-1180, -25}); // -118 dBm, -2.5 dB
  ASSERT_EQ(a.beginDefault(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(b.beginDefault(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(b.radio.startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, 0x276, 0x002, 0), RADIOLIB_ERR_NONE);
  const auto p = payload(12, 3);
  ASSERT_EQ(a.radio.startTransmit(p.data(), p.size(), 0), RADIOLIB_ERR_NONE);
  bench.advance(2000000);
  std::vector<uint8_t> got(p.size());
  ASSERT_EQ(b.radio.readData(got.data(), got.size()), RADIOLIB_ERR_NONE);

  // The packet status command is sent by hand to see the raw bytes. The answer has the status in
  // byte 1, then packet RSSI, SNR and signal RSSI. RSSI is stored as -2 times the dBm value: -116
  // gives 232 and -118 gives 236.
  const std::vector<uint8_t> status = b.exchange({0x14, 0, 0, 0, 0});
  EXPECT_EQ(status[2], 232); // RssiPkt: -118 dBm and the -120 dBm floor make -116 dBm
  EXPECT_EQ(status[4], 236); // SignalRssiPkt
  EXPECT_FLOAT_EQ(b.radio.getRSSI(), -118.0f);
  EXPECT_FLOAT_EQ(b.radio.getRSSI(true), -118.0f);
  EXPECT_FLOAT_EQ(b.radio.getSNR(), -2.5f);
}

// Covers both ends of the length range. The length travels in one byte, so 255 is the longest
// frame, and 256 must be refused rather than wrap to 0.
TEST(DriverChip, FramesOfZeroAndOfAllBytesAreSentAndLongerOnesRefused) {
  Bench bench;
  RigRadio& a = bench.add(1);
  RigRadio& b = bench.add(2);
  ASSERT_EQ(a.beginDefault(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(b.beginDefault(), RADIOLIB_ERR_NONE);
  const auto p = payload(256, 1);
  for (size_t len : {size_t(0), size_t(255)}) {
    SCOPED_TRACE(len);
    ASSERT_EQ(b.radio.startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, 0x276, 0x002, 0), RADIOLIB_ERR_NONE);
    ASSERT_EQ(a.radio.startTransmit(p.data(), len, 0), RADIOLIB_ERR_NONE);
    EXPECT_EQ(bench.air.sent().back().payload_len, len);
    EXPECT_EQ(bench.air.sent().back().airtime_us, a.radio.getTimeOnAir(len));
    // Two seconds outlast the longest frame here: 255 bytes at SF8 and 62.5 kHz take 353.25
    // symbols of 4.096 ms, about 1.45 s.
    bench.advance(2000000);
    EXPECT_EQ(b.radio.getIrqFlags() & RADIOLIB_SX126X_IRQ_RX_DONE, RADIOLIB_SX126X_IRQ_RX_DONE);
    EXPECT_EQ(b.radio.getPacketLength(true), len);
    std::vector<uint8_t> got(256);
    // A length of 0 asks for the whole packet, as the 255-byte round shows, so the buffer must
    // have room for the longest frame.
    EXPECT_EQ(b.radio.readData(got.data(), 0), RADIOLIB_ERR_NONE);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + len),
              std::vector<uint8_t>(p.begin(), p.begin() + len));
    EXPECT_EQ(a.radio.finishTransmit(), RADIOLIB_ERR_NONE);
  }
  EXPECT_EQ(a.radio.startTransmit(p.data(), 256, 0), RADIOLIB_ERR_PACKET_TOO_LONG);
}

// No link is set, so both senders reach the third chip at the same -70 dBm. Neither is 6 dB
// stronger, and FakeAir marks both frames as corrupted.
TEST(DriverChip, CollisionAtAThirdChipIsReadAsACrcError) {
  Bench bench;
  RigRadio& a = bench.add(1);
  RigRadio& b = bench.add(2);
  RigRadio& c = bench.add(3);
  for (RigRadio* r : {&a, &b, &c}) ASSERT_EQ(r->beginDefault(), RADIOLIB_ERR_NONE);
  g_rises = 0;
  c.radio.setPacketReceivedAction(countRise);
  ASSERT_EQ(c.radio.startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, 0x276, 0x002, 0), RADIOLIB_ERR_NONE);

  const auto pa = payload(20, 1), pb = payload(20, 2);
  ASSERT_EQ(a.radio.startTransmit(pa.data(), pa.size(), 0), RADIOLIB_ERR_NONE);
  // The first frame lasts about 239 ms, so a start 10 ms later overlaps it for nearly its whole
  // length.
  bench.advance(10000);
  ASSERT_EQ(b.radio.startTransmit(pb.data(), pb.size(), 0), RADIOLIB_ERR_NONE);
  bench.advance(2000000);
  bench.pump();
  EXPECT_EQ(g_rises, 1); // locked on the first frame; the second only interfered
  std::vector<uint8_t> got(c.radio.getPacketLength());
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(c.radio.readData(got.data(), got.size()), RADIOLIB_ERR_CRC_MISMATCH);

  // Alone on the air, the next frame is intact.
  ASSERT_EQ(a.radio.startTransmit(pa.data(), pa.size(), 0), RADIOLIB_ERR_NONE);
  bench.advance(2000000);
  bench.pump();
  // Nobody started reception again: with the infinite timeout the chip goes on receiving after a
  // packet, even after one with a bad CRC.
  EXPECT_EQ(g_rises, 2);
  EXPECT_EQ(c.radio.readData(got.data(), got.size()), RADIOLIB_ERR_NONE);
  EXPECT_EQ(got, pa);
}

TEST(DriverChip, ChannelScanFindsFramesOfTheSameModulationOnly) {
  Bench bench;
  RigRadio& a = bench.add(1);
  RigRadio& b = bench.add(2);
  ASSERT_EQ(a.beginDefault(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(b.beginDefault(), RADIOLIB_ERR_NONE);
  EXPECT_EQ(b.radio.scanChannel(), RADIOLIB_CHANNEL_FREE);

  const auto p = payload(40, 5);
  ASSERT_EQ(a.radio.startTransmit(p.data(), p.size(), 0), RADIOLIB_ERR_NONE);
  // The preamble and sync part lasts 20.25 symbols, about 83 ms, so at 30 ms the scan meets the
  // preamble of a frame that runs for about 341 ms.
  bench.advance(30000);
  EXPECT_EQ(b.radio.scanChannel(), RADIOLIB_LORA_DETECTED);
  EXPECT_EQ(b.status() & 0x70, 0x20); // back in standby
  // The scan clears the flags it raised, so the next operation does not take them for its own.
  EXPECT_EQ(b.radio.getIrqFlags(), 0u);
  bench.advance(2000000);
  EXPECT_EQ(b.radio.scanChannel(), RADIOLIB_CHANNEL_FREE);

  // Only the sender changes to SF7. The next scan runs while that frame is on the air and must
  // still call the channel free.
  ASSERT_EQ(a.radio.setSpreadingFactor(7), RADIOLIB_ERR_NONE);
  ASSERT_EQ(a.radio.startTransmit(p.data(), p.size(), 0), RADIOLIB_ERR_NONE);
  bench.advance(10000);
  EXPECT_EQ(b.radio.scanChannel(), RADIOLIB_CHANNEL_FREE);
}

TEST(DriverChip, PreambleAtOnceHeaderAfterItsTimeAndFlagsClearOnRequest) {
  Bench bench;
  RigRadio& a = bench.add(1);
  RigRadio& b = bench.add(2);
  ASSERT_EQ(a.beginDefault(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(b.beginDefault(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(b.radio.startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, 0x276, 0x002, 0), RADIOLIB_ERR_NONE);

  const auto p = payload(20, 4);
  // The times below are exact to 1 us and count from here, so they hold only as long as
  // startTransmit() puts the frame on the air without moving the rig's clock first.
  const uint64_t t0 = bench.now();
  const uint64_t header_us = 115712; // (16 + 4.25 + 8) symbols of 4.096 ms
  ASSERT_EQ(a.radio.startTransmit(p.data(), p.size(), 0), RADIOLIB_ERR_NONE);
  EXPECT_EQ(b.radio.getIrqFlags(), RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED);
  bench.advanceTo(t0 + header_us - 1);
  EXPECT_EQ(b.radio.getIrqFlags(), RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED);
  bench.advanceTo(t0 + header_us);
  EXPECT_EQ(b.radio.getIrqFlags(),
            uint32_t(RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED | RADIOLIB_SX126X_IRQ_HEADER_VALID));
  EXPECT_EQ(b.dio1(), LOW); // neither is routed to DIO1

  // The mask covers the preamble and header flags but not RX_DONE. The check after the frame's end
  // then shows that the earlier two are not raised again for the same frame.
  EXPECT_EQ(b.radio.clearIrqFlags(0x003C), RADIOLIB_ERR_NONE);
  EXPECT_EQ(b.radio.getIrqFlags(), 0u);
  bench.advanceTo(t0 + a.radio.getTimeOnAir(p.size()));
  EXPECT_EQ(b.radio.getIrqFlags(), RADIOLIB_SX126X_IRQ_RX_DONE);
  EXPECT_EQ(b.dio1(), HIGH);
  EXPECT_EQ(b.radio.clearIrqFlags(RADIOLIB_SX126X_IRQ_RX_DONE), RADIOLIB_ERR_NONE);
  EXPECT_EQ(b.dio1(), LOW);
}

// Random numbers have the driver change registers and the chip's mode, so the test checks the
// range of the results and also that the chip ends up as it was.
TEST(DriverChip, RandomNumbersComeFromTheChipAndLeaveItAsItWas) {
  Bench bench;
  RigRadio& a = bench.add(1);
  ASSERT_EQ(a.beginDefault(), RADIOLIB_ERR_NONE);
  std::set<int32_t> seen;
  for (int i = 0; i < 8; i++) {
    int32_t v = a.radio.random(2147483647);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 2147483647);
    seen.insert(v);
    int32_t small = a.radio.random(10);
    EXPECT_GE(small, 0);
    EXPECT_LT(small, 10);
  }
  // Eight draws from this range must give at least two different values, which rules out a
  // constant.
  EXPECT_GT(seen.size(), 1u);
  // A bound of zero or less leaves no valid range, and the driver answers 0.
  EXPECT_EQ(a.radio.random(0), 0);
  EXPECT_EQ(a.radio.random(-5), 0);
  EXPECT_EQ(reg(a, 0x08E2, 1)[0], 0x01); // LNA and mixer restored
  EXPECT_EQ(reg(a, 0x08E5, 1)[0], 0x80);
  EXPECT_EQ(a.status() & 0x70, 0x20);
}

TEST(DriverChip, WarmSleepKeepsTheConfigurationAndColdSleepLosesIt) {
  Bench bench;
  RigRadio& a = bench.add(1);
  RigRadio& b = bench.add(2);
  ASSERT_EQ(a.beginDefault(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(b.beginDefault(), RADIOLIB_ERR_NONE);
  ASSERT_EQ(a.radio.setSyncWord(0x34), RADIOLIB_ERR_NONE);
  ASSERT_EQ(a.radio.setRxBoostedGainMode(true, true), RADIOLIB_ERR_NONE);
  // The second argument is the only difference in gain setup between the two radios: with false
  // the register is written but not put on the retention list.
  ASSERT_EQ(b.radio.setRxBoostedGainMode(true, false), RADIOLIB_ERR_NONE);

  for (RigRadio* r : {&a, &b}) {
    ASSERT_EQ(r->radio.sleep(true), RADIOLIB_ERR_NONE);
    EXPECT_EQ(r->busy(), HIGH);
    // Called without arguments, standby() also wakes the chip; the status test above passes false
    // to prevent that.
    ASSERT_EQ(r->radio.standby(), RADIOLIB_ERR_NONE);
  }
  EXPECT_EQ(reg(a, 0x0740, 2), (std::vector<uint8_t>{0x34, 0x44}));
  EXPECT_EQ(reg(a, 0x08AC, 1)[0], 0x96); // on the retention list
  EXPECT_EQ(reg(b, 0x08AC, 1)[0], 0x94); // not kept

  ASSERT_EQ(a.radio.sleep(false), RADIOLIB_ERR_NONE);
  ASSERT_EQ(a.radio.standby(), RADIOLIB_ERR_NONE);
  // Cold sleep brings back the chip's start values, although 0x34 was set before. A node that
  // sleeps this way has to configure the radio again.
  EXPECT_EQ(reg(a, 0x0740, 2), (std::vector<uint8_t>{0x14, 0x24}));
  EXPECT_EQ(reg(a, 0x08AC, 1)[0], 0x94);
}

// What the bus sees when the hardware layer is not told to send whole frames.
class CountingChip : public SPIChip {
 public:
  int transfer(const uint8_t*, uint8_t* in, size_t len, bool) override {
    sizes.push_back(len);
    // The caller may pass no input buffer when it does not want the answer.
    if (in != nullptr) memset(in, 0xA2, len);
    return 0;
  }
  std::vector<size_t> sizes;
};

// The framework's own layer makes one bus transfer for each byte. The emulated chip takes each
// transfer as a whole frame, so it would see four commands instead of one, which is why RigHal
// overrides spiTransfer().
TEST(DriverChip, PlainHardwareLayerClocksOneByteAtATime) {
  SPIClass bus;
  auto counting = std::make_shared<CountingChip>();
  bus.setChip(counting);
  ArduinoHal hal(bus, SPISettings(2000000, MSBFIRST, SPI_MODE0));
  uint8_t out[4] = {0x12, 0, 0, 0}, in[4] = {};
  hal.spiTransfer(out, sizeof(out), in);
  EXPECT_EQ(counting->sizes, (std::vector<size_t>{1, 1, 1, 1}));
}

} // namespace
