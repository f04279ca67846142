// The client's station: it announces frames with the settings and airtime the room's radio uses,
// takes only receptions that match its own settings (frequency within a quarter of the bandwidth),
// is deaf while it transmits, and hands over only frames that ended intact.

#include "EtherRadio.h"
#include "EtherWire.h"
#include "LoraSettings.h"
#include "ToaCases.h"

#include <SimAir.h>
#include <gtest/gtest.h>

#include <vector>

using namespace roomclient;

namespace {

class CapturingRadio : public EtherRadio {
 public:
  using EtherRadio::EtherRadio;
  std::vector<std::vector<uint8_t>> sent;

 protected:
  void sendDatagram(const uint8_t* data, size_t len) override { sent.emplace_back(data, data + len); }
};

class EtherRadioTest : public ::testing::Test {
 protected:
  sim::SimClock clock;
  LoraSettings settings;
  CapturingRadio radio{clock, settings};

  ether::RadioParams roomParams() {
    ether::RadioParams p;
    p.frequency_hz = settings.frequencyHz(); // the room's chip rounds through the same register
    p.bandwidth_hz = 62500;
    p.spreading_factor = 8;
    p.coding_rate = 5;
    p.sync_word = 0x12;
    p.power_dbm = 22;
    p.preamble_symbols = 32;
    p.flags = ether::FRAME_CRC_ON;
    return p;
  }
  void rxStart(uint32_t frame, const ether::RadioParams& p, uint32_t to = 0) {
    ether::RxStart m;
    m.frame_id = frame;
    m.sender_id = 5;
    m.params = p;
    m.airtime_us = 300000;
    m.payload_len = 3;
    uint8_t buf[ether::MAX_MESSAGE_SIZE];
    radio.handleDatagram(buf, ether::encodeRxStart(buf, to, m));
  }
  void rxEnd(uint32_t frame, uint8_t outcome = ether::OUTCOME_INTACT, uint32_t to = 0) {
    ether::RxEnd m;
    m.frame_id = frame;
    m.outcome = outcome;
    m.snr_x10 = 85;
    m.payload_len = outcome == ether::OUTCOME_LOST ? 0 : 3; // a lost frame's end carries nothing
    m.payload[0] = 0x11, m.payload[1] = 0x22, m.payload[2] = uint8_t(frame);
    uint8_t buf[ether::MAX_MESSAGE_SIZE];
    radio.handleDatagram(buf, ether::encodeRxEnd(buf, to, m));
  }
  // The frames handed to the node, by their last byte (the frame id).
  std::vector<int> taken() {
    std::vector<int> out;
    uint8_t b[255];
    for (int n; (n = radio.recvRaw(b, sizeof(b))) > 0;) out.push_back(b[n - 1]);
    return out;
  }
};

TEST_F(EtherRadioTest, receivesOnlyFramesThatMatchItsSettings) {
  struct Case {
    const char* what;
    void (*change)(ether::RadioParams&);
    bool heard;
  };
  const Case cases[] = {
      {"same settings", [](ether::RadioParams&) {}, true},
      {"frequency off by a quarter bandwidth", [](ether::RadioParams& p) { p.frequency_hz += 15625; }, true},
      {"frequency off by more", [](ether::RadioParams& p) { p.frequency_hz -= 15700; }, false},
      {"other spreading factor", [](ether::RadioParams& p) { p.spreading_factor = 9; }, false},
      {"other bandwidth", [](ether::RadioParams& p) { p.bandwidth_hz = 125000; }, false},
      {"public sync word", [](ether::RadioParams& p) { p.sync_word = 0x34; }, false},
      {"inverted IQ", [](ether::RadioParams& p) { p.flags |= ether::FRAME_INVERTED_IQ; }, false},
      {"other coding rate (the header says it)", [](ether::RadioParams& p) { p.coding_rate = 8; }, true},
  };
  uint32_t frame = 1;
  for (const Case& c : cases) {
    ether::RadioParams p = roomParams();
    c.change(p);
    rxStart(frame, p);
    rxEnd(frame);
    std::vector<int> got = taken();
    EXPECT_EQ(got.size(), c.heard ? 1u : 0u) << c.what;
    frame++;
  }
  EXPECT_FLOAT_EQ(radio.getLastSNR(), 8.5f);
}

TEST_F(EtherRadioTest, keepsToTheFirstFrameAndDropsCorruptedOnes) {
  rxStart(1, roomParams());
  rxStart(2, roomParams()); // overlaps: not received
  rxEnd(2);
  rxEnd(1);
  rxStart(3, roomParams());
  rxEnd(3, ether::OUTCOME_CORRUPTED);
  rxStart(4, roomParams(), /*to=*/7); // for another station
  rxEnd(4, ether::OUTCOME_INTACT, 7);
  EXPECT_EQ(taken(), std::vector<int>{1});
  EXPECT_EQ(radio.counters().frames_corrupted, 1u);
}

// With capture timing the medium may take the frame it holds from the station: it lets go, counts
// nothing, and takes the frame that follows.
TEST_F(EtherRadioTest, letsGoOfAFrameTheMediumTookAndTakesTheNext) {
  rxStart(1, roomParams());
  rxEnd(1, ether::OUTCOME_LOST);
  EXPECT_FALSE(radio.isReceiving());
  rxStart(2, roomParams());
  rxEnd(2);
  EXPECT_EQ(taken(), std::vector<int>{2});
  EXPECT_EQ(radio.counters().frames_corrupted, 0u);
}

TEST_F(EtherRadioTest, channelIsBusyWhileAFrameIsArriving) {
  EXPECT_FALSE(radio.isReceiving());
  rxStart(1, roomParams());
  EXPECT_TRUE(radio.isReceiving());
  rxEnd(1);
  EXPECT_FALSE(radio.isReceiving());
  rxStart(2, roomParams()); // its end never comes: given up after its airtime and a grace time
  clock.advance(900);
  EXPECT_FALSE(radio.isReceiving());
}

TEST_F(EtherRadioTest, transmitsWithTheRoomsSettingsAndIsDeafMeanwhile) {
  const uint8_t frame[] = {0x09, 0x00, 0xAB, 0xCD, 0xEF};
  ASSERT_TRUE(radio.startSendRaw(frame, sizeof(frame)));
  ASSERT_EQ(radio.sent.size(), 1u);
  ether::Frame f;
  ASSERT_TRUE(ether::decodeTx(radio.sent[0].data(), radio.sent[0].size(), f));
  EXPECT_NEAR(double(f.params.frequency_hz), 869618000.0, 1.0);
  EXPECT_EQ(f.params.bandwidth_hz, 62500u);
  EXPECT_EQ(f.params.spreading_factor, 8);
  EXPECT_EQ(f.params.coding_rate, 5);
  EXPECT_EQ(f.params.sync_word, 0x12);
  EXPECT_EQ(f.params.power_dbm, 22);
  EXPECT_EQ(f.params.preamble_symbols, 32);
  EXPECT_EQ(f.params.flags, ether::FRAME_CRC_ON);
  EXPECT_EQ(f.airtime_us, timeOnAirMicros(settings, sizeof(frame)));
  EXPECT_EQ(std::vector<uint8_t>(f.payload, f.payload + f.payload_len),
            std::vector<uint8_t>(frame, frame + sizeof(frame)));

  rxStart(1, roomParams()); // deaf while transmitting
  rxEnd(1);
  EXPECT_TRUE(taken().empty());
  EXPECT_FALSE(radio.isInRecvMode());
  clock.advance(f.airtime_us / 1000);
  EXPECT_FALSE(radio.isSendComplete());
  clock.advance(1);
  EXPECT_TRUE(radio.isSendComplete());
  radio.onSendFinished();
  EXPECT_TRUE(radio.isInRecvMode());
}

// The client's frames run the table of time-on-air cases wherever its fixed preamble rule (32
// symbols up to SF8, 16 above) gives the case's preamble.
TEST(LoraSettings, timeOnAirOfTheTableCases) {
  int run = 0;
  for (const ToaCase& c : TOA_CASES) {
    LoraSettings s;
    s.sf = c.sf, s.bw_khz = c.bw_khz, s.cr = c.cr;
    if (s.preambleSymbols() != c.preamble) continue;
    EXPECT_EQ(s.shape().ldro, c.ldro) << "SF" << int(c.sf) << " " << c.bw_khz << " kHz";
    EXPECT_EQ(timeOnAirMicros(s, c.len), c.us) << "SF" << int(c.sf) << " len " << int(c.len);
    run++;
  }
  EXPECT_GE(run, 4);
}

// Every bandwidth the chip has goes on the air in the chip's own Hz, or the medium would never
// pair the client with a node on it.
TEST(LoraSettings, bandwidthsAreTheChipsOwnHz) {
  const struct {
    double khz;
    uint8_t code;
  } rows[] = {{7.8, 0x00},  {10.4, 0x08}, {15.6, 0x01},  {20.8, 0x09},  {31.25, 0x02},
              {41.7, 0x0A}, {62.5, 0x03}, {125.0, 0x04}, {250.0, 0x05}, {500.0, 0x06}};
  for (const auto& r : rows) {
    LoraSettings s;
    s.bw_khz = r.khz;
    EXPECT_EQ(s.bandwidthHz(), lora::bandwidthHz(r.code)) << r.khz << " kHz";
  }
}

TEST(EtherAddress, parses) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t ip;
    uint16_t port;
  };
  const Case cases[] = {{"127.0.0.1:47100", true, 0x7F000001, 47100},
                        {"udp://10.1.2.3:5", true, 0x0A010203, 5},
                        {"127.0.0.1", false, 0, 0},
                        {"127.0.0.1:0", false, 0, 0},
                        {"127.0.0.1:65536", false, 0, 0},
                        {"localhost:47100", true, 0x7F000001, 47100}, // host names are looked up
                        {"localhost:0", false, 0, 0},
                        {":47100", false, 0, 0},
                        {"127.0.0.1:47a", false, 0, 0}};
  for (const Case& c : cases) {
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(parseEtherAddress(c.text, ip, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

} // namespace
