#pragma once
// The seen-packet table: a ring of the packet hashes most recently recorded, so that each packet is
// handled and forwarded at most once. It also counts the duplicates it catches.

#include <Dispatcher.h>

#define MAX_PACKET_HASHES 160

class SimpleMeshTables : public mesh::MeshTables {
 public:
  SimpleMeshTables();

  bool wasSeen(const mesh::Packet* packet) override;
  void markSeen(const mesh::Packet* packet) override;
  void clear(const mesh::Packet* packet) override;

  uint32_t getNumDirectDups() const { return _direct_dups; }
  uint32_t getNumFloodDups() const { return _flood_dups; }
  void resetStats() { _direct_dups = _flood_dups = 0; }

 private:
  int findHash(const uint8_t* hash) const;
  // The packet's hash. A lookup is usually followed by recording the same packet, so the last
  // hash is kept with everything it was computed from and reused while that is unchanged.
  void hashOf(const mesh::Packet* packet, uint8_t* dest);

  uint8_t _hashes[MAX_PACKET_HASHES * PACKET_HASH_SIZE];
  int _next_idx;
  uint32_t _direct_dups;
  uint32_t _flood_dups;

  bool _last_valid;
  uint8_t _last_type;
  uint16_t _last_path_len;
  uint16_t _last_payload_len;
  uint8_t _last_payload[MAX_PACKET_PAYLOAD];
  uint8_t _last_hash[PACKET_HASH_SIZE];
};
