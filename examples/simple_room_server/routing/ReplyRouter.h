#pragma once
// Where the room's replies and pushes go: along a client's known route, or flooded in the right
// region scope (the scope the request came with, else the node's default scope, else unscoped). It
// also keeps the region of the packet being handled, which the forwarding rule asks for.

#include <Mesh.h>
#include <helpers/ClientACL.h>
#include <helpers/RegionMap.h>
#include <helpers/TransportKeyStore.h>

#include <cstdint>

// A reply's destination: the client's key, secret and route, copied so that a command that moves
// access-list entries cannot redirect it.
struct ReplyTarget {
  mesh::Identity id;
  uint8_t secret[SHARED_SECRET_SIZE];
  uint8_t out_path_len;
  uint8_t out_path[MAX_PATH_SIZE];

  static ReplyTarget of(const ClientInfo& client);
};

class ReplyRouter {
 public:
  ReplyRouter(mesh::Mesh& mesh, RegionMap& regions) : _mesh(mesh), _regions(regions) {}

  // Notes the region of a packet that has just been received.
  void classify(const mesh::Packet* pkt);
  // The region of the packet being handled: for floods, the region that allows it; null otherwise.
  const RegionEntry* receivedRegion() const { return _recv_pkt_region; }

  // The default flood scope follows the default region (null: none; a region without keys leaves
  // the scope empty).
  void setDefaultRegion(const RegionEntry* region);
  const TransportKey& defaultScope() const { return _default_scope; }

  // Floods pkt in the region of scope, or without transport codes when scope is all zero.
  void floodScoped(const TransportKey& scope, mesh::Packet* pkt, uint32_t delay_millis,
                   uint8_t path_hash_size);
  // Floods pkt as a reply to the packet being handled, in the scope it came with when known.
  void floodReply(mesh::Packet* pkt, uint32_t delay_millis, uint8_t path_hash_size);
  // Along the target's route when one is known, else flooded as a reply to `request`.
  void sendToClient(mesh::Packet* pkt, const ReplyTarget& target, const mesh::Packet* request,
                    uint32_t delay_millis);

 private:
  mesh::Mesh& _mesh;
  RegionMap& _regions;
  RegionEntry* _recv_pkt_region = nullptr;
  TransportKey _default_scope = {};
};
