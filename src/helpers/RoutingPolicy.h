#pragma once
// Small routing decisions of a node: flood hop limits and the scope a reply is flooded in.

#include <cstdint>

#include <Packet.h>

namespace mesh {

// The region scope a flooded reply goes out in.
enum ReplyScope : uint8_t {
  REPLY_SCOPE_REQUEST = 0, // the scope the request came with
  REPLY_SCOPE_DEFAULT = 1, // the node's default scope
  REPLY_SCOPE_NONE = 2,    // unscoped
};

// True when a flood has already made as many hops as the limit for its kind allows.
bool isFloodHopLimitExceeded(const Packet* packet, uint8_t flood_max, uint8_t flood_max_unscoped,
                             uint8_t flood_max_advert);

ReplyScope chooseReplyScope(bool request_scope_known, bool request_was_unscoped_flood,
                            bool default_scope_known);

} // namespace mesh
