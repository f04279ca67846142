#pragma once
// The nodes this client knows: rooms and others heard in adverts, or named by key on the command
// line, with the secret shared with each and the state of a session with it. When the table is full,
// a new node takes the place of the one heard longest ago, except of the rooms the session talks to.

#include <Identity.h>
#include <Packet.h>
#include <Utils.h>

#include <cstdint>
#include <string>
#include <vector>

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

  uint32_t last_heard = 0; // when it was last heard or added, in the table's own count
  bool in_use = false;     // the session talks to it: it keeps its place

  bool hasRoute() const { return out_path_len != NO_ROUTE; }
  // 8 hex digits of the key, for people.
  std::string shortKey() const;
  std::string fullKey() const;
};

class NodeTable {
 public:
  static constexpr int CAPACITY = 64;
  static constexpr size_t RETIRED_SYNC_POINTS = 256;

  explicit NodeTable(const mesh::LocalIdentity& self) : _self(self) {}

  // The entry of this key, added (with its shared secret) when new, in the place of the entry heard
  // longest ago when the table is full; null when every entry is in use or logged in to. Entries
  // move, so a pointer is kept only to an entry in use.
  KnownNode* put(const mesh::Identity& id);
  KnownNode* findByKey(const uint8_t* pub_key);
  // A full key, a hex key prefix (at least 2 digits) or a name; names win over prefixes. Null when
  // nothing or more than one entry matches.
  KnownNode* find(const std::string& what);
  // Every entry of this name; every entry whose key begins with these hex digits (none when the
  // text is not an even number of hex digits, at most 64).
  std::vector<KnownNode*> named(const std::string& name);
  std::vector<KnownNode*> withKeyPrefix(const std::string& hex);
  // The entry was heard from just now: it is the last to give its place up.
  void touch(KnownNode& n) { n.last_heard = ++_clock; }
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
  // whole (a crash leaves the old file or the new one). The sync point of an entry that gave its
  // place up is kept (for the last RETIRED_SYNC_POINTS such rooms) and returns with the room.
  void loadSyncPoints(const std::string& path);
  bool saveSyncPoints(const std::string& path, std::string& error) const;

 private:
  struct SyncPoint {
    uint8_t key[PUB_KEY_SIZE];
    uint32_t newest_post;
  };
  KnownNode* freePlace();

  const mesh::LocalIdentity& _self;
  KnownNode _nodes[CAPACITY];
  int _count = 0;
  uint32_t _clock = 0;
  std::vector<SyncPoint> _retired; // oldest first
};

} // namespace roomclient
