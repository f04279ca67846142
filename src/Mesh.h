#pragma once
// The routing layer: decides for every received packet whether this node relays it (as a hop of a
// direct route or as one more hop of a flood) or is its addressee, opens sealed payloads with the
// keys the application supplies, and builds and sends every kind of packet.

#include <cstddef>
#include <cstdint>

#include <Dispatcher.h>
#include <Identity.h>
#include <Packet.h>
#include <Varnholt.h>

namespace mesh {

// The most parts still to come that a multi-part packet can announce: its count field has 4 bits.
constexpr uint8_t MAX_MULTI_ACK_REMAINING = 15;

class Mesh : public Dispatcher {
 public:
  // This node's identity; the application fills it in before begin().
  LocalIdentity self_id;

  // Prepares the calling thread's crypto contexts, so that serving never allocates, then starts the
  // engine. Call it on the thread that runs loop().
  void begin();

  RTCClock* getRTCClock() { return _rtc; }
  RNG* getRNG() { return _rng; }
  MeshTables* getTables() { return _tables; }

  // Builders. Each returns a pool packet with route bits 0, or null when a size limit is exceeded
  // or the pool is empty.
  Packet* createAdvert(const LocalIdentity& id, const uint8_t* app_data, size_t app_data_len);
  // Writes an advert's payload (key, the clock's time, signature, app data) into pkt, whose header
  // and path stay as they are; false when the app data are too long.
  bool writeAdvert(Packet* pkt, const LocalIdentity& id, const uint8_t* app_data, size_t app_data_len);
  Packet* createDatagram(uint8_t type, const Identity& dest, const uint8_t* secret, const uint8_t* data,
                         size_t data_len);
  Packet* createAnonDatagram(uint8_t type, const LocalIdentity& sender, const Identity& dest,
                             const uint8_t* secret, const uint8_t* data, size_t data_len);
  Packet* createGroupDatagram(uint8_t type, const GroupChannel& channel, const uint8_t* data,
                              size_t data_len);
  Packet* createPathReturn(const uint8_t* dest_hash, const uint8_t* secret, const uint8_t* path,
                           uint8_t path_len, uint8_t extra_type, const uint8_t* extra, size_t extra_len);
  Packet* createPathReturn(const Identity& dest, const uint8_t* secret, const uint8_t* path, uint8_t path_len,
                           uint8_t extra_type, const uint8_t* extra, size_t extra_len);
  Packet* createAck(uint32_t ack_crc);
  Packet* createAck(const uint8_t* ack, uint8_t len);
  Packet* createMultiAck(uint32_t ack_crc, uint8_t remaining);
  Packet* createMultiAck(const uint8_t* ack, uint8_t len, uint8_t remaining);
  Packet* createRawData(const uint8_t* data, size_t len);
  Packet* createControlData(const uint8_t* data, size_t len);
  Packet* createTrace(uint32_t tag, uint32_t auth_code, uint8_t flags);

  // Send modes: set the route, record the packet as seen (so echoes are recognised) and queue it.
  // The packet belongs to the engine from then on, also when it is refused.
  void sendFlood(Packet* packet, uint32_t delay_millis, uint8_t path_hash_size = 1);
  void sendFlood(Packet* packet, uint16_t* transport_codes, uint32_t delay_millis, uint8_t path_hash_size);
  // For a trace, path is the hop list and path_len its byte count; otherwise path_len is a path
  // length byte.
  void sendDirect(Packet* packet, const uint8_t* path, uint8_t path_len, uint32_t delay_millis = 0);
  void sendZeroHop(Packet* packet, uint32_t delay_millis = 0);
  void sendZeroHop(Packet* packet, uint16_t* transport_codes, uint32_t delay_millis);

 protected:
  Mesh(Radio& radio, MillisecondClock& ms, RNG& rng, RTCClock& rtc, PacketManager& mgr, MeshTables& tables);

  DispatcherAction onRecvPacket(Packet* pkt) override;
  uint32_t getCADFailRetryDelay() override;

  // True drops a flood packet before any processing.
  virtual bool filterRecvFloodPacket(Packet* /*packet*/) { return false; }
  // Must be true for any forwarding; by default a node relays nothing.
  virtual bool allowPacketForward(const Packet* /*packet*/) { return false; }
  virtual uint32_t getRetransmitDelay(const Packet* packet);
  virtual uint32_t getDirectRetransmitDelay(const Packet* /*packet*/) { return 0; }
  // Multi-part acks sent ahead of a relayed ack.
  virtual uint8_t getExtraAckTransmitCount() { return 0; }

  // Known peers whose one-byte hash matches; they are then addressed by index 0 to n-1.
  virtual int searchPeersByHash(const uint8_t* /*hash*/) { return 0; }
  virtual void getPeerSharedSecret(uint8_t* /*dest_secret*/, int /*peer_idx*/) {}
  // An opened request, response or text for this node. data is the whole opened plaintext,
  // zero padding included.
  virtual void onPeerDataRecv(Packet* /*packet*/, uint8_t /*type*/, int /*sender_idx*/,
                              const uint8_t* /*secret*/, uint8_t* /*data*/, size_t /*len*/) {}
  // A trace that has passed all its hops: one SNR byte per hop, and the hop list.
  virtual void onTraceRecv(Packet* /*packet*/, uint32_t /*tag*/, uint32_t /*auth_code*/, uint8_t /*flags*/,
                           const uint8_t* /*path_snrs*/, const uint8_t* /*path_hashes*/,
                           uint8_t /*path_len*/) {}
  // An opened returned path; true asks for a path to be sent back when it came by flood.
  virtual bool onPeerPathRecv(Packet* /*packet*/, int /*sender_idx*/, const uint8_t* /*secret*/,
                              uint8_t* /*path*/, uint8_t /*path_len*/, uint8_t /*extra_type*/,
                              uint8_t* /*extra*/, uint8_t /*extra_len*/) {
    return false;
  }
  // An advert whose signature verified.
  virtual void onAdvertRecv(Packet* /*packet*/, const Identity& /*id*/, uint32_t /*timestamp*/,
                            const uint8_t* /*app_data*/, size_t /*app_data_len*/) {}
  virtual void onAnonDataRecv(Packet* /*packet*/, const uint8_t* /*secret*/, const Identity& /*sender*/,
                              uint8_t* /*data*/, size_t /*len*/) {}
  // Not called by the routing layer itself.
  virtual void onPathRecv(Packet* /*packet*/, Identity& /*sender*/, uint8_t* /*path*/, uint8_t /*path_len*/,
                          uint8_t /*extra_type*/, uint8_t* /*extra*/, uint8_t /*extra_len*/) {}
  // Control data for immediate neighbours.
  virtual void onControlDataRecv(Packet* /*packet*/) {}
  virtual void onRawDataRecv(Packet* /*packet*/) {}
  // Fills up to max_matches channels whose hash matches and returns how many.
  virtual int searchChannelsByHash(const uint8_t* /*hash*/, GroupChannel /*channels*/[],
                                   int /*max_matches*/) {
    return 0;
  }
  virtual void onGroupDataRecv(Packet* /*packet*/, uint8_t /*type*/, const GroupChannel& /*channel*/,
                               uint8_t* /*data*/, size_t /*len*/) {}
  // An acknowledgement code heard; the hook may mark the packet so that it is not relayed.
  virtual void onAckRecv(Packet* /*packet*/, uint32_t /*ack_crc*/) {}

  // Appends this node to a flood's path and asks for it to be relayed, when that is allowed.
  DispatcherAction routeRecvPacket(Packet* packet);
  // Drops the first hash of a direct path, so the next hop's hash comes first.
  void removeSelfFromPath(Packet* packet);
  // Sends an ack on along its direct path: the extra multi-part acks first, then the plain one.
  void routeDirectRecvAcks(Packet* packet, uint32_t delay_millis);
  DispatcherAction forwardMultipartDirect(Packet* packet);

 private:
  DispatcherAction onRecvDirectTrace(Packet* pkt);
  DispatcherAction onRecvDirectRelay(Packet* pkt);
  DispatcherAction onRecvDatagram(Packet* pkt);
  DispatcherAction onRecvAnonDatagram(Packet* pkt);
  DispatcherAction onRecvGroupDatagram(Packet* pkt);
  DispatcherAction onRecvAdvert(Packet* pkt);
  DispatcherAction onRecvAck(Packet* pkt);
  void onRecvMultipartAck(Packet* pkt);
  // Opens a PKT_PATH plaintext for the winning candidate; false when it is not well formed.
  bool deliverReturnedPath(Packet* pkt, int sender_idx, const uint8_t* src_hash, const uint8_t* secret,
                           uint8_t* data, int len, bool came_by_flood);
  // The ack carried by a multi-part packet, as a packet of its own with the same header and path.
  static void extractMultipartAck(const Packet* pkt, Packet* dest);
  Packet* obtainTyped(uint8_t type);
  static void setRoute(Packet* pkt, uint8_t route_type);

  RNG* _rng;
  RTCClock* _rtc;
  MeshTables* _tables;
};

} // namespace mesh
