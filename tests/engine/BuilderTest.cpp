// Builders keep every payload within its bounds and return null past them; send modes give the route,
// path and priority of each kind, record the packet as seen, and hand refused packets back to the pool.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <Utils.h>

#include "TestNode.h"

namespace {

// These tests build each packet kind on one node, then check its size limit, its byte layout and
// the route, path length and priority a send gives it. Built packets come from the node's pool of
// 32, so a test releases what it builds unless a send has taken the packet over. A refused build
// is null and needs no release. The peer's hash and the node's own differ, so swapped address
// bytes would show.
class Builders : public sim::SimAirTest {
 protected:
  TestNode n{air, 0xA1, "n"};
  mesh::Identity peer = identityWithHash(0xB2);
  uint8_t secret[32] = {7};
  // Longer than the largest size asked for below, 185, so the rows just past a limit still point
  // at real memory.
  uint8_t data[200] = {};

  // Each built packet goes back to the pool; null counts as its own result.
  int payloadLenOf(mesh::Packet* p) {
    if (!p) return -1;
    // Read before the release, after which the pool may reuse the packet.
    int len = p->payload_len;
    // Builders leave the route and version bits at zero; the send call picks the route later.
    EXPECT_EQ(p->getRouteType(), 0);
    EXPECT_EQ(p->getPayloadVer(), 0);
    n.releasePacket(p);
    return len;
  }
};

// Limits come in pairs, the last length that fits and the first refused. Encrypted kinds grow to
// whole 16-byte blocks: 167 bytes of datagram become 176, plus two hashes and a 2-byte MAC, giving
// 180. A length of 168 would pad to the same 176 yet is refused, so the limit applies to the plain
// length.
TEST_F(Builders, payloadSizesAndLimits) {
  mesh::GroupChannel ch{{0x55}, {3}};
  const uint8_t path[3] = {1, 2, 3};
  struct Row {
    const char* what;
    // The whole table is built before the first check, so the 12 accepted packets are out of the
    // pool together; keep that number under 32 when adding rows.
    mesh::Packet* pkt;
    int payload_len; // -1: refused
  } rows[] = {
      {"advert, 32 bytes of app data", n.createAdvert(n.self_id, data, 32), 132},
      {"advert, 33 bytes", n.createAdvert(n.self_id, data, 33), -1},
      {"datagram, 167 bytes", n.createDatagram(PKT_TEXT, peer, secret, data, 167), 180},
      {"datagram, 168 bytes", n.createDatagram(PKT_TEXT, peer, secret, data, 168), -1},
      {"datagram of type ack", n.createDatagram(PKT_ACK, peer, secret, data, 4), -1},
      {"anonymous, 136 bytes", n.createAnonDatagram(PKT_ANON_REQUEST, n.self_id, peer, secret, data, 136),
       179},
      {"anonymous, 137 bytes", n.createAnonDatagram(PKT_ANON_REQUEST, n.self_id, peer, secret, data, 137),
       -1},
      {"anonymous of type text", n.createAnonDatagram(PKT_TEXT, n.self_id, peer, secret, data, 1), -1},
      {"group, 168 bytes", n.createGroupDatagram(PKT_GROUP_DATA, ch, data, 168), 179},
      {"group, 169 bytes", n.createGroupDatagram(PKT_GROUP_DATA, ch, data, 169), -1},
      {"group of type raw", n.createGroupDatagram(PKT_RAW, ch, data, 1), -1},
      {"path, empty, no extra", n.createPathReturn(peer, secret, nullptr, 0, 0, nullptr, 0), 20},
      {"path, 3 hops, 158 extra", n.createPathReturn(peer, secret, path, 3, 1, data, 158), 2 + 2 + 176},
      {"path, 3 hops, 159 extra", n.createPathReturn(peer, secret, path, 3, 1, data, 159), -1},
      {"path, invalid length byte", n.createPathReturn(peer, secret, path, 0xC1, 1, data, 1), -1},
      {"ack", n.createAck(0x01020304), 4},
      {"ack, 184 bytes", n.createAck(data, 184), 184},
      {"ack, 185 bytes", n.createAck(data, 185), -1},
      {"multipart ack", n.createMultiAck(0x01020304, 2), 5},
      {"multipart ack, 183 bytes", n.createMultiAck(data, 183, 1), 184},
      {"multipart ack, 184 bytes", n.createMultiAck(data, 184, 1), -1},
      {"raw, 184", n.createRawData(data, 184), 184},
      {"raw, 185", n.createRawData(data, 185), -1},
      {"control, 185", n.createControlData(data, 185), -1},
      {"trace", n.createTrace(1, 2, 3), 9},
  };
  for (const Row& r : rows) EXPECT_EQ(payloadLenOf(r.pkt), r.payload_len) << r.what;
}

TEST_F(Builders, payloadLayouts) {
  mesh::Packet* p = n.createMultiAck(0x01020304, 2);
  EXPECT_EQ(p->getPayloadType(), PKT_MULTIPART);
  // The first byte holds the remaining count, 2, in its high four bits and the ack type, 3, in its
  // low four; the code follows, lowest byte first.
  const uint8_t multi[5] = {0x23, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0, memcmp(p->payload, multi, 5));
  n.releasePacket(p);

  p = n.createPathReturn(peer, secret, nullptr, 0, 0, nullptr, 0);
  EXPECT_EQ(p->payload[0], 0xB2);
  EXPECT_EQ(p->payload[1], 0xA1);
  uint8_t plain[32];
  // Decryption starts after the two hash bytes. The other 18 are a 2-byte MAC and one 16-byte
  // block.
  ASSERT_EQ(mesh::Utils::MACThenDecrypt(secret, plain, &p->payload[2], p->payload_len - 2), 16);
  EXPECT_EQ(plain[0], 0x00);
  // With no extra data, 0xFF replaces the type passed in, which was 0.
  EXPECT_EQ(plain[1], 0xFF);
  n.releasePacket(p);

  p = n.createTrace(0x11223344, 0x55667788, 0x02);
  const uint8_t trace[9] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x02};
  EXPECT_EQ(0, memcmp(p->payload, trace, 9));
  n.releasePacket(p);

  n.rtc.setCurrentTime(0x0A0B0C0D);
  // The hex escape ends at X, which is no hex digit, so this is the two bytes 0x81 and 'X'.
  p = n.createAdvert(n.self_id, (const uint8_t*)"\x81X", 2);
  EXPECT_EQ(0, memcmp(p->payload, n.self_id.pub_key, 32));
  const uint8_t ts[4] = {0x0D, 0x0C, 0x0B, 0x0A};
  EXPECT_EQ(0, memcmp(&p->payload[32], ts, 4));
  // The signature covers key, time and app data, 32 + 4 + 2 bytes, but in the payload it sits
  // between time and app data. The signed message therefore has to be joined up again here.
  uint8_t message[38];
  memcpy(message, p->payload, 36);
  memcpy(&message[36], "\x81X", 2);
  EXPECT_TRUE(n.self_id.verify(&p->payload[36], message, 38));
  n.releasePacket(p);
}

TEST_F(Builders, sendModesSetRoutePathAndPriority) {
  struct Row {
    const char* what;
    // Deferred, so each row sends alone and the queue holds just its packet.
    std::function<void()> send;
    // The top two bits of path_len hold the hash size minus one and the low six the hop count:
    // 2-byte hashes with no hops give 0x40, two 1-byte hops give 2.
    uint8_t route, path_len;
    uint8_t priority;
  } rows[] = {
      {"flood", [&] { n.sendFlood(n.createAck(1), 0, 1); }, ROUTE_FLOOD, 0x00, 1},
      {"flood, 2-byte hashes", [&] { n.sendFlood(n.createAck(2), 0, 2); }, ROUTE_FLOOD, 0x40, 1},
      {"flood of a path",
       [&] { n.sendFlood(n.createPathReturn(peer, secret, nullptr, 0, 0, nullptr, 0), 0, 3); }, ROUTE_FLOOD,
       0x80, 2},
      {"flood of an advert", [&] { n.sendFlood(n.createAdvert(n.self_id, nullptr, 0), 0, 1); }, ROUTE_FLOOD,
       0, 3},
      {"scoped flood",
       [&] {
         uint16_t codes[2] = {0x1111, 0x2222};
         n.sendFlood(n.createAck(3), codes, 0, 1);
       },
       ROUTE_SCOPED_FLOOD, 0, 1},
      {"direct",
       [&] {
         const uint8_t path[2] = {0x42, 0x43};
         n.sendDirect(n.createAck(4), path, 2);
       },
       ROUTE_DIRECT, 2, 0},
      {"direct path",
       [&] {
         const uint8_t path[1] = {0x42};
         n.sendDirect(n.createPathReturn(peer, secret, nullptr, 0, 0, nullptr, 0), path, 1);
       },
       ROUTE_DIRECT, 1, 1},
      {"direct trace",
       [&] {
         const uint8_t hops[3] = {1, 2, 3};
         n.sendDirect(n.createTrace(1, 2, 0), hops, 3);
       },
       ROUTE_DIRECT, 0, 5},
      {"zero hop", [&] { n.sendZeroHop(n.createAck(5)); }, ROUTE_DIRECT, 0, 0},
  };
  for (const Row& r : rows) {
    r.send();
    ASSERT_EQ(n.pool.getOutboundTotal(), 1) << r.what;
    // This only looks; the packet stays queued until getNextOutbound takes it.
    mesh::Packet* p = n.pool.getOutboundByIdx(0);
    // Its priority, as the queue sees it: it goes after a more urgent packet and before an equal one
    // queued later.
    mesh::Packet* more_urgent = nullptr;
    // Nothing can go ahead of priority 0, and subtracting 1 would leave the valid range.
    if (r.priority > 0) {
      more_urgent = n.obtainNewPacket();
      n.pool.queueOutbound(more_urgent, r.priority - 1, 0);
    }
    mesh::Packet* equal = n.obtainNewPacket();
    n.pool.queueOutbound(equal, r.priority, 0);
    const uint32_t now = static_cast<uint32_t>(clock.getMillis());
    if (more_urgent) {
      EXPECT_EQ(n.pool.getNextOutbound(now), more_urgent) << r.what;
    }
    EXPECT_EQ(n.pool.getNextOutbound(now), p) << r.what;
    EXPECT_EQ(n.pool.getNextOutbound(now), equal) << r.what;

    EXPECT_EQ(p->getRouteType(), r.route) << r.what;
    EXPECT_EQ(p->path_len, r.path_len) << r.what;
    EXPECT_TRUE(n.tables.wasSeen(p)) << r.what; // an echo from a neighbour is recognised
    // A trace carries its hops in the payload, 9 + 3 = 12 bytes, which is why its path_len stays
    // 0.
    if (p->getPayloadType() == PKT_TRACE) {
      EXPECT_EQ(p->payload_len, 12) << r.what;
    }
    // Taken off the queue, the packets are the test's to release; more_urgent is null for priority
    // 0.
    for (mesh::Packet* q : {p, equal, more_urgent}) {
      if (q) n.releasePacket(q);
    }
  }
}

TEST_F(Builders, refusedSendsGiveThePacketBack) {
  uint8_t hops[176] = {};
  n.sendFlood(n.createTrace(1, 2, 0), 0, 1); // traces only go direct
  n.sendFlood(n.createAck(1), 0, 0);         // no such hash size
  n.sendFlood(n.createAck(2), 0, 4);
  n.sendDirect(n.createTrace(1, 2, 0), hops, 176); // hop list past the payload
  n.sendDirect(n.createAck(3), hops, 0xC1);        // invalid path length byte
  EXPECT_EQ(n.pool.getOutboundTotal(), 0);
  // Checked before the last send, which keeps a packet queued.
  EXPECT_EQ(n.pool.getFreeCount(), 32);
  // 9 + 175 fills the 184-byte payload exactly.
  n.sendDirect(n.createTrace(1, 2, 0), hops, 175); // the longest list that fits
  EXPECT_EQ(n.pool.getOutboundTotal(), 1);
}

} // namespace
