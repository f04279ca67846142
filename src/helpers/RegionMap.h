#pragma once
// The node's table of named regions, a tree under the wildcard root "*". It recognises the region of
// a received scoped flood, supplies the key of the node's own flood scope, and is kept in "/regions2".

#include <FS.h>
#include <Packet.h>
#include <Print.h>
#include <helpers/TransportKeyStore.h>

#include <cstddef>
#include <cstdint>

#define MAX_REGION_ENTRIES 32
#define MAX_REGION_NAME 30 // characters kept of a region name
#define REGION_DENY_FLOOD 0x01

struct RegionEntry {
  uint16_t id;     // 0 is the wildcard; table entries count from 1
  uint16_t parent; // 0 = the wildcard
  uint8_t flags;   // REGION_DENY_FLOOD
  char name[MAX_REGION_NAME + 1];

  bool isWildcard() const { return id == 0; }
};

class RegionMap {
 public:
  static constexpr const char* DEFAULT_FILE = "/regions2";
  static constexpr size_t FILE_HEADER_SIZE = 10;
  static constexpr size_t FILE_RECORD_SIZE = 168;

  explicit RegionMap(TransportKeyStore& store);

  // '#', '$', '-', digits, and every byte from 'A' (0x41) up.
  static bool is_name_char(uint8_t c);

  // Adds a region (flooding denied, id = the given one or the next free) or moves an existing one
  // under parent_id. Null for an invalid or empty name, a full table, or a parent that is the region
  // itself or one of its descendants.
  RegionEntry* putRegion(const char* name, uint16_t parent_id, uint16_t id = 0);
  // First flood-permitted region (flags without any bit of mask) one of whose keys gives the
  // packet's first transport code; never the wildcard.
  RegionEntry* findMatch(const mesh::Packet* packet, uint8_t mask);
  RegionEntry& getWildcard() { return wildcard; }
  const RegionEntry& getWildcard() const { return wildcard; }
  // "*" is the wildcard; otherwise names compare without one leading '#', case-sensitively, over
  // the characters a region keeps.
  RegionEntry* findByName(const char* name);
  // "*", an exact name, or else the last region whose name begins with prefix.
  RegionEntry* findByNamePrefix(const char* prefix);
  RegionEntry* findById(uint16_t id);

  RegionEntry* getHomeRegion() { return findById(home_id); }
  void setHomeRegion(const RegionEntry* r) { home_id = r != nullptr ? r->id : 0; }
  RegionEntry* getDefaultRegion() { return default_id == 0 ? nullptr : findById(default_id); }
  void setDefaultRegion(const RegionEntry* r) { default_id = r != nullptr ? r->id : 0; }

  // False for the wildcard, a region with children, or an unknown region.
  bool removeRegion(const RegionEntry& region);
  bool clear() {
    num_regions = 0;
    return true;
  }
  int getCount() const { return num_regions; }
  const RegionEntry& getByIdx(int i) const { return regions[i]; }
  // Empties this table and takes over src's next id (home, default and wildcard stay).
  void resetFrom(const RegionMap& src);
  // Takes over src's whole table: entries, next id, home, default and wildcard flags.
  void copyFrom(const RegionMap& src);

  // Keys of a region: none for a '$' name (no provisioned keys exist), else the key of its name
  // with one leading '#'.
  int getTransportKeysFor(const RegionEntry& region, TransportKey* dest, int max_num);

  // The tree, one line per region: depth spaces, the name, '^' for home, " F" if flooding is allowed.
  void exportTo(Print& out) const;
  // The same into a buffer, cut to fit; returns the length written.
  size_t exportTo(char* dest, size_t max_len) const;
  // Comma-separated names of the regions whose flags share no bit with mask (with invert: share
  // one), the wildcard first; names that do not fit are skipped. Returns the length.
  int exportNamesTo(char* dest, int max_len, uint8_t mask, bool invert) const;

  // Reads or writes the table file (null path: DEFAULT_FILE). A save replaces the old file only
  // once the new one is complete.
  bool load(fs::FS* fs, const char* path = nullptr);
  bool save(fs::FS* fs, const char* path = nullptr) const;

  uint16_t getNextId() const { return next_id; }
  uint16_t getHomeId() const { return home_id; }
  uint16_t getDefaultId() const { return default_id; }

 private:
  void exportEntry(Print& out, const RegionEntry& entry, int depth, uint32_t& shown) const;
  bool isAncestorOrSelf(uint16_t ancestor_id, uint16_t id);
  void bumpNextId(uint32_t used_id);

  TransportKeyStore* _store;
  uint16_t next_id;
  uint16_t home_id;
  uint16_t default_id;
  uint16_t num_regions;
  RegionEntry regions[MAX_REGION_ENTRIES];
  RegionEntry wildcard;
};
