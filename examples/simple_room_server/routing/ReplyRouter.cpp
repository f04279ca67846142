/*
 * Sends a packet along a stored route or floods it, with or without transport codes. classify()
 * records the received packet's region and floodReply() reads it later, so classify() must run on
 * a packet before a reply to it is flooded. The default scope is kept apart and lasts until
 * setDefaultRegion() replaces it.
 */
#include "ReplyRouter.h"

#include <helpers/RoutingPolicy.h>

#include <cstring>

ReplyTarget ReplyTarget::of(const ClientInfo& client) {
  ReplyTarget t;
  t.id = client.id;
  memcpy(t.secret, client.shared_secret, sizeof(t.secret));
  t.out_path_len = client.out_path_len;
  memcpy(t.out_path, client.out_path, sizeof(t.out_path));
  return t;
}

void ReplyRouter::classify(const mesh::Packet* pkt) {
  switch (pkt->getRouteType()) {
  case ROUTE_SCOPED_FLOOD:
    _recv_pkt_region = _regions.findMatch(pkt, REGION_DENY_FLOOD);
    break;
  case ROUTE_FLOOD: {
    RegionEntry& wildcard = _regions.getWildcard();
    _recv_pkt_region = (wildcard.flags & REGION_DENY_FLOOD) ? nullptr : &wildcard;
    break;
  }
  default:
    // Drops the previous packet's region, which a flooded reply to this one would otherwise use.
    _recv_pkt_region = nullptr;
    break;
  }
}

void ReplyRouter::setDefaultRegion(const RegionEntry* region) {
  // A region without keys (a '$' name) cannot scope a flood: it leaves the default scope empty.
  TransportKey key = {};
  if (region != nullptr && _regions.getTransportKeysFor(*region, &key, 1) > 0) {
    // The key is copied, so a later change to the region's keys takes effect only after another
    // call.
    _default_scope = key;
  } else {
    _default_scope = TransportKey{};
  }
}

void ReplyRouter::floodScoped(const TransportKey& scope, mesh::Packet* pkt, uint32_t delay_millis,
                              uint8_t path_hash_size) {
  if (scope.isNull()) {
    _mesh.sendFlood(pkt, delay_millis, path_hash_size);
    return;
  }
  // The code is calculated from pkt, so its content must be final by now.
  uint16_t codes[2] = {scope.calcTransportCode(pkt), 0};
  _mesh.sendFlood(pkt, codes, delay_millis, path_hash_size);
}

void ReplyRouter::floodReply(mesh::Packet* pkt, uint32_t delay_millis, uint8_t path_hash_size) {
  bool is_wildcard = _recv_pkt_region != nullptr && _recv_pkt_region->isWildcard();
  TransportKey request_scope = {};
  // A region that yields no key counts as an unknown scope. After a direct request the region is
  // null, so only the default scope can be known.
  bool request_scope_known = _recv_pkt_region != nullptr && !is_wildcard &&
                             _regions.getTransportKeysFor(*_recv_pkt_region, &request_scope, 1) > 0;
  bool default_scope_known = !_default_scope.isNull();
  switch (mesh::chooseReplyScope(request_scope_known, is_wildcard, default_scope_known)) {
  case mesh::REPLY_SCOPE_REQUEST:
    floodScoped(request_scope, pkt, delay_millis, path_hash_size);
    break;
  case mesh::REPLY_SCOPE_DEFAULT:
    floodScoped(_default_scope, pkt, delay_millis, path_hash_size);
    break;
  default:
    _mesh.sendFlood(pkt, delay_millis, path_hash_size);
    break;
  }
}

void ReplyRouter::sendToClient(mesh::Packet* pkt, const ReplyTarget& target, const mesh::Packet* request,
                               uint32_t delay_millis) {
  if (target.out_path_len != OUT_PATH_UNKNOWN) {
    _mesh.sendDirect(pkt, target.out_path, target.out_path_len, delay_millis);
  } else {
    // Only this branch reads request, so the reply's flood uses the request's path hash size.
    floodReply(pkt, delay_millis, request->getPathHashSize());
  }
}
