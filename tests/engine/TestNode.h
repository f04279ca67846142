#pragma once
// A mesh node for routing tests: its hooks record what reached them, and its relaying policy, peers
// and channels are plain fields the test sets.

#include <cstring>
#include <vector>

#include <Mesh.h>
#include <SimAir.h>

struct PeerDelivery {
  uint8_t type;
  int sender_idx;
  std::vector<uint8_t> data;
  unsigned long at;
};

struct PathDelivery {
  int sender_idx;
  std::vector<uint8_t> path;
  uint8_t path_len;
  uint8_t extra_type;
  std::vector<uint8_t> extra;
};

struct AdvertDelivery {
  mesh::Identity id;
  uint32_t timestamp;
  std::vector<uint8_t> app_data;
  unsigned long at;
};

struct TraceDelivery {
  uint32_t tag, auth_code;
  uint8_t flags;
  std::vector<uint8_t> snrs, hashes;
};

struct AckDelivery {
  uint32_t code;
  uint8_t payload_type; // PKT_ACK, or PKT_MULTIPART for an ack carried in parts
  unsigned long at;
};

class TestNode : public sim::NodeParts, public mesh::Mesh {
 public:
  // A node whose public key begins with hash_byte, on a new radio of the air, driven by the air.
  TestNode(sim::SimAir& air, uint8_t hash_byte, const char* name = "node");

  sim::SimRadio& radio;

  // Policy.
  bool forward = false;
  uint32_t direct_delay = 0;
  long flood_delay = -1; // fixed relay delay in ms; negative keeps the random default
  uint8_t extra_acks = 0;
  bool want_path_back = false;
  bool consume_acks = false; // mark acks heard as done, so they are not relayed
  int delay_hook_calls = 0;  // calls of either relay delay hook

  struct Peer {
    uint8_t hash;
    uint8_t secret[32];
  };
  std::vector<Peer> peers;
  std::vector<mesh::GroupChannel> channels;
  // Knows `other` as a peer, with the secret both of them derive.
  void addPeer(const TestNode& other);
  void addPeer(uint8_t hash, const uint8_t* secret);

  // What reached the hooks.
  std::vector<PeerDelivery> peer_data;
  std::vector<PathDelivery> paths;
  std::vector<AdvertDelivery> adverts;
  std::vector<TraceDelivery> traces;
  std::vector<AckDelivery> acks;
  std::vector<PeerDelivery> anon_data;
  std::vector<PeerDelivery> group_data;
  int control_count = 0;
  int raw_count = 0;

  mesh::DispatcherAction recv(mesh::Packet* pkt) { return onRecvPacket(pkt); }
  uint32_t cadRetryDelay() { return getCADFailRetryDelay(); }
  uint32_t defaultRelayDelay(const mesh::Packet* p) { return Mesh::getRetransmitDelay(p); }

 protected:
  bool allowPacketForward(const mesh::Packet*) override { return forward; }
  uint32_t getRetransmitDelay(const mesh::Packet* p) override {
    delay_hook_calls++;
    return flood_delay < 0 ? Mesh::getRetransmitDelay(p) : static_cast<uint32_t>(flood_delay);
  }
  uint32_t getDirectRetransmitDelay(const mesh::Packet*) override {
    delay_hook_calls++;
    return direct_delay;
  }
  uint8_t getExtraAckTransmitCount() override { return extra_acks; }
  int searchPeersByHash(const uint8_t* hash) override;
  void getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) override;
  void onPeerDataRecv(mesh::Packet* pkt, uint8_t type, int sender_idx, const uint8_t* secret, uint8_t* data,
                      size_t len) override;
  bool onPeerPathRecv(mesh::Packet* pkt, int sender_idx, const uint8_t* secret, uint8_t* path,
                      uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override;
  void onAdvertRecv(mesh::Packet* pkt, const mesh::Identity& id, uint32_t timestamp, const uint8_t* app_data,
                    size_t app_data_len) override;
  void onTraceRecv(mesh::Packet* pkt, uint32_t tag, uint32_t auth_code, uint8_t flags,
                   const uint8_t* path_snrs, const uint8_t* path_hashes, uint8_t path_len) override;
  void onAckRecv(mesh::Packet* pkt, uint32_t ack_crc) override;
  void onAnonDataRecv(mesh::Packet* pkt, const uint8_t* secret, const mesh::Identity& sender, uint8_t* data,
                      size_t len) override;
  int searchChannelsByHash(const uint8_t* hash, mesh::GroupChannel channels[], int max_matches) override;
  void onGroupDataRecv(mesh::Packet* pkt, uint8_t type, const mesh::GroupChannel& channel, uint8_t* data,
                       size_t len) override;
  void onControlDataRecv(mesh::Packet*) override { control_count++; }
  void onRawDataRecv(mesh::Packet*) override { raw_count++; }

 private:
  std::vector<int> _matches;
};

// A key pair whose public key begins with hash_byte, drawn from a generator seeded by it.
mesh::LocalIdentity identityWithHash(uint8_t hash_byte);

// The bytes of a packet on the air, and back.
std::vector<uint8_t> wire(const mesh::Packet& p);
mesh::Packet parse(const sim::Frame& f);
// Every frame a radio put on the air, parsed.
std::vector<mesh::Packet> sentBy(const sim::SimRadio& r);
