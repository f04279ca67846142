/*
 * Derives region keys from names, caches them by id and computes transport codes with them. The
 * cache is a plain array filled from the front, and invalidateCache empties it by resetting the
 * count.
 */
#include "helpers/TransportKeyStore.h"

#include <Utils.h>

#include <cstring>

uint16_t TransportKey::calcTransportCode(const mesh::Packet* packet) const {
  uint8_t type = packet->getPayloadType();
  size_t len = packet->payload_len <= MAX_PACKET_PAYLOAD ? packet->payload_len : MAX_PACKET_PAYLOAD;
  uint8_t mac[2];
  mesh::Utils::hmacSha256(mac, sizeof(mac), key, sizeof(key), &type, 1, packet->payload, len);
  uint16_t code = static_cast<uint16_t>(mac[0] | (mac[1] << 8));
  if (code == 0) return 0x0001;
  if (code == 0xFFFF) return 0xFFFE;
  return code;
}

bool TransportKey::isNull() const {
  for (uint8_t b : key) {
    if (b != 0) return false;
  }
  return true;
}

void TransportKeyStore::getAutoKeyFor(uint16_t id, const char* name, TransportKey& dest) {
  // A hit goes by id alone and ignores name, so an id given a new name keeps its old key until the
  // cache is invalidated.
  for (int i = 0; i < num_cache; i++) {
    if (cache_ids[i] == id) {
      dest = cache_keys[i];
      return;
    }
  }
  mesh::Utils::sha256(dest.key, sizeof(dest.key), reinterpret_cast<const uint8_t*>(name), strlen(name));
  // With a full cache this stores nothing; dest is still valid, and the next call hashes the name
  // again.
  putCache(id, dest);
}

int TransportKeyStore::loadKeysFor(uint16_t id, TransportKey* keys, int max_num) const {
  int n = 0;
  for (int i = 0; i < num_cache && n < max_num; i++) {
    // One id can have several entries, since putCache does not look for duplicates.
    if (cache_ids[i] == id) keys[n++] = cache_keys[i];
  }
  return n;
}

void TransportKeyStore::putCache(uint16_t id, const TransportKey& key) {
  if (num_cache >= MAX_CACHED_TRANSPORT_KEYS) return;
  cache_ids[num_cache] = id;
  cache_keys[num_cache] = key;
  num_cache++;
}

bool TransportKeyStore::saveKeysFor(uint16_t, const TransportKey*, int) {
  invalidateCache();
  return false;
}

bool TransportKeyStore::removeKeys(uint16_t) {
  invalidateCache();
  return false;
}

bool TransportKeyStore::clear() {
  invalidateCache();
  return false;
}
