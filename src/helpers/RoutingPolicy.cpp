/*
 * Compares a packet's hops with flood limits and ranks the scopes a reply can take.
 */
#include "RoutingPolicy.h"

namespace mesh {

bool isFloodHopLimitExceeded(const Packet* packet, uint8_t flood_max, uint8_t flood_max_unscoped,
                             uint8_t flood_max_advert) {
  uint8_t hops = packet->getPathHashCount();
  // Every limit that applies must hold, so the lowest wins: with 64, 64 and 8, an advert stops at
  // 8 hops.
  if (hops >= flood_max) return true;
  if (packet->getRouteType() == ROUTE_FLOOD && hops >= flood_max_unscoped) return true;
  if (packet->getPayloadType() == PKT_ADVERT && hops >= flood_max_advert) return true;
  return false;
}

ReplyScope chooseReplyScope(bool request_scope_known, bool request_was_unscoped_flood,
                            bool default_scope_known) {
  if (request_scope_known) return REPLY_SCOPE_REQUEST;
  // Tested before the default scope, so an unscoped flood gets an unscoped reply even when a
  // default is known.
  if (request_was_unscoped_flood) return REPLY_SCOPE_NONE;
  if (default_scope_known) return REPLY_SCOPE_DEFAULT;
  return REPLY_SCOPE_NONE;
}

} // namespace mesh
