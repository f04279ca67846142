// The seen table remembers the last 160 packets it recorded, whatever route a copy takes, and counts
// each duplicate it catches by the route of that copy.

#include <gtest/gtest.h>

#include <cstring>

#include <helpers/SimpleMeshTables.h>

namespace {

// The number fills the first four payload bytes and the rest are zero, so packets with the same n
// have equal content whatever their route.
mesh::Packet textPacket(uint8_t route, uint32_t n) {
  mesh::Packet p;
  p.header = static_cast<uint8_t>((PKT_TEXT << PH_TYPE_SHIFT) | route);
  p.payload_len = 8;
  memset(p.payload, 0, 8);
  memcpy(p.payload, &n, sizeof(n));
  p.path_len = 0;
  return p;
}

// Packets 0 to 159 fill the table exactly, and number 160 pushes out the oldest. The successful
// lookup in between does not renew the first packet's place.
TEST(SeenTable, forgetsAPacketAfter160Others) {
  SimpleMeshTables t;
  mesh::Packet first = textPacket(ROUTE_FLOOD, 0);
  t.markSeen(&first);
  for (uint32_t i = 1; i < 160; i++) {
    mesh::Packet p = textPacket(ROUTE_FLOOD, i);
    t.markSeen(&p);
  }
  EXPECT_TRUE(t.wasSeen(&first));
  mesh::Packet one_more = textPacket(ROUTE_FLOOD, 160);
  t.markSeen(&one_more);
  EXPECT_FALSE(t.wasSeen(&first));
  EXPECT_TRUE(t.wasSeen(&one_more));
}

TEST(SeenTable, countsDuplicatesByTheRouteOfTheCopy) {
  SimpleMeshTables t;
  mesh::Packet flood = textPacket(ROUTE_FLOOD, 7);
  mesh::Packet never = textPacket(ROUTE_FLOOD, 8);
  // A lookup that misses raises neither counter.
  EXPECT_FALSE(t.wasSeen(&never));
  EXPECT_EQ(t.getNumFloodDups() + t.getNumDirectDups(), 0u);

  t.markSeen(&flood);
  mesh::Packet direct_copy = textPacket(ROUTE_DIRECT, 7);
  direct_copy.path_len = 2; // another path does not make another packet
  direct_copy.path[0] = 0x11;
  direct_copy.path[1] = 0x22;
  EXPECT_TRUE(t.wasSeen(&direct_copy));
  EXPECT_EQ(t.getNumDirectDups(), 1u);
  EXPECT_EQ(t.getNumFloodDups(), 0u);
  // Scoped and plain floods share one counter, so this copy adds to the flood duplicates and not
  // to the direct ones.
  mesh::Packet scoped_copy = textPacket(ROUTE_SCOPED_FLOOD, 7);
  EXPECT_TRUE(t.wasSeen(&scoped_copy));
  EXPECT_EQ(t.getNumFloodDups(), 1u);
  t.resetStats();
  EXPECT_EQ(t.getNumFloodDups() + t.getNumDirectDups(), 0u);
}

// Clearing an unrecorded packet must not disturb the others, and clearing a must leave b, recorded
// right after it, in place.
TEST(SeenTable, clearForgetsOnlyThatPacket) {
  SimpleMeshTables t;
  mesh::Packet a = textPacket(ROUTE_FLOOD, 1), b = textPacket(ROUTE_FLOOD, 2), c = textPacket(ROUTE_FLOOD, 3);
  t.markSeen(&a);
  t.markSeen(&b);
  t.clear(&c); // unknown: nothing happens
  t.clear(&a);
  EXPECT_FALSE(t.wasSeen(&a));
  EXPECT_TRUE(t.wasSeen(&b));
}

// The record must be worked out from the packet's content at the time of markSeen. If it reused a
// hash kept from the preceding lookup, the old content would be found and the new one not, the
// reverse of what is expected here.
TEST(SeenTable, aPacketChangedBetweenLookupAndRecordIsRecordedAsItIsNow) {
  SimpleMeshTables t;
  mesh::Packet p = textPacket(ROUTE_FLOOD, 1);
  const mesh::Packet before = p;
  EXPECT_FALSE(t.wasSeen(&p));
  p.payload[7] ^= 1;
  t.markSeen(&p);
  EXPECT_TRUE(t.wasSeen(&p));
  EXPECT_FALSE(t.wasSeen(&before));

  mesh::Packet trace = textPacket(ROUTE_DIRECT, 2);
  trace.header = (PKT_TRACE << PH_TYPE_SHIFT) | ROUTE_DIRECT;
  const mesh::Packet trace_before = trace;
  EXPECT_FALSE(t.wasSeen(&trace));
  // Payload and type stay the same, so only the path length can tell the two traces apart. For the
  // text packets above, a changed path made no difference.
  trace.path_len = 1; // a trace's path length is part of its hash
  t.markSeen(&trace);
  EXPECT_FALSE(t.wasSeen(&trace_before));
  EXPECT_TRUE(t.wasSeen(&trace));
  mesh::Packet other_type = before;
  other_type.header = (PKT_ACK << PH_TYPE_SHIFT) | ROUTE_FLOOD;
  EXPECT_FALSE(t.wasSeen(&other_type));
}

} // namespace
