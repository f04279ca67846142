// Traces: each hop on the list relays once and adds the SNR it heard the trace with; whoever hears
// the trace once the list is done gets the SNRs. A hop counts only when its whole hash lies inside
// the list (a list ending inside a hash is malformed and dropped), and the SNR list never grows past
// what a path can hold.

#include <gtest/gtest.h>

#include <cstring>

#include "TestNode.h"

namespace {

class TraceOnAir : public sim::SimAirTest {
 protected:
  TestNode a{air, 0xA1, "a"}, b{air, 0xB2, "b"}, c{air, 0xC3, "c"};
};

TEST_F(TraceOnAir, collectsTheSnrOfEveryHopThereAndBack) {
  air.link(a.radio, b.radio, 5.0f);
  air.link(b.radio, c.radio, 7.25f);
  b.forward = c.forward = true;
  const uint8_t hops[3] = {0xB2, 0xC3, 0xB2};
  a.sendDirect(a.createTrace(0x01020304, 0xAABBCCDD, 0), hops, 3);
  air.run(5000);

  auto from_a = sentBy(a.radio);
  ASSERT_EQ(from_a.size(), 1u);
  EXPECT_EQ(from_a[0].payload_len, 9 + 3);
  EXPECT_EQ(from_a[0].path_len, 0);
  EXPECT_EQ(b.radio.sent().size(), 2u); // out and back
  EXPECT_EQ(c.radio.sent().size(), 1u);

  ASSERT_EQ(a.traces.size(), 1u);
  EXPECT_EQ(a.traces[0].tag, 0x01020304u);
  EXPECT_EQ(a.traces[0].auth_code, 0xAABBCCDDu);
  EXPECT_EQ(a.traces[0].flags, 0);
  EXPECT_EQ(a.traces[0].snrs, std::vector<uint8_t>({20, 29, 29})); // quarter dB per hop
  EXPECT_EQ(a.traces[0].hashes, std::vector<uint8_t>(hops, hops + 3));
}

TEST_F(TraceOnAir, wideHopHashesMatchInFull) {
  air.chain({&a.radio, &b.radio, &c.radio});
  b.forward = c.forward = true;
  uint8_t hops[8];
  memcpy(hops, b.self_id.pub_key, 4);
  memcpy(&hops[4], c.self_id.pub_key, 4);
  hops[7] ^= 0x01;                               // c's hash off by one bit in its last byte
  a.sendDirect(a.createTrace(5, 6, 2), hops, 8); // 4-byte hashes
  air.run(5000);
  EXPECT_EQ(b.radio.sent().size(), 1u);
  EXPECT_TRUE(c.radio.sent().empty());
}

// A trace as c would receive it: hop list and SNRs so far given.
mesh::Packet* traceFor(TestNode& n, uint8_t flags, const std::vector<uint8_t>& hops, uint8_t snrs_done) {
  mesh::Packet* p = n.obtainNewPacket();
  p->header = (PKT_TRACE << PH_TYPE_SHIFT) | ROUTE_DIRECT;
  memset(p->payload, 0, 9);
  p->payload[8] = flags;
  if (!hops.empty()) memcpy(&p->payload[9], hops.data(), hops.size());
  p->payload_len = static_cast<uint16_t>(9 + hops.size());
  p->path_len = snrs_done;
  memset(p->path, 0x10, snrs_done);
  p->_snr = 12;
  return p;
}

TEST_F(TraceOnAir, aHopHashCutOffByTheListsEndIsNeitherAHopNorTheEnd) {
  c.forward = true;
  // 2-byte hashes, list of 3 bytes: the second hop would be c's first key byte and whatever follows
  // the payload, here c's second key byte. Neither relayed nor reported as a finished trace.
  std::vector<uint8_t> hops = {0xB2, 0x00, c.self_id.pub_key[0]};
  mesh::Packet* p = traceFor(c, 1, hops, 1);
  p->payload[p->payload_len] = c.self_id.pub_key[1];
  EXPECT_EQ(c.recv(p), ACTION_RELEASE);
  EXPECT_TRUE(c.traces.empty());
  EXPECT_EQ(p->path_len, 1);
  c.releasePacket(p);

  // The same list with its last hash whole and used up is the end of the trace.
  hops.push_back(0x00);
  p = traceFor(c, 1, hops, 2);
  EXPECT_EQ(c.recv(p), ACTION_RELEASE);
  ASSERT_EQ(c.traces.size(), 1u);
  EXPECT_EQ(c.traces[0].hashes, hops);
  c.releasePacket(p);
}

TEST_F(TraceOnAir, theSnrListStopsAtSixtyThreeEntries) {
  b.forward = true;
  std::vector<uint8_t> hops(64, 0xB2);
  mesh::Packet* p = traceFor(b, 0, hops, 62);
  mesh::DispatcherAction act = b.recv(p);
  EXPECT_EQ(act >> 24, 5u + 1); // relayed at priority 5
  EXPECT_EQ(p->path_len, 63);
  EXPECT_EQ(p->path[62], 12);
  EXPECT_TRUE(mesh::Packet::isValidPathLen(static_cast<uint8_t>(p->path_len)));
  b.releasePacket(p);

  p = traceFor(b, 0, hops, 63);
  EXPECT_EQ(b.recv(p), ACTION_RELEASE); // a 64th byte would no longer be a valid path length
  EXPECT_EQ(p->path_len, 63);
  b.releasePacket(p);
  EXPECT_TRUE(b.traces.empty());
}

TEST_F(TraceOnAir, aShortTraceIsDropped) {
  b.forward = true;
  mesh::Packet* p = traceFor(b, 0, {}, 0);
  p->payload_len = 8;
  EXPECT_EQ(b.recv(p), ACTION_RELEASE);
  EXPECT_TRUE(b.traces.empty());
  b.releasePacket(p);
}

} // namespace
