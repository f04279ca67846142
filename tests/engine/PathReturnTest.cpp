// Returned paths: the addressee gets the route and the extra it carries, and, when asked and the
// path came by flood, sends the flood's own path back along the route it was given. A plaintext
// whose route or extra type lies beyond what was received delivers nothing.

#include <gtest/gtest.h>

#include <cstring>

#include <Utils.h>

#include "TestNode.h"

namespace {

class PathsOnAir : public sim::SimAirTest {
 protected:
  void SetUp() override {
    air.chain({&a.radio, &b.radio, &c.radio});
    b.forward = true;
    a.addPeer(c);
    c.addPeer(a);
  }
  TestNode a{air, 0xA1, "a"}, b{air, 0xB2, "b"}, c{air, 0xC3, "c"};
};

TEST_F(PathsOnAir, aFloodedPathIsDeliveredAndAnsweredAlongTheRouteItGave) {
  c.want_path_back = true;
  a.want_path_back = true; // a gets the answer direct, so it does not answer again
  const uint8_t route_to_a[1] = {0xB2};
  const uint8_t extra[3] = {'x', 'y', 'z'};
  a.sendFlood(a.createPathReturn(c.self_id, a.peers[0].secret, route_to_a, 1, PKT_RESPONSE, extra, 3), 0, 1);
  air.run(5000);

  ASSERT_EQ(c.paths.size(), 1u);
  EXPECT_EQ(c.paths[0].path_len, 1);
  EXPECT_EQ(c.paths[0].path, std::vector<uint8_t>({0xB2}));
  EXPECT_EQ(c.paths[0].extra_type, PKT_RESPONSE);
  ASSERT_EQ(c.paths[0].extra.size(), 16u - 3u); // the rest of the block, padding included
  EXPECT_EQ(0, memcmp(c.paths[0].extra.data(), "xyz", 3));

  auto from_c = sentBy(c.radio);
  ASSERT_EQ(from_c.size(), 1u); // the answer, and no relay of the consumed flood
  EXPECT_EQ(from_c[0].getPayloadType(), PKT_PATH);
  EXPECT_EQ(from_c[0].getRouteType(), ROUTE_DIRECT);
  EXPECT_EQ(from_c[0].path_len, 1);
  EXPECT_EQ(from_c[0].path[0], 0xB2);
  const unsigned long c_heard = b.radio.sent()[0].end;
  EXPECT_EQ(c.radio.sent()[0].start - c_heard, 500u);

  // a learns the path the flood took to c (through b) and that no extra came with it.
  ASSERT_EQ(a.paths.size(), 1u);
  EXPECT_EQ(a.paths[0].path, std::vector<uint8_t>({0xB2}));
  EXPECT_EQ(a.paths[0].extra_type, 0x0F);
  EXPECT_EQ(a.paths[0].extra.size(), 16u - 3u); // four random bytes and padding
  EXPECT_EQ(a.radio.sent().size(), 1u);
}

TEST_F(PathsOnAir, aPathThatCameDirectIsNotAnswered) {
  c.want_path_back = true;
  const uint8_t route_to_a[1] = {0xB2};
  a.sendDirect(a.createPathReturn(c.self_id, a.peers[0].secret, route_to_a, 1, 0, nullptr, 0), route_to_a, 1);
  air.run(5000);
  EXPECT_EQ(c.paths.size(), 1u);
  EXPECT_TRUE(c.radio.sent().empty());
}

// A flood PKT_PATH from a to c whose plaintext the test writes itself.
mesh::Packet handMadePath(const TestNode& from, const TestNode& to, const uint8_t* secret,
                          const std::vector<uint8_t>& plain) {
  mesh::Packet p;
  p.header = (PKT_PATH << PH_TYPE_SHIFT) | ROUTE_FLOOD;
  p.path_len = 0;
  p.payload[0] = to.self_id.pub_key[0];
  p.payload[1] = from.self_id.pub_key[0];
  p.payload_len = static_cast<uint16_t>(
      2 + mesh::Utils::encryptThenMAC(secret, &p.payload[2], plain.data(), static_cast<int>(plain.size())));
  return p;
}

TEST_F(PathsOnAir, aRouteOrExtraTypeBeyondTheOpenedDataDeliversNothing) {
  c.forward = true;
  struct Row {
    const char* what;
    std::vector<uint8_t> plain; // one 16-byte block
    bool delivered;
    size_t extra_len;
  } rows[] = {
      {"route ends the block, no room for the type", std::vector<uint8_t>{0x0F}, false, 0},
      {"route runs past the block", std::vector<uint8_t>{0x14}, false, 0},
      {"two-byte hashes past the block", std::vector<uint8_t>{0x48}, false, 0},
      {"type is the last byte", std::vector<uint8_t>{0x0E}, true, 0},
      {"route and type with room to spare", std::vector<uint8_t>{0x02, 0xB2, 0xA1, 0x01}, true, 12},
      {"invalid length byte", std::vector<uint8_t>{0xC1}, false, 0},
  };
  uint8_t salt = 0;
  for (auto& r : rows) {
    r.plain.resize(16, 0);
    r.plain[15] ^= ++salt; // every row a distinct packet
    if (r.plain[0] == 0x0E) r.plain[15] = 0x03;
    size_t paths_before = c.paths.size(), sent_before = c.radio.sent().size();
    c.radio.deliver(wire(handMadePath(a, c, c.peers[0].secret, r.plain)));
    air.run(2000);
    EXPECT_EQ(c.paths.size() - paths_before, r.delivered ? 1u : 0u) << r.what;
    if (r.delivered && c.paths.size() > paths_before) {
      EXPECT_EQ(c.paths.back().extra.size(), r.extra_len) << r.what;
    }
    // Undelivered, the packet is not consumed and floods on like any other.
    EXPECT_EQ(c.radio.sent().size() - sent_before, r.delivered ? 0u : 1u) << r.what;
  }
}

} // namespace
