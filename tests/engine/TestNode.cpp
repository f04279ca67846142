/*
 * Gives the tests a mesh node on simulated air whose callbacks only record what reached them.
 * Received bytes are copied into vectors, so a test can look at them after the run. Peer lookup
 * takes two steps that share state: a search by hash fills the match list, and the secret is then
 * fetched by position in it. The free functions make repeatable identities and turn packets into
 * frames and back.
 */
#include "TestNode.h"

// Draws key pairs until the first public key byte fits, about 256 tries on average. The seed
// depends only on the hash byte, so a second call returns the same identity.
mesh::LocalIdentity identityWithHash(uint8_t hash_byte) {
  sim::SimRNG rng(0x5EED0000u + hash_byte);
  for (;;) {
    mesh::LocalIdentity id(&rng);
    if (id.pub_key[0] == hash_byte) return id;
  }
}

std::vector<uint8_t> wire(const mesh::Packet& p) {
  uint8_t buf[MAX_TRANS_UNIT];
  uint8_t n = p.writeTo(buf);
  return std::vector<uint8_t>(buf, buf + n);
}

mesh::Packet parse(const sim::Frame& f) {
  mesh::Packet p;
  // A failed parse marks the test as failed but does not end it; the caller still gets a packet.
  EXPECT_TRUE(mesh::Dispatcher::tryParsePacket(&p, f.bytes.data(), static_cast<int>(f.bytes.size())));
  return p;
}

std::vector<mesh::Packet> sentBy(const sim::SimRadio& r) {
  std::vector<mesh::Packet> out;
  for (const auto& f : r.sent()) out.push_back(parse(f));
  return out;
}

// NodeParts stands before Mesh because bases are constructed in that order and Mesh is handed the
// node's parts. The identity is set before begin().
TestNode::TestNode(sim::SimAir& air, uint8_t hash_byte, const char* name)
    : sim::NodeParts(hash_byte + 1u), mesh::Mesh(air.addRadio(), air.clock(), rng, rtc, pool, tables),
      radio(static_cast<sim::SimRadio&>(*_radio)) {
  self_id = identityWithHash(hash_byte);
  air.addNode(*this, &pool, name);
  begin();
}

void TestNode::addPeer(const TestNode& other) {
  Peer p;
  p.hash = other.self_id.pub_key[0];
  self_id.calcSharedSecret(p.secret, other.self_id);
  peers.push_back(p);
}

void TestNode::addPeer(uint8_t hash, const uint8_t* secret) {
  Peer p;
  p.hash = hash;
  memcpy(p.secret, secret, sizeof(p.secret));
  peers.push_back(p);
}

int TestNode::searchPeersByHash(const uint8_t* hash) {
  _matches.clear();
  for (size_t i = 0; i < peers.size(); i++) {
    if (peers[i].hash == hash[0]) _matches.push_back(static_cast<int>(i));
  }
  return static_cast<int>(_matches.size());
}

// peer_idx counts within the latest search, not within peers, so a new search makes older indices
// meaningless. It must be below the count that search returned.
void TestNode::getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) {
  memcpy(dest_secret, peers[_matches[peer_idx]].secret, 32);
}

void TestNode::onPeerDataRecv(mesh::Packet*, uint8_t type, int sender_idx, const uint8_t*, uint8_t* data,
                              size_t len) {
  peer_data.push_back(
      PeerDelivery{type, sender_idx, std::vector<uint8_t>(data, data + len), _ms->getMillis()});
}

bool TestNode::onPeerPathRecv(mesh::Packet*, int sender_idx, const uint8_t*, uint8_t* path, uint8_t path_len,
                              uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
  // path_len packs hash size and hop count, so the byte length has to be decoded: 0x48 is eight
  // two-byte hashes, 16 bytes.
  paths.push_back(PathDelivery{sender_idx,
                               std::vector<uint8_t>(path, path + mesh::Packet::byteLenOf(path_len)), path_len,
                               extra_type, std::vector<uint8_t>(extra, extra + extra_len)});
  return want_path_back;
}

void TestNode::onAdvertRecv(mesh::Packet*, const mesh::Identity& id, uint32_t timestamp,
                            const uint8_t* app_data, size_t app_data_len) {
  adverts.push_back(AdvertDelivery{id, timestamp, std::vector<uint8_t>(app_data, app_data + app_data_len),
                                   _ms->getMillis()});
}

void TestNode::onTraceRecv(mesh::Packet* pkt, uint32_t tag, uint32_t auth_code, uint8_t flags,
                           const uint8_t* path_snrs, const uint8_t* path_hashes, uint8_t path_len) {
  // The signal values are counted by the packet's path_len, the hashes by the path_len argument.
  traces.push_back(TraceDelivery{tag, auth_code, flags,
                                 std::vector<uint8_t>(path_snrs, path_snrs + pkt->path_len),
                                 std::vector<uint8_t>(path_hashes, path_hashes + path_len)});
}

void TestNode::onAckRecv(mesh::Packet* pkt, uint32_t ack_crc) {
  acks.push_back(AckDelivery{ack_crc, pkt->getPayloadType(), _ms->getMillis()});
  if (consume_acks) pkt->markDoNotRetransmit();
}

void TestNode::onAnonDataRecv(mesh::Packet*, const uint8_t*, const mesh::Identity&, uint8_t* data,
                              size_t len) {
  anon_data.push_back(
      PeerDelivery{PKT_ANON_REQUEST, 0, std::vector<uint8_t>(data, data + len), _ms->getMillis()});
}

// Several channels may share a hash; matches keep the order of channels, and those beyond
// max_matches are left out.
int TestNode::searchChannelsByHash(const uint8_t* hash, mesh::GroupChannel out[], int max_matches) {
  int n = 0;
  for (const auto& c : channels) {
    if (n < max_matches && c.hash[0] == hash[0]) out[n++] = c;
  }
  return n;
}

void TestNode::onGroupDataRecv(mesh::Packet*, uint8_t type, const mesh::GroupChannel&, uint8_t* data,
                               size_t len) {
  group_data.push_back(PeerDelivery{type, 0, std::vector<uint8_t>(data, data + len), _ms->getMillis()});
}
