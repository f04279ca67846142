/*
 * Recognises packets already recorded by comparing hashes in a fixed ring. wasSeen only looks up
 * and counts duplicates by route type; it records nothing, so a new packet becomes known only
 * through markSeen, and clear forgets it again. All three get their hash from hashOf, which
 * remembers its last result.
 */
#include "SimpleMeshTables.h"

#include <cstring>

SimpleMeshTables::SimpleMeshTables()
    : _next_idx(0), _direct_dups(0), _flood_dups(0), _last_valid(false), _last_type(0), _last_path_len(0),
      _last_payload_len(0) {
  memset(_hashes, 0, sizeof(_hashes));
}

void SimpleMeshTables::hashOf(const mesh::Packet* packet, uint8_t* dest) {
  const uint8_t type = packet->getPayloadType();
  // Other types use 0 here, so a path that changes between two calls does not force a new hash.
  const uint16_t path_len = type == PKT_TRACE ? packet->path_len : 0; // only traces hash their path length
  // Keeps the compare and the copy below within _last_payload.
  const uint16_t len = packet->payload_len > MAX_PACKET_PAYLOAD ? MAX_PACKET_PAYLOAD : packet->payload_len;
  if (_last_valid && _last_type == type && _last_path_len == path_len && _last_payload_len == len &&
      memcmp(_last_payload, packet->payload, len) == 0) {
    memcpy(dest, _last_hash, PACKET_HASH_SIZE);
    return;
  }
  packet->calculatePacketHash(_last_hash);
  memcpy(dest, _last_hash, PACKET_HASH_SIZE);
  _last_type = type;
  _last_path_len = path_len;
  _last_payload_len = len;
  memcpy(_last_payload, packet->payload, len);
  _last_valid = true;
}

int SimpleMeshTables::findHash(const uint8_t* hash) const {
  for (int i = 0; i < MAX_PACKET_HASHES; i++) {
    if (memcmp(&_hashes[i * PACKET_HASH_SIZE], hash, PACKET_HASH_SIZE) == 0) return i;
  }
  return -1;
}

bool SimpleMeshTables::wasSeen(const mesh::Packet* packet) {
  uint8_t hash[PACKET_HASH_SIZE];
  hashOf(packet, hash);
  if (findHash(hash) < 0) return false;
  if (packet->isRouteDirect()) {
    _direct_dups++;
  } else {
    _flood_dups++;
  }
  return true;
}

void SimpleMeshTables::markSeen(const mesh::Packet* packet) {
  // Overwrites the oldest slot in place; after slot 159 the index wraps to 0.
  hashOf(packet, &_hashes[_next_idx * PACKET_HASH_SIZE]);
  _next_idx = (_next_idx + 1) % MAX_PACKET_HASHES;
}

void SimpleMeshTables::clear(const mesh::Packet* packet) {
  uint8_t hash[PACKET_HASH_SIZE];
  hashOf(packet, hash);
  int i = findHash(hash);
  // _next_idx stays put, so the slot is reused only when the ring comes round to it.
  if (i >= 0) memset(&_hashes[i * PACKET_HASH_SIZE], 0, PACKET_HASH_SIZE);
}
