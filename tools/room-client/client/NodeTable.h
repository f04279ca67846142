#pragma once
// The nodes this client knows: rooms and others heard in adverts, or named by key on the command
// line, with the secret shared with each and the state of a session with it.

#include <Identity.h>
#include <Packet.h>
#include <Utils.h>

#include <cstdint>
#include <string>

namespace roomclient {

constexpr uint8_t NO_ROUTE = 0xFF;

struct KnownNode {
  mesh::Identity id;
  uint8_t type = 0; // advert node type; 0 until an advert was heard
  char name[32] = {};
  uint32_t advert_timestamp = 0;
  bool has_position = false;
  int32_t lat = 0, lon = 0; // millionths of a degree
  uint8_t secret[SHARED_SECRET_SIZE] = {};

  // Session: what the room told us and how to reach it.
  bool logged_in = false;
  uint8_t permissions = 0;
  uint8_t out_path_len = NO_ROUTE; // path length byte of the route to the node
  uint8_t out_path[MAX_PATH_SIZE] = {};
  uint32_t newest_post = 0; // timestamp of the newest post pushed to us

  bool hasRoute() const { return out_path_len != NO_ROUTE; }
  // 8 hex digits of the key, for people.
  std::string shortKey() const;
  std::string fullKey() const;
};

class NodeTable {
 public:
  static constexpr int CAPACITY = 64;

  explicit NodeTable(const mesh::LocalIdentity& self) : _self(self) {}

  // The entry of this key, added (with its shared secret) when new; null when the table is full.
  KnownNode* put(const mesh::Identity& id);
  KnownNode* findByKey(const uint8_t* pub_key);
  // A full key, a hex key prefix (at least 2 digits) or a name; names win over prefixes. Null when
  // nothing or more than one entry matches.
  KnownNode* find(const std::string& what);
  int count() const { return _count; }
  KnownNode& at(int i) { return _nodes[i]; }

  // Entries whose first key byte matches hash; writes up to max indexes.
  int matchHash(uint8_t hash, int* indexes, int max) const;

  // The table's file: one line per node, "<64 hex digits> <type> <advert timestamp> <name>".
  // Unreadable lines are skipped.
  void load(const std::string& path);
  bool save(const std::string& path, std::string& error) const;

  // The sync points: one line per room, "<64 hex digits> <timestamp of the newest post received>".
  // Rooms not in the table yet are added; unreadable lines are skipped. Saving replaces the file
  // whole (a crash leaves the old file or the new one).
  void loadSyncPoints(const std::string& path);
  bool saveSyncPoints(const std::string& path, std::string& error) const;

 private:
  const mesh::LocalIdentity& _self;
  KnownNode _nodes[CAPACITY];
  int _count = 0;
};

} // namespace roomclient
