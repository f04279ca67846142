// The capture of the air: the LoRaTap header of each record, the pcapng blocks a file gets as the
// medium tells what happens, and the medium telling every outcome to its observer.

#include "EtherTestSupport.h"
#include "capture/CaptureFile.h"
#include "capture/LoraTap.h"

#include <TempDir.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace ether;
using namespace ether_test;

namespace {

TEST(LoraTap, bandwidthIsTheNearest125kHzStepAndNeverZero) {
  const std::pair<uint32_t, uint8_t> cases[] = {{7'800, 1},   {62'500, 1},  {125'000, 1}, {187'499, 1},
                                                {187'500, 2}, {250'000, 2}, {500'000, 4}};
  for (auto [hz, step] : cases) EXPECT_EQ(loraTapBandwidth(hz), step) << hz << " Hz";
}

TEST(LoraTap, headerIsBigEndianWithSignalOfTheReception) {
  RadioParams p{869'618'000, 62'500, 8, 5, 0x12, 22, 32, FRAME_CRC_ON};
  uint8_t h[LORATAP_HEADER_SIZE];
  writeLoraTapHeader(h, p, true, -705, -75); // -70.5 dBm, -7.5 dB
  const uint8_t expected[] = {0, 0, 0, 15, 0x33, 0xD5, 0x51, 0x50, 1, 8, 68, 68, 68, uint8_t(-30), 0x12};
  EXPECT_EQ(std::vector<uint8_t>(h, h + sizeof h),
            std::vector<uint8_t>(expected, expected + sizeof expected));

  // Out-of-range signals are clamped; a frame as sent has no signal.
  writeLoraTapHeader(h, p, true, -1600, 400);
  EXPECT_EQ(h[10], 0);
  EXPECT_EQ(h[13], 127);
  writeLoraTapHeader(h, p, false, -705, -75);
  EXPECT_EQ(h[10] | h[11] | h[12] | h[13], 0);
}

// One pcapng block as read back from a file.
struct Block {
  uint32_t type;
  std::vector<uint8_t> body; // between the leading length and the trailing one
};

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Splits a file into blocks; every block must be whole, aligned and carry equal lengths at both ends.
std::vector<Block> readBlocks(const std::vector<uint8_t>& file) {
  std::vector<Block> blocks;
  size_t pos = 0;
  while (pos < file.size()) {
    EXPECT_LE(pos + 12, file.size());
    if (pos + 12 > file.size()) break;
    uint32_t len = le32(&file[pos + 4]);
    EXPECT_EQ(len % 4, 0u);
    EXPECT_LE(pos + len, file.size());
    if (len < 12 || pos + len > file.size()) break;
    EXPECT_EQ(le32(&file[pos + len - 4]), len);
    blocks.push_back({le32(&file[pos]), std::vector<uint8_t>(file.begin() + long(pos) + 8,
                                                             file.begin() + long(pos + len) - 4)});
    pos += len;
  }
  return blocks;
}

// The options of a block body from `offset` on: code -> value.
std::vector<std::pair<uint16_t, std::string>> options(const std::vector<uint8_t>& body, size_t offset) {
  std::vector<std::pair<uint16_t, std::string>> out;
  while (offset + 4 <= body.size()) {
    uint16_t code = uint16_t(body[offset] | body[offset + 1] << 8);
    uint16_t len = uint16_t(body[offset + 2] | body[offset + 3] << 8);
    if (code == 0) break;
    out.emplace_back(code,
                     std::string(body.begin() + long(offset) + 4, body.begin() + long(offset) + 4 + len));
    offset += 4 + ((len + 3u) & ~3u);
  }
  return out;
}

std::string option(const std::vector<std::pair<uint16_t, std::string>>& opts, uint16_t code) {
  for (const auto& [c, v] : opts)
    if (c == code) return v;
  return "";
}

class CaptureFileTest : public ::testing::Test {
 protected:
  testkit::TempDir dir{"capture"};
  std::string path = dir.at("capture-test.pcapng");
  std::vector<std::string> logged;
  CaptureFile capture{"test-writer", [this](const std::string& l) { logged.push_back(l); }};

  std::vector<uint8_t> fileBytes() const {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(CaptureFileTest, everyRecordLandsWholeOnItsStationsInterface) {
  std::string error;
  ASSERT_TRUE(capture.open(path, error)) << error;
  const std::string payload = "\x12\x01"
                              "frame"; // an advert header, a one-hop path
  Frame f = makeFrame(123'400, 8, 62'500, 869'618'000, payload);
  capture.sent(5'000'000, 7, 1, f);
  // After each call the file holds whole blocks only: the reader of a killed run loses nothing more.
  EXPECT_EQ(readBlocks(fileBytes()).size(), 3u);
  capture.received(5'123'400, 7, 1, {2, Heard::COLLIDED, -705, 40}, f);
  capture.received(5'123'400, 7, 1, {1, Heard::MISSED_TRANSMITTING, -700, 100}, f);
  capture.received(5'000'000, 7, 1, {3, Heard::BELOW_FLOOR, -1200, -300}, f);

  std::vector<Block> b = readBlocks(fileBytes());
  // Section header, then each station's interface before its first record.
  std::vector<uint32_t> types;
  for (const Block& x : b) types.push_back(x.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{0x0A0D0D0A, 1, 6, 1, 6, 6, 1, 6}));
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(le32(&b[0].body[0]), 0x1A2B3C4Du);
  EXPECT_EQ(option(options(b[0].body, 16), 4), "test-writer");
  for (size_t i : {1u, 3u, 6u})
    EXPECT_EQ(b[i].body[0] | b[i].body[1] << 8, 270) << "link type of block " << i;
  EXPECT_EQ(option(options(b[1].body, 8), 2), "node 1");
  EXPECT_EQ(option(options(b[3].body, 8), 2), "node 2");
  EXPECT_EQ(option(options(b[6].body, 8), 2), "node 3");

  struct Expect {
    size_t block;
    uint32_t interface;
    uint64_t time_us;
    uint32_t flags;
    std::string comment;
  };
  const Expect expect[] = {
      {2, 0, 5'000'000, 0x2, "node 1 sent frame 7 (7 bytes, 123.4 ms on air)"},
      {4, 1, 5'123'400, 0x1 | 1u << 24,
       "node 2 heard frame 7 from node 1: collided (RSSI -70.5 dBm, SNR 4.0 dB)"},
      {5, 0, 5'123'400, 0x1,
       "node 1 heard frame 7 from node 1: missed while sending (RSSI -70.0 dBm, SNR 10.0 dB)"},
      {7, 2, 5'000'000, 0x1,
       "node 3 heard frame 7 from node 1: below the floor (RSSI -120.0 dBm, SNR -30.0 dB)"},
  };
  for (const Expect& e : expect) {
    const std::vector<uint8_t>& body = b[e.block].body;
    EXPECT_EQ(le32(&body[0]), e.interface) << e.comment;
    EXPECT_EQ((uint64_t(le32(&body[4])) << 32) | le32(&body[8]), e.time_us) << e.comment;
    uint32_t len = le32(&body[12]);
    ASSERT_EQ(len, LORATAP_HEADER_SIZE + f.payload_len);
    EXPECT_EQ(le32(&body[16]), len);
    uint8_t header[LORATAP_HEADER_SIZE];
    writeLoraTapHeader(header, f.params, false, 0, 0);
    // Channel and sync word as sent; the signal fields are those of each reception.
    EXPECT_EQ(std::string(body.begin() + 20, body.begin() + 30), std::string(header, header + 10));
    EXPECT_EQ(body[20 + 14], 0x12);
    EXPECT_EQ(std::string(body.begin() + 20 + LORATAP_HEADER_SIZE, body.begin() + 20 + len), payload);
    auto opts = options(body, 20 + ((len + 3u) & ~3u));
    EXPECT_EQ(option(opts, 1), e.comment);
    std::string flags = option(opts, 2);
    ASSERT_EQ(flags.size(), 4u);
    EXPECT_EQ(le32(reinterpret_cast<const uint8_t*>(flags.data())), e.flags) << e.comment;
  }
  EXPECT_TRUE(logged.empty());
}

TEST_F(CaptureFileTest, aReaderThatGoesAwayStopsTheCaptureOnly) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string error;
  ASSERT_TRUE(capture.attach(fds[1], error)) << error;
  close(fds[0]);
  Frame f = makeFrame();
  capture.sent(1, 1, 1, f);
  capture.sent(2, 2, 1, f);
  EXPECT_TRUE(capture.failed());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("capture stopped"), std::string::npos);
  close(fds[1]);

  CaptureFile nowhere("x", nullptr);
  EXPECT_FALSE(nowhere.open("/nonexistent-folder/capture.pcapng", error));
  EXPECT_FALSE(error.empty());
}

// With reception models on, the medium tells the capture why a reception failed and how much of its
// band's duty cycle each sender used; a plain run's comments stay as they were.
TEST_F(CaptureFileTest, modelsTellWhyAReceptionFailedAndEachSendersDutyCycle) {
  std::string error;
  ASSERT_TRUE(capture.open(path, error)) << error;
  Capture out;
  LinkTable links;
  links.set(1, 3, LinkParams{-900, 100, 0.0});
  links.set(2, 3, LinkParams{-840, 100, 0.0});
  MediumLimits limits = trustingLimits();
  limits.one_frame_at_a_time = false; // node 1 sends frame 3 while its frame 1 is still on the air
  Medium medium(out, links, 1, limits);
  ReceptionModels models;
  models.capture_timing = true;
  models.duty_cycle = true;
  medium.setModels(models);
  medium.setObserver(&capture);
  uint8_t b[MAX_MESSAGE_SIZE];
  uint64_t now = 1'000'000;
  for (uint32_t id : {1u, 2u, 3u})
    medium.handleDatagram(now, peerOf(id), true, b, encodeHello(b, id, ROLE_RADIO));
  const Frame frame = makeFrame(300'000, 8, 62'500, 869'618'000);
  const Frame outside = makeFrame(300'000, 8, 62'500, 915'000'000);
  const uint64_t t0 = now;
  auto send = [&](uint64_t at, uint32_t sender, const Frame& f) {
    medium.handleDatagram(at, peerOf(sender), true, b, encodeTx(b, sender, f));
  };
  send(t0, 1, frame);           // frame 1
  send(t0 + 4'096, 2, frame);   // frame 2, 6 dB stronger, one symbol in: it takes the receiver
  send(t0 + 124'096, 1, frame); // frame 3, past frame 2's lock point: the receiver is held
  send(t0 + 500'000, 2, outside);
  medium.advance(t0 + 1'000'000);

  std::vector<std::string> comments;
  for (const Block& x : readBlocks(fileBytes())) {
    if (x.type != 6) continue;
    uint32_t len = le32(&x.body[12]);
    comments.push_back(option(options(x.body, 20 + ((len + 3u) & ~3u)), 1));
  }
  const std::vector<std::string> expected = {
      "node 1 sent frame 1 (5 bytes, 300.0 ms on air); duty cycle 0.008 % of the hour in 869.400-869.650 "
      "MHz, "
      "limit 10 %",
      "node 2 sent frame 2 (5 bytes, 300.0 ms on air); duty cycle 0.008 % of the hour in 869.400-869.650 "
      "MHz, "
      "limit 10 %",
      "node 1 sent frame 3 (5 bytes, 300.0 ms on air); duty cycle 0.017 % of the hour in 869.400-869.650 "
      "MHz, "
      "limit 10 %",
      "node 3 heard frame 1 from node 1: lost: taken by a later frame 6.0 dB above (frame 2) (RSSI -90.0 "
      "dBm, "
      "SNR 10.0 dB)",
      "node 3 heard frame 2 from node 2: intact (RSSI -84.0 dBm, SNR 10.0 dB)",
      "node 3 heard frame 3 from node 1: lost: locked on an earlier frame (frame 2, 6.0 dB above) (RSSI "
      "-90.0 "
      "dBm, SNR 10.0 dB)",
      "node 2 sent frame 4 (5 bytes, 300.0 ms on air); outside every duty-cycle band, 0.3 s on the air in "
      "the hour",
      "node 3 heard frame 4 from node 2: intact (RSSI -84.0 dBm, SNR 10.0 dB)",
  };
  EXPECT_EQ(comments, expected);
}

// Records what the medium tells its observer.
class Recorder : public AirObserver {
 public:
  std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> sends;           // time, frame, sender
  std::vector<std::tuple<uint64_t, uint32_t, uint32_t, Heard>> outcomes; // time, frame, receiver, outcome
  void sent(uint64_t t, uint32_t frame_id, uint32_t sender, const Frame&) override {
    sends.emplace_back(t, frame_id, sender);
  }
  void received(uint64_t t, uint32_t frame_id, uint32_t, const AirReception& r, const Frame&) override {
    outcomes.emplace_back(t, frame_id, r.receiver_id, r.heard);
  }
};

TEST_F(MediumFixture, observerHearsEverySendAndEveryOutcomeOnceWithTheMediumsTimes) {
  Recorder rec;
  medium->setObserver(&rec);
  for (uint32_t id = 1; id <= 4; id++) hello(id);
  link(1, 4, 0, -1200, -300); // 1 -> 4: far below the floor of SF8
  uint64_t t1 = now;
  tx(1, makeFrame(100'000)); // frame 1
  advanceBy(10'000);
  uint64_t t2 = now;
  tx(2, makeFrame(100'000)); // frame 2: overlaps frame 1 everywhere but at 4, where 1 is too weak to decode
  advanceBy(200'000);

  using S = std::tuple<uint64_t, uint32_t, uint32_t>;
  EXPECT_EQ(rec.sends, (std::vector<S>{{t1, 1, 1}, {t2, 2, 2}}));
  using O = std::tuple<uint64_t, uint32_t, uint32_t, Heard>;
  std::vector<O> expected = {
      {t1, 1, 4, Heard::BELOW_FLOOR},
      {t1 + 100'000, 1, 2, Heard::MISSED_TRANSMITTING},
      {t1 + 100'000, 1, 3, Heard::COLLIDED},
      {t2 + 100'000, 2, 1, Heard::MISSED_TRANSMITTING},
      {t2 + 100'000, 2, 3, Heard::COLLIDED},
      // Frame 1's energy still reaches 4, below the capture margin of frame 2.
      {t2 + 100'000, 2, 4, Heard::INTACT},
  };
  EXPECT_EQ(rec.outcomes, expected);
}

} // namespace
