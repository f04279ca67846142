// Any frame of 0 to 255 bytes is parsed or dropped without reading past what was received, and no
// packet is ever lost from the pool. Under AddressSanitizer the payload bytes past its length are
// poisoned while the routing layer handles a packet, so a read of stale bytes stops the test.

#include <gtest/gtest.h>

#include <cstring>

#include <Utils.h>

#include "TestNode.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Poisoned bytes make AddressSanitizer stop the test at the first instrumented access, read or
// write.
#define POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
// Without the sanitizer the arguments are still evaluated and cast to void, which keeps the
// callers' variables used; nothing is checked in such a build.
#define POISON(addr, size) ((void)(addr), (void)(size))
#define UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

// Fences off the part of the payload buffer beyond the received length while the inherited handler
// runs. The buffer is larger than the frame, so a read past payload_len would otherwise stay
// inside the packet object and go unnoticed.
class GuardedNode : public TestNode {
 public:
  using TestNode::TestNode;

 protected:
  mesh::DispatcherAction onRecvPacket(mesh::Packet* pkt) override {
    uint8_t* tail = &pkt->payload[pkt->payload_len];
    size_t tail_len = MAX_PACKET_PAYLOAD - pkt->payload_len;
    POISON(tail, tail_len);
    mesh::DispatcherAction act = TestNode::onRecvPacket(pkt);
    // The tail has to be opened again before returning, because the same packet buffer is written
    // again later, possibly with a longer payload.
    UNPOISON(tail, tail_len);
    return act;
  }
};

class MalformedFrames : public sim::SimAirTest {
 protected:
  // Both nodes relay, answer paths and know the channel, so a frame that survives parsing can go
  // on into sending as well as receiving.
  void SetUp() override {
    air.link(me.radio, neighbour.radio);
    for (GuardedNode* n : {&me, &neighbour}) {
      n->forward = true;
      n->extra_acks = 1;
      n->want_path_back = true;
      n->channels = {channel};
    }
    me.addPeer(0xF1, garbage_secret); // a wrong key tried first
    me.addPeer(friend_node);
    // friend_id and friend_node's own identity come from the same hash byte and so hold the same
    // keys. This secret therefore equals the one stored for the second peer, and payloads sealed
    // with it open at that peer.
    me.self_id.calcSharedSecret(shared, friend_id);
  }

  uint32_t next32() {
    uint32_t v;
    rng.random(reinterpret_cast<uint8_t*>(&v), 4);
    return v;
  }
  uint8_t next8() { return static_cast<uint8_t>(next32()); }

  // A well-formed packet of some kind addressed to or passing through `me`.
  mesh::Packet validPacket() {
    mesh::Packet p;
    const uint8_t text[20] = "abcdefghijklmnopqrs";
    const uint8_t route_bits = next8() & 3;
    switch (next32() % 8) {
    case 0: {
      uint8_t plain[40];
      // A route of 0 to 2 one-byte hops, then the extra's type, then 8 bytes of extra: 10 + n
      // bytes. With n = 1 the type lands at index 2 and overwrites the unused second hop, so the
      // hops must be written first.
      uint8_t n = next8() % 3;
      plain[0] = n;
      plain[1] = 0xB2;
      plain[2] = 0xC3;
      plain[1 + n] = PKT_ACK;
      memcpy(&plain[2 + n], text, 8);
      p.header = PKT_PATH << PH_TYPE_SHIFT;
      p.payload[0] = me.self_id.pub_key[0];
      p.payload[1] = friend_id.pub_key[0];
      p.payload_len =
          static_cast<uint16_t>(2 + mesh::Utils::encryptThenMAC(shared, &p.payload[2], plain, 10 + n));
      break;
    }
    case 1:
      p.header = static_cast<uint8_t>((next32() % 3) << PH_TYPE_SHIFT);
      p.payload[0] = me.self_id.pub_key[0];
      p.payload[1] = friend_id.pub_key[0];
      // Lengths 0 to 19, so an empty plaintext is sealed now and then.
      p.payload_len = static_cast<uint16_t>(
          2 + mesh::Utils::encryptThenMAC(shared, &p.payload[2], text, static_cast<int>(next32() % 20)));
      break;
    case 2: {
      // The advert is copied out and its packet handed straight back; over thousands of frames
      // friend_node's pool would otherwise run dry.
      mesh::Packet* adv = friend_node.createAdvert(friend_id, text, next32() % 20);
      p = *adv;
      friend_node.releasePacket(adv);
      break;
    }
    case 3: {
      p.header = PKT_TRACE << PH_TYPE_SHIFT;
      memset(p.payload, 0, 9);
      p.payload[8] = next8() & 3;
      int hops = 1 + next32() % 24;
      // Nine fixed bytes are followed by 1 to 24 hash bytes, about half of them taken from this
      // node's key so that some hops match it.
      for (int i = 0; i < hops; i++) p.payload[9 + i] = (next32() & 1) ? me.self_id.pub_key[i % 8] : next8();
      p.payload_len = static_cast<uint16_t>(9 + hops);
      break;
    }
    case 4:
      p.header = PKT_MULTIPART << PH_TYPE_SHIFT;
      p.payload[0] = static_cast<uint8_t>((next8() & 0xF0) | PKT_ACK);
      memcpy(&p.payload[1], text, 4);
      p.payload_len = 5;
      break;
    case 5:
      p.header = PKT_ACK << PH_TYPE_SHIFT;
      memcpy(p.payload, text, 4);
      p.payload_len = static_cast<uint16_t>(4 + next32() % 3);
      break;
    case 6:
      p.header = static_cast<uint8_t>((PKT_GROUP_TEXT + (next32() & 1)) << PH_TYPE_SHIFT);
      p.payload[0] = channel.hash[0];
      p.payload_len =
          static_cast<uint16_t>(1 + mesh::Utils::encryptThenMAC(channel.secret, &p.payload[1], text, 7));
      break;
    default: {
      p.header = PKT_ANON_REQUEST << PH_TYPE_SHIFT;
      p.payload[0] = me.self_id.pub_key[0];
      memcpy(&p.payload[1], friend_id.pub_key, 32);
      p.payload_len =
          static_cast<uint16_t>(33 + mesh::Utils::encryptThenMAC(shared, &p.payload[33], text, 12));
      break;
    }
    }
    // The cases set only the type bits; the route is added here, and its two bits cover all four
    // route values.
    p.header |= route_bits;
    p.transport_codes[0] = static_cast<uint16_t>(next32());
    p.transport_codes[1] = 0;
    // A path that leads through this node about half of the time.
    uint8_t size = static_cast<uint8_t>(1 + next32() % 3);
    uint8_t count = static_cast<uint8_t>(next32() % 4);
    if (p.getPayloadType() == PKT_TRACE) {
      // For a trace path_len is a plain byte count, 0 to 2 here, not a packed hash size and count.
      p.path_len = next32() % 3;
      memset(p.path, 0x11, 3);
    } else {
      p.setPathHashSizeAndCount(size, count);
      for (int i = 0; i < count * size; i++) p.path[i] = next8();
      if (count > 0 && (next32() & 1)) memcpy(p.path, me.self_id.pub_key, size);
    }
    return p;
  }

  std::vector<uint8_t> frame(int kind) {
    std::vector<uint8_t> f;
    if (kind == 0) { // any bytes at all
      f.resize(next32() % 256);
      for (auto& b : f) b = next8();
    } else { // a good frame, then damaged: bytes changed, cut short or lengthened
      // Up to three single-bit flips, then a choice of four: 1 shortens, 2 appends up to 63 equal
      // bytes, 0 and 3 keep the length. About one frame in eight stays intact (1/4 without flips
      // times 1/2 uncut), and these carry the authenticated kinds to their callbacks.
      f = wire(validPacket());
      int flips = static_cast<int>(next32() % 4);
      for (int i = 0; i < flips && !f.empty(); i++)
        f[next32() % f.size()] ^= static_cast<uint8_t>(1 << (next32() % 8));
      uint32_t cut = next32() % 4;
      if (cut == 1 && !f.empty()) f.resize(next32() % f.size());
      if (cut == 2) f.resize(std::min<size_t>(255, f.size() + next32() % 64), next8());
    }
    return f;
  }

  mesh::GroupChannel channel{{0x66}, {0x42, 0x43}};
  uint8_t garbage_secret[32] = {0xEE};
  mesh::LocalIdentity friend_id = identityWithHash(0xF1);
  uint8_t shared[32];
  sim::SimRNG rng{0xF00D};
  GuardedNode me{air, 0xA1, "me"};
  GuardedNode neighbour{air, 0xB2, "neighbour"};
  TestNode friend_node{air, 0xF1, "friend"}; // not on the air; only builds adverts
};

// Even rounds deliver random bytes and odd rounds damaged good frames, at signal levels from -15
// to 14. The clock runs only after every eighth frame, so frames arrive in bursts.
TEST_F(MalformedFrames, areParsedOrDroppedAndThePoolStaysWhole) {
  for (int round = 0; round < 4000; round++) {
    std::vector<uint8_t> f = frame(round % 2);
    me.radio.deliver(f, static_cast<float>(static_cast<int>(next32() % 30) - 15));
    if (round % 8 == 7) air.run(40);
  }
  // The damaged good frames reached the deeper paths too.
  EXPECT_GT(me.peer_data.size() + me.paths.size(), 0u);
  EXPECT_GT(me.adverts.size(), 0u);
  EXPECT_GT(me.acks.size(), 0u);
  EXPECT_GT(me.group_data.size() + me.anon_data.size(), 0u);
  EXPECT_GT(neighbour.radio.heard().size(), 0u);
}

TEST_F(MalformedFrames, everyLengthOfEveryKindOfFrame) {
  // Each good frame cut at every length.
  for (int k = 0; k < 40; k++) {
    std::vector<uint8_t> f = wire(validPacket());
    // Starts at the empty frame and includes the full size, so the last delivery is the undamaged
    // frame.
    for (size_t len = 0; len <= f.size(); len++) {
      me.radio.deliver(std::vector<uint8_t>(f.begin(), f.begin() + len), 10.0f);
      air.run(5);
    }
  }
}

} // namespace
