#pragma once
// The room client as a mesh node: it learns rooms from their adverts, seals and routes its messages
// to them, opens what they send back, acknowledges every pushed post, and hands what it received to
// a listener. It relays nothing.

#include "NodeTable.h"
#include "RoomMessages.h"

#include <Mesh.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/StaticPoolPacketManager.h>
#include <helpers/TransportKeyStore.h>

#include <string>
#include <vector>

namespace roomclient {

// How a packet reached us.
struct Arrival {
  bool flood = false;
  uint8_t hops = 0;
  float snr = 0;
};

class ClientListener {
 public:
  virtual ~ClientListener() = default;
  virtual void onAdvert(KnownNode& node, bool first_time, const Arrival& how) = 0;
  // A response datagram or the response carried by a returned path.
  virtual void onResponse(KnownNode& node, const uint8_t* data, size_t len, const Arrival& how) = 0;
  // A text message that is not a pushed post (command replies, plain texts).
  virtual void onText(KnownNode& node, const TextMessage& msg, const Arrival& how) = 0;
  // A pushed post, already acknowledged; repeat when it was pushed to us before.
  virtual void onPush(KnownNode& node, const TextMessage& post, bool repeat, const Arrival& how) = 0;
  // An acknowledgement code heard; extra holds the bytes after the code (a sync ack's count).
  virtual void onAck(uint32_t code, const uint8_t* extra, size_t extra_len) = 0;
};

// The pool and seen table live in a base of their own, so that they exist before the routing layer
// is given them.
struct ClientPackets {
  ClientPackets() : pool(16) {}
  StaticPoolPacketManager pool;
  SimpleMeshTables tables;
};

class RoomClientNode : private ClientPackets, public mesh::Mesh {
 public:
  RoomClientNode(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng, mesh::RTCClock& rtc,
                 const mesh::LocalIdentity& identity);

  void setListener(ClientListener* l) { _listener = l; }
  NodeTable& nodes() { return _nodes; }
  // Floods go out in this region (and scoped floods of other regions are not ours). Empty: none.
  void setRegions(const std::vector<std::string>& names);
  bool hasRegion() const { return !_regions.empty(); }
  // Packets still queued or on the air.
  bool idle() const;
  // Estimated airtime in ms of a frame of len bytes.
  uint32_t airtimeFor(int len) const { return _radio->getEstAirtimeFor(len); }

  // Each seals one message to node and sends it along the known route, or by flood. False when
  // the message does not fit or no packet is free.
  bool sendLogin(KnownNode& node, uint32_t timestamp, uint32_t sync_since, const char* password);
  // Writes the acknowledgement code the room will answer with.
  bool sendText(KnownNode& node, uint32_t timestamp, uint8_t kind, uint8_t attempt, const char* text,
                uint32_t& ack_code);
  bool sendRequest(KnownNode& node, uint32_t timestamp, uint8_t code, const uint8_t* body, size_t body_len);
  // Our own advert, as a chat node with this name: flooded, or to the neighbours only.
  bool sendSelfAdvert(const char* name, bool flood);
  // The pool, for checks that every packet came back.
  const mesh::PacketManager& packets() const { return pool; }
  // A sync request goes along the route only (a room answers no other); false without a route.
  bool sendSync(KnownNode& node, uint32_t timestamp, uint32_t sync_since, uint32_t& ack_code);

 protected:
  bool filterRecvFloodPacket(mesh::Packet* packet) override;
  int searchPeersByHash(const uint8_t* hash) override;
  void getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) override;
  void onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                      uint8_t* data, size_t len) override;
  bool onPeerPathRecv(mesh::Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                      uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override;
  void onAdvertRecv(mesh::Packet* packet, const mesh::Identity& id, uint32_t timestamp,
                    const uint8_t* app_data, size_t app_data_len) override;
  void onAckRecv(mesh::Packet* packet, uint32_t ack_crc) override;

 private:
  KnownNode* candidate(int sender_idx);
  void send(KnownNode& node, mesh::Packet* pkt);
  void sendFloodInRegion(mesh::Packet* pkt, uint32_t delay_ms);
  void handlePush(KnownNode& node, mesh::Packet* pkt, const uint8_t* data, size_t len, const Arrival& how);
  static Arrival arrivalOf(const mesh::Packet* pkt);

  NodeTable _nodes;
  TransportKeyStore _keys;
  std::vector<TransportKey> _regions; // the first one scopes our floods
  ClientListener* _listener = nullptr;
  int _matches[NodeTable::CAPACITY];
  int _num_matches = 0;
  uint8_t _buf[MAX_PACKET_PAYLOAD];
};

} // namespace roomclient
