#pragma once
// A medium driven by hand: stations are node ids at fixed loopback ports, time is a variable the test
// moves, and everything the medium sends is recorded and decoded on demand.

#include "EtherWire.h"
#include "medium/Medium.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ether_test {

using namespace ether;

struct Sent {
  Peer to;
  std::vector<uint8_t> bytes;
  Header header() const {
    Header h;
    EXPECT_TRUE(decodeHeader(bytes.data(), bytes.size(), h));
    return h;
  }
};

class Capture : public Outbox {
 public:
  std::vector<Sent> sent;
  void send(const Peer& to, const uint8_t* data, size_t len) override {
    sent.push_back({to, std::vector<uint8_t>(data, data + len)});
  }
};

inline Peer peerOf(uint32_t id) {
  return Peer{0x7F000001, uint16_t(40000 + id)};
}

inline Frame makeFrame(uint32_t airtime_us = 100'000, uint8_t sf = 8, uint32_t bw = 62'500,
                       uint32_t freq = 869'525'000, const std::string& payload = "hello") {
  Frame f;
  f.params = RadioParams{freq, bw, sf, 5, 0x12, 22, 32, FRAME_CRC_ON};
  f.airtime_us = airtime_us;
  f.payload_len = uint8_t(payload.size());
  std::copy(payload.begin(), payload.end(), f.payload);
  return f;
}

// Limits under which the medium takes each TX's airtime as claimed.
inline MediumLimits trustingLimits() {
  MediumLimits l;
  l.check_airtime = false;
  return l;
}

class MediumFixture : public ::testing::Test {
 protected:
  Capture out;
  std::unique_ptr<Medium> medium;
  uint64_t now = 5'000'000;

  void SetUp() override { make(LinkTable::fullMesh()); }

  // The model's tests place frames in time by the airtime they claim, so by default the medium takes
  // that airtime as it stands; the tests of the airtime check turn it on.
  void make(LinkTable links, uint64_t seed = 1, MediumLimits limits = trustingLimits()) {
    out.sent.clear();
    medium = std::make_unique<Medium>(out, std::move(links), seed, limits);
  }

  void deliver(const uint8_t* data, size_t len, Peer from, bool own_host = true) {
    medium->handleDatagram(now, from, own_host, data, len);
  }

  void hello(uint32_t id, uint8_t role = ROLE_RADIO, Peer from = {0, 0}) {
    uint8_t b[MAX_MESSAGE_SIZE];
    deliver(b, encodeHello(b, id, role), from.port ? from : peerOf(id));
  }

  void bye(uint32_t id, Peer from = {0, 0}) {
    uint8_t b[MAX_MESSAGE_SIZE];
    deliver(b, encodeBye(b, id), from.port ? from : peerOf(id));
  }

  void tx(uint32_t id, const Frame& f, Peer from = {0, 0}) {
    uint8_t b[MAX_MESSAGE_SIZE];
    deliver(b, encodeTx(b, id, f), from.port ? from : peerOf(id));
  }

  void link(uint32_t a, uint32_t b, uint8_t flags, int16_t rssi_x10, int16_t snr_x10, uint16_t loss_pm = 0,
            bool own_host = true) {
    uint8_t buf[MAX_MESSAGE_SIZE];
    LinkChange m{a, b, flags, rssi_x10, snr_x10, loss_pm};
    deliver(buf, encodeLink(buf, 999, m), Peer{0x7F000001, 50000}, own_host);
  }

  void advanceBy(uint64_t us) {
    now += us;
    medium->advance(now);
  }

  // Messages of one type sent to `to`, in order.
  std::vector<Sent> sentTo(const Peer& to, uint8_t type) const {
    std::vector<Sent> r;
    for (const Sent& s : out.sent)
      if (s.to == to && s.header().type == type) r.push_back(s);
    return r;
  }

  std::vector<RxEnd> rxEnds(uint32_t id) const {
    std::vector<RxEnd> r;
    for (const Sent& s : sentTo(peerOf(id), MSG_RX_END)) {
      RxEnd m;
      EXPECT_TRUE(decodeRxEnd(s.bytes.data(), s.bytes.size(), m));
      r.push_back(m);
    }
    return r;
  }

  std::vector<RxStart> rxStarts(uint32_t id) const {
    std::vector<RxStart> r;
    for (const Sent& s : sentTo(peerOf(id), MSG_RX_START)) {
      RxStart m;
      EXPECT_TRUE(decodeRxStart(s.bytes.data(), s.bytes.size(), m));
      r.push_back(m);
    }
    return r;
  }

  std::vector<TapRx> tapRx(uint32_t monitor) const {
    std::vector<TapRx> r;
    for (const Sent& s : sentTo(peerOf(monitor), MSG_TAP_RX)) {
      TapRx m;
      EXPECT_TRUE(decodeTapRx(s.bytes.data(), s.bytes.size(), m));
      r.push_back(m);
    }
    return r;
  }
};

} // namespace ether_test
