// Emulated chips joined to the real medium server on loopback, each driven by the SX126x driver in
// real time: a frame crosses the medium with the server's RSSI and SNR, two frames that overlap at a
// third station arrive there as a CRC error, and the library's C interface joins the same medium.

#include <gtest/gtest.h>

#include "LinkRadio.h"

#include <MediumServer.h>

#ifndef AIRLUME_ETHER_BINARY
#define AIRLUME_ETHER_BINARY ""
#endif

namespace {

using chiptest::ApiLink;
using chiptest::LinkRadio;
using chiptest::StationLink;

int g_received[3];
void received0() {
  g_received[0]++;
}
void received1() {
  g_received[1]++;
}
void received2() {
  g_received[2]++;
}
void (*const RECEIVED[3])() = {received0, received1, received2};

std::vector<uint8_t> payload(uint8_t seed) {
  std::vector<uint8_t> p(24);
  for (size_t i = 0; i < p.size(); i++) p[i] = uint8_t(seed ^ (i * 13));
  return p;
}

// Waits on the main thread, as the node's loop does, until `done` or 3 s.
bool serviceUntil(const std::function<bool()>& done) {
  for (int ms = 0; ms < 3000; ms++) {
    if (done()) return true;
    delay(1);
  }
  return done();
}

class EtherLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(AIRLUME_ETHER_BINARY).empty()) GTEST_SKIP() << "the medium server is not built";
    server = std::make_unique<testkit::MediumServer>(std::vector<std::string>{"--seed", "1"},
                                                     AIRLUME_ETHER_BINARY);
    ASSERT_TRUE(server->up()) << server->process().out() << server->process().err();
    for (int& r : g_received) r = 0;
  }
  void TearDown() override { gpioUnbindAll(); }

  // A node on the medium, started with 869.618 MHz, 250 kHz, SF7, 4/5, 16 symbols and listening.
  LinkRadio& node(StationLink& link, uint32_t id, uint8_t hello_flags = 0) {
    EXPECT_TRUE(link.join(id, server->address(), hello_flags));
    return start(link);
  }
  LinkRadio& start(chiptest::ChipLink& link) {
    radios.emplace_back(new LinkRadio(link, uint32_t(10 * radios.size())));
    LinkRadio& r = *radios.back();
    EXPECT_EQ(r.radio->begin(869.618f, 250.0f, 7, 5, 0x12, 22, 16, 1.8f, false), RADIOLIB_ERR_NONE);
    r.radio->setPacketReceivedAction(RECEIVED[radios.size() - 1]);
    EXPECT_EQ(r.radio->startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, 0x276, 0x002, 0), RADIOLIB_ERR_NONE);
    return r;
  }

  std::unique_ptr<testkit::MediumServer> server;
  std::vector<std::unique_ptr<LinkRadio>> radios;
};

TEST_F(EtherLoopback, FrameCrossesTheMediumWithTheLinkRssiAndSnr) {
  StationLink la, lb, lc;
  LinkRadio& a = node(la, 1);
  LinkRadio& b = node(lb, 2);
  LinkRadio& c = node(lc, 3);
  const auto p = payload(1);
  ASSERT_EQ(a.radio->startTransmit(p.data(), p.size(), 0), RADIOLIB_ERR_NONE);
  ASSERT_TRUE(serviceUntil([] { return g_received[0] == 1 && g_received[1] == 1 && g_received[2] == 1; }));
  for (LinkRadio* r : {&b, &c}) {
    ASSERT_EQ(r->radio->getPacketLength(), p.size());
    std::vector<uint8_t> got(p.size());
    EXPECT_EQ(r->radio->readData(got.data(), got.size()), RADIOLIB_ERR_NONE);
    EXPECT_EQ(got, p);
    EXPECT_FLOAT_EQ(r->radio->getRSSI(), -70.0f); // the server's default link
    EXPECT_FLOAT_EQ(r->radio->getSNR(), 10.0f);
  }
  EXPECT_EQ(a.radio->finishTransmit(), RADIOLIB_ERR_NONE);
}

TEST_F(EtherLoopback, OverlappingFramesArriveAsACrcError) {
  StationLink la, lb, lc;
  LinkRadio& a = node(la, 1);
  LinkRadio& b = node(lb, 2);
  LinkRadio& c = node(lc, 3);
  const auto pa = payload(1), pb = payload(2);
  ASSERT_EQ(a.radio->startTransmit(pa.data(), pa.size(), 0), RADIOLIB_ERR_NONE);
  ASSERT_EQ(b.radio->startTransmit(pb.data(), pb.size(), 0), RADIOLIB_ERR_NONE);
  ASSERT_TRUE(serviceUntil([] { return g_received[2] == 1; }));
  std::vector<uint8_t> got(c.radio->getPacketLength());
  EXPECT_EQ(got.size(), pa.size());
  EXPECT_EQ(c.radio->readData(got.data(), got.size()), RADIOLIB_ERR_CRC_MISMATCH);
}

// A station that asks for whole frames gets each frame in one datagram and takes it at its end by its
// own clock: intact alone, a CRC error when another frame overlapped it.
TEST_F(EtherLoopback, WholeFramesArriveIntactOrAsACrcErrorAsBefore) {
  StationLink la, lb, lc;
  LinkRadio& a = node(la, 1);
  LinkRadio& b = node(lb, 2);
  LinkRadio& c = node(lc, 3, ether::HELLO_WHOLE_FRAMES);
  const auto pa = payload(1), pb = payload(2);
  ASSERT_EQ(a.radio->startTransmit(pa.data(), pa.size(), 0), RADIOLIB_ERR_NONE);
  ASSERT_TRUE(serviceUntil([] { return g_received[2] == 1; }));
  std::vector<uint8_t> got(c.radio->getPacketLength());
  ASSERT_EQ(got.size(), pa.size());
  EXPECT_EQ(c.radio->readData(got.data(), got.size()), RADIOLIB_ERR_NONE);
  EXPECT_EQ(got, pa);
  EXPECT_FLOAT_EQ(c.radio->getRSSI(), -70.0f);
  EXPECT_FLOAT_EQ(c.radio->getSNR(), 10.0f);

  ASSERT_EQ(c.radio->startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, 0x276, 0x002, 0), RADIOLIB_ERR_NONE);
  ASSERT_TRUE(
      serviceUntil([] { return g_received[0] >= 1 && g_received[1] >= 1; })); // a's TxDone, b's RxDone
  ASSERT_EQ(b.radio->startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, 0x276, 0x002, 0), RADIOLIB_ERR_NONE);
  ASSERT_EQ(a.radio->startTransmit(pa.data(), pa.size(), 0), RADIOLIB_ERR_NONE);
  ASSERT_EQ(b.radio->startTransmit(pb.data(), pb.size(), 0), RADIOLIB_ERR_NONE);
  ASSERT_TRUE(serviceUntil([] { return g_received[2] == 2; }));
  got.assign(c.radio->getPacketLength(), 0);
  EXPECT_EQ(got.size(), pa.size());
  EXPECT_EQ(c.radio->readData(got.data(), got.size()), RADIOLIB_ERR_CRC_MISMATCH);
}

TEST_F(EtherLoopback, LibraryInterfaceJoinsTheSameMedium) {
  ApiLink api;
  ASSERT_TRUE(api.join(4, server->address()));
  LinkRadio& a = start(api);
  StationLink lb;
  LinkRadio& b = node(lb, 5);
  const auto p = payload(3);
  ASSERT_EQ(a.radio->startTransmit(p.data(), p.size(), 0), RADIOLIB_ERR_NONE);
  ASSERT_TRUE(serviceUntil([] { return g_received[1] == 1; }));
  std::vector<uint8_t> got(p.size());
  EXPECT_EQ(b.radio->readData(got.data(), got.size()), RADIOLIB_ERR_NONE);
  EXPECT_EQ(got, p);
  // And back.
  ASSERT_EQ(a.radio->startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, 0x276, 0x002, 0), RADIOLIB_ERR_NONE);
  ASSERT_EQ(b.radio->startTransmit(p.data(), 8, 0), RADIOLIB_ERR_NONE);
  ASSERT_TRUE(serviceUntil([] { return g_received[0] >= 2; })); // TxDone earlier, now RxDone
  EXPECT_EQ(a.radio->getPacketLength(), 8u);
}

} // namespace
