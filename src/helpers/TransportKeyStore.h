#pragma once
// Region keys and the 16-bit transport codes that confine a flood to a region. Keys are derived from
// region names and only cached in memory.

#include <Packet.h>

#include <cstdint>

#define TRANSPORT_KEY_SIZE 16
#define MAX_CACHED_TRANSPORT_KEYS 16

struct TransportKey {
  uint8_t key[TRANSPORT_KEY_SIZE]; // all zero: no key

  // HMAC-SHA-256 under this key over the payload type byte and the payload; the first two MAC bytes
  // as a little-endian number, with the reserved values 0 and 0xFFFF moved to 1 and 0xFFFE.
  uint16_t calcTransportCode(const mesh::Packet* packet) const;
  bool isNull() const;
};

class TransportKeyStore {
 public:
  // The key of the region with this id: cached, else the first 16 bytes of SHA-256 over name
  // (which begins with '#'), then cached.
  void getAutoKeyFor(uint16_t id, const char* name, TransportKey& dest);
  // Copies up to max_num cached keys of this id, in cache order; returns how many.
  int loadKeysFor(uint16_t id, TransportKey* keys, int max_num) const;
  // Appends while the cache has room; a full cache is never evicted.
  void putCache(uint16_t id, const TransportKey& key);
  void invalidateCache() { num_cache = 0; }

  // There is no key storage behind the cache: these only empty it and report false.
  bool saveKeysFor(uint16_t id, const TransportKey* keys, int num);
  bool removeKeys(uint16_t id);
  bool clear();

  int getNumCached() const { return num_cache; }

 private:
  uint16_t cache_ids[MAX_CACHED_TRANSPORT_KEYS] = {};
  TransportKey cache_keys[MAX_CACHED_TRANSPORT_KEYS] = {};
  int num_cache = 0;
};
