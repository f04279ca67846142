// Floods: each relay appends its own hash at the originator's hash size and sends a packet once;
// copies coming back are duplicates; relaying stops at the hop limit and when forwarding is off;
// a datagram for this node is opened with the first candidate key that fits and is not relayed.

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <helpers/RoutingPolicy.h>

#include "TestNode.h"

namespace {

const uint8_t SOME_SECRET[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

class FloodOnAir : public sim::SimAirTest {
 protected:
  TestNode a{air, 0xA1, "a"}, b{air, 0xB2, "b"}, c{air, 0xC3, "c"};
};

TEST_F(FloodOnAir, relaysAppendTheirHashAtTheOriginatorsSizeAndCopiesAreDuplicates) {
  air.chain({&a.radio, &b.radio, &c.radio});
  b.forward = c.forward = true;
  mesh::Identity stranger = identityWithHash(0xD4);
  for (uint8_t size = 1; size <= 3; size++) {
    SCOPED_TRACE(static_cast<int>(size));
    const size_t sent_before = air.log().size();
    const uint32_t a_dups = a.tables.getNumFloodDups(), b_dups = b.tables.getNumFloodDups();
    a.sendFlood(a.createDatagram(PKT_TEXT, stranger, SOME_SECRET, &size, 1), 0, size);
    air.run(5000);

    ASSERT_EQ(air.log().size() - sent_before, 3u); // a's, b's relay, c's relay; nothing more
    mesh::Packet from_a = sentBy(a.radio).back(), from_b = sentBy(b.radio).back(),
                 from_c = sentBy(c.radio).back();
    EXPECT_EQ(from_a.path_len, (size - 1) << 6);
    EXPECT_EQ(from_b.getPathHashCount(), 1);
    EXPECT_EQ(from_b.getPathHashSize(), size);
    EXPECT_EQ(0, memcmp(from_b.path, b.self_id.pub_key, size));
    ASSERT_EQ(from_c.getPathHashCount(), 2);
    EXPECT_EQ(0, memcmp(&from_c.path[size], c.self_id.pub_key, size));
    EXPECT_EQ(from_c.payload_len, from_a.payload_len);
    EXPECT_EQ(0, memcmp(from_c.payload, from_a.payload, from_a.payload_len));
    // a hears b's relay of its own packet, b hears c's: both recognised.
    EXPECT_EQ(a.tables.getNumFloodDups() - a_dups, 1u);
    EXPECT_EQ(b.tables.getNumFloodDups() - b_dups, 1u);
  }
  EXPECT_EQ(b.getNumSentFlood(), 3u);
  EXPECT_EQ(b.getNumRecvFlood(), 6u); // a's three and c's three relays
}

TEST_F(FloodOnAir, nothingIsRelayedWithTheDefaultPolicy) {
  air.chain({&a.radio, &b.radio, &c.radio});
  a.sendFlood(a.createAck(0x01020304), 0, 1);
  air.run(3000);
  EXPECT_EQ(air.log().size(), 1u);
  EXPECT_EQ(b.acks.size(), 1u);
  EXPECT_TRUE(c.acks.empty());
}

TEST_F(FloodOnAir, aFullPathEndsTheFlood) {
  b.forward = true;
  struct Row {
    uint8_t hash_size, hops;
    bool relayed;
  } rows[] = {{1, 62, true}, {1, 63, false}, {2, 31, true}, {2, 32, false}, {3, 20, true}, {3, 21, false}};
  uint32_t n = 0;
  for (const Row& r : rows) {
    mesh::Packet p;
    p.header = (PKT_ACK << PH_TYPE_SHIFT) | ROUTE_FLOOD;
    p.setPathHashSizeAndCount(r.hash_size, r.hops);
    memset(p.path, 0x33, sizeof(p.path));
    p.payload_len = 4;
    n++;
    memcpy(p.payload, &n, 4);
    size_t before = b.radio.sent().size();
    b.radio.deliver(wire(p));
    air.run(3000);
    EXPECT_EQ(b.radio.sent().size() - before, r.relayed ? 1u : 0u)
        << "size " << int(r.hash_size) << " hops " << int(r.hops);
  }
}

TEST_F(FloodOnAir, aDatagramForThisNodeOpensWithTheRightCandidateAndStopsHere) {
  air.chain({&a.radio, &b.radio, &c.radio});
  b.forward = c.forward = true;
  c.addPeer(0xA1, SOME_SECRET); // a wrong key under a's hash first
  c.addPeer(a);
  a.addPeer(c);
  a.sendFlood(a.createDatagram(PKT_TEXT, c.self_id, a.peers[0].secret, (const uint8_t*)"for c", 5), 0, 1);
  air.run(5000);
  ASSERT_EQ(c.peer_data.size(), 1u);
  EXPECT_EQ(c.peer_data[0].sender_idx, 1);
  EXPECT_EQ(c.peer_data[0].type, PKT_TEXT);
  ASSERT_EQ(c.peer_data[0].data.size(), 16u); // the whole block, padding included
  EXPECT_EQ(0, memcmp(c.peer_data[0].data.data(), "for c", 5));
  EXPECT_TRUE(c.radio.sent().empty()); // consumed: not relayed
  EXPECT_TRUE(b.peer_data.empty());
}

TEST_F(FloodOnAir, aDatagramNoKeyOpensIsRelayedLikeAnyFlood) {
  air.chain({&a.radio, &b.radio, &c.radio});
  b.forward = c.forward = true;
  b.addPeer(0xA1, SOME_SECRET);
  uint8_t other_secret[32] = {9};
  a.sendFlood(a.createDatagram(PKT_REQUEST, b.self_id, other_secret, (const uint8_t*)"x", 1), 0, 1);
  air.run(5000);
  EXPECT_TRUE(b.peer_data.empty());
  EXPECT_EQ(b.radio.sent().size(), 1u);
  EXPECT_EQ(c.radio.sent().size(), 1u);
}

TEST_F(FloodOnAir, anonymousRequestsOpenWithTheSendersKeyAndStop) {
  air.chain({&a.radio, &b.radio, &c.radio});
  b.forward = c.forward = true;
  uint8_t secret[32];
  a.self_id.calcSharedSecret(secret, c.self_id);
  a.sendFlood(
      a.createAnonDatagram(PKT_ANON_REQUEST, a.self_id, c.self_id, secret, (const uint8_t*)"login", 5), 0, 1);
  air.run(5000);
  ASSERT_EQ(c.anon_data.size(), 1u);
  EXPECT_EQ(0, memcmp(c.anon_data[0].data.data(), "login", 5));
  EXPECT_TRUE(b.anon_data.empty());
  EXPECT_TRUE(c.radio.sent().empty());
}

TEST_F(FloodOnAir, channelMessagesOpenWithAMatchingChannelAndKeepFlooding) {
  air.chain({&a.radio, &b.radio, &c.radio});
  b.forward = c.forward = true;
  mesh::GroupChannel wrong{{0x77}, {1}}, right{{0x77}, {2}};
  b.channels = {wrong, right};
  a.sendFlood(a.createGroupDatagram(PKT_GROUP_TEXT, right, (const uint8_t*)"all", 3), 0, 1);
  air.run(5000);
  ASSERT_EQ(b.group_data.size(), 1u);
  EXPECT_EQ(0, memcmp(b.group_data[0].data.data(), "all", 3));
  EXPECT_EQ(b.radio.sent().size(), 1u);
  EXPECT_EQ(c.radio.sent().size(), 1u);
}

TEST_F(FloodOnAir, aBetterHeardCopyIsRelayedSooner) {
  // b hears a well (score 1), c badly (score 0); neither hears the other.
  air.setAirtime(50, 0);
  air.link(a.radio, b.radio, 10.0f);
  air.link(a.radio, c.radio, -10.0f);
  b.forward = c.forward = true;
  b.flood_delay = c.flood_delay = 0;
  a.sendFlood(a.createAck(0x0A0B0C0D), 0, 1);
  air.run(3000);
  ASSERT_EQ(a.radio.sent().size(), 1u);
  ASSERT_EQ(b.radio.sent().size(), 1u);
  ASSERT_EQ(c.radio.sent().size(), 1u);
  unsigned long heard = a.radio.sent()[0].end;
  EXPECT_LE(b.radio.sent()[0].start - heard, 1u);
  // (10^0.85 - 1) * 50 ms = 303 ms in the inbound queue first.
  EXPECT_GE(c.radio.sent()[0].start - heard, 303u);
  EXPECT_LE(c.radio.sent()[0].start - heard, 305u);
}

TEST_F(FloodOnAir, defaultDelaysAreWholeStepsOfAFixedUnit) {
  // Relays wait 0 to 4 units of 52 % of the packet's airtime; a busy channel is retried after 1 to 3
  // steps of 120 ms.
  air.setAirtime(0, 1.0f);
  mesh::Packet p;
  p.header = (PKT_TEXT << PH_TYPE_SHIFT) | ROUTE_FLOOD;
  p.path_len = 0;
  p.payload_len = 98; // 100 bytes on the air: a unit of 52 ms
  std::set<uint32_t> relay, retry;
  for (int i = 0; i < 300; i++) {
    relay.insert(a.defaultRelayDelay(&p));
    retry.insert(a.cadRetryDelay());
  }
  EXPECT_EQ(relay, (std::set<uint32_t>{0, 52, 104, 156, 208}));
  EXPECT_EQ(retry, (std::set<uint32_t>{120, 240, 360}));
}

TEST(RoutingPolicy, floodHopLimitsByKind) {
  struct Row {
    uint8_t route, type, hops;
    bool exceeded;
  } rows[] = {
      {ROUTE_FLOOD, PKT_TEXT, 5, true},         // unscoped limit 5
      {ROUTE_SCOPED_FLOOD, PKT_TEXT, 5, false}, // scoped: only the general limit
      {ROUTE_SCOPED_FLOOD, PKT_TEXT, 64 - 1, false},
      {ROUTE_SCOPED_FLOOD, PKT_ADVERT, 8, true}, // advert limit 8
      {ROUTE_SCOPED_FLOOD, PKT_ADVERT, 7, false},
      {ROUTE_FLOOD, PKT_TEXT, 4, false},
  };
  for (const Row& r : rows) {
    mesh::Packet p;
    p.header = static_cast<uint8_t>((r.type << PH_TYPE_SHIFT) | r.route);
    p.setPathHashSizeAndCount(1, r.hops);
    EXPECT_EQ(mesh::isFloodHopLimitExceeded(&p, 64, 5, 8), r.exceeded)
        << "route " << int(r.route) << " type " << int(r.type) << " hops " << int(r.hops);
  }
  mesh::Packet p;
  p.header = (PKT_TEXT << PH_TYPE_SHIFT) | ROUTE_SCOPED_FLOOD;
  p.setPathHashSizeAndCount(1, 10);
  EXPECT_TRUE(mesh::isFloodHopLimitExceeded(&p, 10, 64, 64));
}

TEST(RoutingPolicy, replyScopeChoice) {
  using mesh::chooseReplyScope;
  EXPECT_EQ(chooseReplyScope(true, true, true), mesh::REPLY_SCOPE_REQUEST);
  EXPECT_EQ(chooseReplyScope(false, true, true), mesh::REPLY_SCOPE_NONE);
  EXPECT_EQ(chooseReplyScope(false, false, true), mesh::REPLY_SCOPE_DEFAULT);
  EXPECT_EQ(chooseReplyScope(false, false, false), mesh::REPLY_SCOPE_NONE);
}

} // namespace
