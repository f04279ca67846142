#include "SimpleMeshTables.h"

#include <cstring>

SimpleMeshTables::SimpleMeshTables() : _next_idx(0), _direct_dups(0), _flood_dups(0) {
  memset(_hashes, 0, sizeof(_hashes));
}

int SimpleMeshTables::findHash(const uint8_t* hash) const {
  for (int i = 0; i < MAX_PACKET_HASHES; i++) {
    if (memcmp(&_hashes[i * PACKET_HASH_SIZE], hash, PACKET_HASH_SIZE) == 0) return i;
  }
  return -1;
}

bool SimpleMeshTables::wasSeen(const mesh::Packet* packet) {
  uint8_t hash[PACKET_HASH_SIZE];
  packet->calculatePacketHash(hash);
  if (findHash(hash) < 0) return false;
  if (packet->isRouteDirect()) {
    _direct_dups++;
  } else {
    _flood_dups++;
  }
  return true;
}

void SimpleMeshTables::markSeen(const mesh::Packet* packet) {
  packet->calculatePacketHash(&_hashes[_next_idx * PACKET_HASH_SIZE]);
  _next_idx = (_next_idx + 1) % MAX_PACKET_HASHES;
}

void SimpleMeshTables::clear(const mesh::Packet* packet) {
  uint8_t hash[PACKET_HASH_SIZE];
  packet->calculatePacketHash(hash);
  int i = findHash(hash);
  if (i >= 0) memset(&_hashes[i * PACKET_HASH_SIZE], 0, PACKET_HASH_SIZE);
}
