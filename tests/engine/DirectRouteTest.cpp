// Direct routes: only the node whose hash leads the path relays, and takes itself off the path;
// acks are heard by every node on the way and re-sent with the extra multi-part acks first;
// control data for neighbours and raw data are never relayed.

#include <Utils.h>
#include <gtest/gtest.h>

#include <cstring>

#include "TestNode.h"

namespace {

class DirectOnAir : public sim::SimAirTest {
 protected:
  TestNode a{air, 0xA1, "a"}, b{air, 0xB2, "b"}, c{air, 0xC3, "c"}, d{air, 0xD4, "d"};
  const uint8_t via_b[1] = {0xB2};
};

TEST_F(DirectOnAir, theLeadingHopRelaysWithoutItselfAndOthersDrop) {
  // a - b - c, and d beside a.
  air.chain({&a.radio, &b.radio, &c.radio});
  air.link(a.radio, d.radio);
  b.forward = d.forward = true;
  b.direct_delay = 25;
  a.addPeer(c);
  c.addPeer(a);
  a.sendDirect(a.createDatagram(PKT_TEXT, c.self_id, a.peers[0].secret, (const uint8_t*)"via b", 5), via_b,
               1);
  air.run(3000);

  EXPECT_TRUE(d.radio.sent().empty());
  auto from_b = sentBy(b.radio);
  ASSERT_EQ(from_b.size(), 1u);
  EXPECT_EQ(from_b[0].getRouteType(), ROUTE_DIRECT);
  EXPECT_EQ(from_b[0].path_len, 0);
  EXPECT_EQ(b.radio.sent()[0].start - a.radio.sent()[0].end, 25u);
  ASSERT_EQ(c.peer_data.size(), 1u);
  EXPECT_EQ(0, memcmp(c.peer_data[0].data.data(), "via b", 5));
  EXPECT_TRUE(c.radio.sent().empty());

  // The same packet again, from elsewhere: b has seen it.
  sim::SimRadio& echo = air.addRadio();
  air.link(echo, b.radio);
  echo.startSendRaw(a.radio.sent()[0].bytes.data(), static_cast<int>(a.radio.sent()[0].bytes.size()));
  air.run(3000);
  echo.onSendFinished();
  EXPECT_EQ(b.radio.sent().size(), 1u);
  EXPECT_EQ(b.tables.getNumDirectDups(), 1u);
}

TEST_F(DirectOnAir, aRelayThatMayNotForwardDrops) {
  air.chain({&a.radio, &b.radio, &c.radio});
  a.sendDirect(a.createRawData((const uint8_t*)"r", 1), via_b, 1);
  air.run(3000);
  EXPECT_TRUE(b.radio.sent().empty());
  EXPECT_EQ(b.raw_count, 0);
}

TEST_F(DirectOnAir, aRelayedAckGoesOutAsMultipartAcksThenThePlainAck) {
  // c acks along c - b - a; b sends two extra multi-part acks first.
  air.chain({&c.radio, &b.radio, &a.radio});
  b.forward = true;
  b.extra_acks = 2;
  b.direct_delay = 10;
  c.sendDirect(c.createAck(0xDEADBEEF), via_b, 1);
  air.run(5000);

  ASSERT_EQ(b.acks.size(), 1u); // the relay hears the code too
  auto from_b = sentBy(b.radio);
  ASSERT_EQ(from_b.size(), 3u);
  const unsigned long heard = c.radio.sent()[0].end;
  const uint8_t code[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(from_b[i].getPayloadType(), PKT_MULTIPART);
    EXPECT_EQ(from_b[i].payload[0], ((2 - i) << 4) | PKT_ACK);
    EXPECT_EQ(0, memcmp(&from_b[i].payload[1], code, 4));
    EXPECT_EQ(from_b[i].path_len, 0);
    EXPECT_EQ(from_b[i].getRouteType(), ROUTE_DIRECT);
  }
  EXPECT_EQ(from_b[2].getPayloadType(), PKT_ACK);
  EXPECT_EQ(0, memcmp(from_b[2].payload, code, 4));
  EXPECT_EQ(b.radio.sent()[0].start - heard, 310u);
  EXPECT_GE(b.radio.sent()[1].start - heard, 620u);
  EXPECT_GE(b.radio.sent()[2].start, b.radio.sent()[1].end);

  // a takes the code from the first part and from the plain ack; the second part is a repeat.
  ASSERT_EQ(a.acks.size(), 2u);
  EXPECT_EQ(a.acks[0].code, 0xDEADBEEFu);
  EXPECT_EQ(a.acks[0].payload_type, PKT_MULTIPART);
  EXPECT_EQ(a.acks[1].code, 0xDEADBEEFu);
  EXPECT_EQ(a.acks[1].payload_type, PKT_ACK);
}

TEST_F(DirectOnAir, aRelayedAckAlwaysEndsInThePlainAckAndItsPartsFitTheirCountField) {
  // The part count travels in 4 bits; the plain ack is what every node understands, so it goes out
  // even when the pool has no room for all the parts.
  struct Case {
    const char* what;
    uint8_t extra_acks;
    int held;      // packets of b's pool in use elsewhere while the ack comes in
    uint8_t parts; // parts that go out ahead of the plain ack
    uint8_t first; // the count the first of them carries, each next one 1 less
  } cases[] = {
      {"more extra acks than the count field holds", 40, 0, 15, 15},
      {"the pool has room for the plain ack and one part", 3, 29, 1, 3},
      {"the pool has room for the plain ack alone", 2, 30, 0, 0},
  };
  air.chain({&c.radio, &b.radio, &a.radio});
  b.forward = true;
  uint32_t code = 0x51000000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    b.extra_acks = k.extra_acks;
    std::vector<mesh::Packet*> held;
    for (int i = 0; i < k.held; i++) held.push_back(b.pool.allocNew());
    const size_t sent_before = b.radio.sent().size();
    c.sendDirect(c.createAck(++code), via_b, 1);
    air.run(8000);
    for (mesh::Packet* p : held) b.pool.free(p);

    auto from_b = sentBy(b.radio);
    from_b.erase(from_b.begin(), from_b.begin() + long(sent_before));
    ASSERT_EQ(from_b.size(), size_t(k.parts) + 1);
    for (uint8_t i = 0; i < k.parts; i++) {
      EXPECT_EQ(from_b[i].getPayloadType(), PKT_MULTIPART);
      EXPECT_EQ(from_b[i].payload[0], ((k.first - i) << 4) | PKT_ACK) << int(i);
    }
    EXPECT_EQ(from_b.back().getPayloadType(), PKT_ACK);
    EXPECT_EQ(mesh::Utils::readLE32(from_b.back().payload), code);
    ASSERT_FALSE(a.acks.empty());
    EXPECT_EQ(a.acks.back().code, code);
  }
}

TEST_F(DirectOnAir, aMultipartAckIsRebuiltAtTheNextRelay) {
  // c - b - d - a: b adds one extra part; d re-sends the part as a plain ack, later by one spacing.
  air.chain({&c.radio, &b.radio, &d.radio, &a.radio});
  b.forward = d.forward = true;
  b.extra_acks = 1;
  const uint8_t path[2] = {0xB2, 0xD4};
  c.sendDirect(c.createAck(0x11223344), path, 2);
  air.run(5000);

  auto from_d = sentBy(d.radio);
  ASSERT_EQ(from_d.size(), 2u); // the plain ack relayed, and the one rebuilt from the part
  for (const auto& p : from_d) {
    EXPECT_EQ(p.getPayloadType(), PKT_ACK);
    EXPECT_EQ(p.path_len, 0);
  }
  const unsigned long part_heard = b.radio.sent()[0].end;
  EXPECT_EQ(d.radio.sent()[1].start - part_heard, 600u); // (remaining 1 + 1) spacings
  ASSERT_EQ(a.acks.size(), 1u);                          // the second plain copy is a duplicate
}

TEST_F(DirectOnAir, anAckConsumedOnTheWayStops) {
  air.chain({&c.radio, &b.radio, &a.radio});
  b.forward = true;
  b.consume_acks = true;
  c.sendDirect(c.createAck(7), via_b, 1);
  air.run(3000);
  EXPECT_EQ(b.acks.size(), 1u);
  EXPECT_TRUE(b.radio.sent().empty());
}

TEST_F(DirectOnAir, neighbourDataIsNeverRelayed) {
  air.chain({&a.radio, &b.radio, &c.radio});
  b.forward = c.forward = true;
  const uint8_t for_neighbours[] = {0x80, 1, 2};
  const uint8_t plain_control[] = {0x00, 1, 2};
  a.sendZeroHop(a.createControlData(for_neighbours, sizeof(for_neighbours)));
  a.sendDirect(a.createControlData(for_neighbours, sizeof(for_neighbours)), via_b,
               1);                                                          // not zero-hop: ignored
  a.sendZeroHop(a.createControlData(plain_control, sizeof(plain_control))); // not for neighbours
  a.sendZeroHop(a.createRawData(plain_control, sizeof(plain_control)));
  a.sendFlood(a.createRawData(for_neighbours, sizeof(for_neighbours)), 0, 1); // raw only counts direct
  air.run(3000);
  EXPECT_EQ(b.control_count, 1);
  EXPECT_EQ(b.raw_count, 1);
  EXPECT_TRUE(b.radio.sent().empty());
  EXPECT_EQ(c.control_count + c.raw_count, 0);
}

TEST_F(DirectOnAir, scopedZeroHopCarriesItsCodes) {
  air.link(a.radio, b.radio);
  uint16_t codes[2] = {0x1234, 0};
  a.sendZeroHop(a.createAck(99), codes, 0);
  air.run(1000);
  auto from_a = sentBy(a.radio);
  ASSERT_EQ(from_a.size(), 1u);
  EXPECT_EQ(from_a[0].getRouteType(), ROUTE_SCOPED_DIRECT);
  EXPECT_EQ(from_a[0].transport_codes[0], 0x1234);
  EXPECT_EQ(b.acks.size(), 1u);
}

} // namespace
