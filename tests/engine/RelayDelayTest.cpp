// Every relay asks its delay hook once: the hook may draw a random number, so a second call would
// give a delay that was never checked. A delay past 24 bits is capped and never reaches the
// priority byte.

#include <gtest/gtest.h>

#include <cstring>

#include "TestNode.h"

namespace {

class RelayDelay : public sim::SimAirTest {
 protected:
  TestNode b{air, 0xB2, "b"};
};

mesh::Packet floodAck() {
  mesh::Packet p;
  p.header = (PKT_ACK << PH_TYPE_SHIFT) | ROUTE_FLOOD;
  p.setPathHashSizeAndCount(1, 0);
  p.payload_len = 4;
  memcpy(p.payload, "\x01\x02\x03\x04", 4);
  return p;
}

mesh::Packet directText(uint8_t next_hop) {
  mesh::Packet p;
  p.header = (PKT_TEXT << PH_TYPE_SHIFT) | ROUTE_DIRECT;
  p.setPathHashSizeAndCount(1, 1);
  p.path[0] = next_hop;
  p.payload_len = 20;
  memset(p.payload, 0x5A, p.payload_len);
  return p;
}

mesh::Packet trace(uint8_t next_hop) {
  mesh::Packet p;
  p.header = (PKT_TRACE << PH_TYPE_SHIFT) | ROUTE_DIRECT;
  memset(p.payload, 0, 9);
  p.payload[9] = next_hop;
  p.payload_len = 10;
  p.path_len = 0;
  return p;
}

TEST_F(RelayDelay, eachRelayCallsItsHookOnceAndCapsTheDelay) {
  b.forward = true;
  struct Row {
    const char* what;
    mesh::Packet pkt;
    uint32_t delay;
    uint32_t priority;
  } rows[] = {
      {"flood, small delay", floodAck(), 5, 1},
      {"flood, delay past 24 bits", floodAck(), 0x3000000, 1},
      {"direct, small delay", directText(0xB2), 7, 0},
      {"direct, delay past 24 bits", directText(0xB2), 0x2000000, 0},
      {"trace, small delay", trace(0xB2), 9, 5},
      {"trace, delay past 24 bits", trace(0xB2), 0x1000000, 5},
  };
  uint8_t n = 0;
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.pkt.payload[0] ^= ++n; // a new packet each time, not a duplicate
    b.flood_delay = r.delay;
    b.direct_delay = r.delay;
    b.delay_hook_calls = 0;
    const uint32_t capped = r.delay > 0xFFFFFFu ? 0xFFFFFFu : r.delay;
    EXPECT_EQ(b.recv(&r.pkt), ACTION_RETRANSMIT(r.priority) | capped);
    EXPECT_EQ(b.delay_hook_calls, 1);
  }
}

} // namespace
