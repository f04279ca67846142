#include "helpers/RegionMap.h"

#include <helpers/AtomicFileWriter.h>
#include <helpers/BufStream.h>
#include <helpers/TxtDataHelpers.h>

#include <cstring>

namespace {

const char* skipHash(const char* s) {
  return *s == '#' ? s + 1 : s;
}

// Whether a stored name and a name given from outside are the same region: whether both, cut as
// storing cuts a name (to MAX_REGION_NAME characters, a leading '#' counted), are the same without
// one leading '#'. So a longer name names the region storing would make of it, whose key is the one
// derived from the same characters, and never a region of a different name that was kept whole.
bool sameName(const char* stored, const char* query) {
  const char* a = skipHash(stored);
  const char* b = skipHash(query);
  size_t a_len = strnlen(stored, MAX_REGION_NAME) - size_t(a - stored);
  size_t b_len = strnlen(query, MAX_REGION_NAME) - size_t(b - query);
  return a_len == b_len && strncmp(a, b, a_len) == 0;
}

void putLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t getLE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

RegionMap::RegionMap(TransportKeyStore& store)
    : _store(&store), next_id(1), home_id(0), default_id(0), num_regions(0), regions{}, wildcard{} {
  wildcard.id = 0;
  wildcard.parent = 0;
  wildcard.flags = 0;
  strcpy(wildcard.name, "*");
}

bool RegionMap::is_name_char(uint8_t c) {
  return c == '#' || c == '$' || c == '-' || (c >= '0' && c <= '9') || c >= 'A';
}

bool RegionMap::isAncestorOrSelf(uint16_t ancestor_id, uint16_t id) {
  // Walks up from id; a table holds at most MAX_REGION_ENTRIES entries, so a longer walk is a loop.
  for (int steps = 0; steps <= MAX_REGION_ENTRIES && id != 0; steps++) {
    if (id == ancestor_id) return true;
    RegionEntry* r = findById(id);
    if (r == nullptr) return false;
    id = r->parent;
  }
  return id != 0; // a loop already in the table: refuse to join it
}

void RegionMap::bumpNextId(uint32_t used_id) {
  // 0xFFFF is never handed out: it marks the ids as used up, so next_id can never wrap to 0.
  if (used_id >= next_id) next_id = used_id + 1 > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(used_id + 1);
}

RegionEntry* RegionMap::putRegion(const char* name, uint16_t parent_id, uint16_t id) {
  for (const char* p = name; *p; p++) {
    if (!is_name_char(static_cast<uint8_t>(*p))) return nullptr;
  }
  if (*skipHash(name) == 0) return nullptr;

  RegionEntry* r = findByName(name);
  if (r != nullptr) {
    if (isAncestorOrSelf(r->id, parent_id)) return nullptr;
    r->parent = parent_id;
    return r;
  }
  if (num_regions >= MAX_REGION_ENTRIES) return nullptr;
  if (id == 0) {
    if (next_id >= 0xFFFF) return nullptr;
    id = next_id++;
  }
  r = &regions[num_regions++];
  r->id = id;
  r->parent = parent_id;
  r->flags = REGION_DENY_FLOOD;
  StrHelper::strzcpy(r->name, name, sizeof(r->name));
  return r;
}

RegionEntry* RegionMap::findMatch(const mesh::Packet* packet, uint8_t mask) {
  for (int i = 0; i < num_regions; i++) {
    RegionEntry& r = regions[i];
    if ((r.flags & mask) != 0) continue;
    TransportKey keys[4];
    int n = getTransportKeysFor(r, keys, 4);
    for (int k = 0; k < n; k++) {
      if (keys[k].calcTransportCode(packet) == packet->transport_codes[0]) return &r;
    }
  }
  return nullptr;
}

RegionEntry* RegionMap::findByName(const char* name) {
  if (strcmp(name, "*") == 0) return &wildcard;
  for (int i = 0; i < num_regions; i++) {
    if (sameName(regions[i].name, name)) return &regions[i];
  }
  return nullptr;
}

RegionEntry* RegionMap::findByNamePrefix(const char* prefix) {
  if (strcmp(prefix, "*") == 0) return &wildcard;
  const char* p = skipHash(prefix);
  size_t len = strlen(p);
  RegionEntry* partial = nullptr;
  for (int i = 0; i < num_regions; i++) {
    if (sameName(regions[i].name, prefix)) return &regions[i];
    if (strncmp(skipHash(regions[i].name), p, len) == 0) partial = &regions[i];
  }
  return partial;
}

RegionEntry* RegionMap::findById(uint16_t id) {
  if (id == 0) return &wildcard;
  for (int i = 0; i < num_regions; i++) {
    if (regions[i].id == id) return &regions[i];
  }
  return nullptr;
}

bool RegionMap::removeRegion(const RegionEntry& region) {
  if (region.id == 0) return false;
  int idx = -1;
  for (int i = 0; i < num_regions; i++) {
    if (regions[i].parent == region.id) return false;
    if (idx < 0 && regions[i].id == region.id) idx = i;
  }
  if (idx < 0) return false;
  for (int i = idx; i + 1 < num_regions; i++) regions[i] = regions[i + 1];
  num_regions--;
  return true;
}

void RegionMap::resetFrom(const RegionMap& src) {
  num_regions = 0;
  next_id = src.next_id;
}

void RegionMap::copyFrom(const RegionMap& src) {
  next_id = src.next_id;
  home_id = src.home_id;
  default_id = src.default_id;
  num_regions = src.num_regions;
  memcpy(regions, src.regions, sizeof(regions));
  wildcard.flags = src.wildcard.flags;
}

int RegionMap::getTransportKeysFor(const RegionEntry& region, TransportKey* dest, int max_num) {
  if (max_num <= 0) return 0;
  if (region.name[0] == '$') return _store->loadKeysFor(region.id, dest, max_num);
  if (region.name[0] == '#') {
    _store->getAutoKeyFor(region.id, region.name, dest[0]);
  } else {
    char hashed[MAX_REGION_NAME + 2];
    hashed[0] = '#';
    StrHelper::strncpy(hashed + 1, region.name, sizeof(hashed) - 1);
    _store->getAutoKeyFor(region.id, hashed, dest[0]);
  }
  return 1;
}

void RegionMap::exportEntry(Print& out, const RegionEntry& entry, int depth, uint32_t& shown) const {
  for (int i = 0; i < depth; i++) out.write(' ');
  out.printf((entry.flags & REGION_DENY_FLOOD) ? "%s%s\n" : "%s%s F\n", skipHash(entry.name),
             entry.id == home_id ? "^" : "");
  for (int i = 0; i < num_regions; i++) {
    // Each entry is shown once at most, so duplicate ids read from a file cannot make the walk loop.
    uint32_t bit = 1u << i;
    if (regions[i].parent != entry.id || (shown & bit) != 0) continue;
    shown |= bit;
    exportEntry(out, regions[i], depth + 1, shown);
  }
}

void RegionMap::exportTo(Print& out) const {
  uint32_t shown = 0;
  exportEntry(out, wildcard, 0, shown);
}

size_t RegionMap::exportTo(char* dest, size_t max_len) const {
  if (dest == nullptr || max_len == 0) return 0;
  BufStream bs(dest, max_len);
  exportTo(bs);
  return bs.length();
}

int RegionMap::exportNamesTo(char* dest, int max_len, uint8_t mask, bool invert) const {
  if (dest == nullptr || max_len <= 0) return 0;
  dest[0] = 0;
  int len = 0;
  auto selected = [&](const RegionEntry& r) { return ((r.flags & mask) != 0) == invert; };
  if (selected(wildcard) && max_len > 2) {
    memcpy(dest, "*,", 2);
    len = 2;
  }
  for (int i = 0; i < num_regions; i++) {
    if (!selected(regions[i])) continue;
    const char* name = skipHash(regions[i].name);
    int n = static_cast<int>(strlen(name));
    if (len + n + 2 >= max_len) continue;
    memcpy(dest + len, name, n);
    len += n;
    dest[len++] = ',';
  }
  if (len == 0) return 0;
  dest[--len] = 0;
  return len;
}

bool RegionMap::save(fs::FS* fs, const char* path) const {
  if (fs == nullptr) return false;
  AtomicFileWriter out(*fs, path != nullptr ? path : DEFAULT_FILE);
  if (!out.isOpen()) return false;

  uint8_t header[FILE_HEADER_SIZE] = {};
  putLE16(&header[3], default_id);
  putLE16(&header[5], home_id);
  header[7] = wildcard.flags;
  putLE16(&header[8], next_id);
  if (!out.writeAll(header, sizeof(header))) return false;

  for (int i = 0; i < num_regions; i++) {
    const RegionEntry& r = regions[i];
    uint8_t rec[FILE_RECORD_SIZE] = {};
    putLE16(&rec[0], r.id);
    putLE16(&rec[2], r.parent);
    StrHelper::strncpy(reinterpret_cast<char*>(&rec[4]), r.name, sizeof(r.name));
    rec[35] = r.flags;
    if (!out.writeAll(rec, sizeof(rec))) return false;
  }
  return out.commit();
}

bool RegionMap::load(fs::FS* fs, const char* path) {
  if (fs == nullptr) return false;
  if (path == nullptr) path = DEFAULT_FILE;
  AtomicFileWriter::removeLeftover(*fs, path);
  if (!fs->exists(path)) return false;
  File f = fs->open(path, "r");
  if (!f) return false;

  num_regions = 0;
  next_id = 1;
  home_id = 0;
  default_id = 0;

  uint8_t header[FILE_HEADER_SIZE];
  bool ok = true;
  size_t got = f.read(header, sizeof(header));
  // Header fields in file order; those read completely are applied.
  if (got >= 5) default_id = getLE16(&header[3]);
  if (got >= 7) home_id = getLE16(&header[5]);
  if (got >= 8) wildcard.flags = header[7];
  if (got >= 10) {
    next_id = getLE16(&header[8]);
    if (next_id == 0) next_id = 1;
  }
  if (got < sizeof(header)) ok = false;

  // Every record read counts towards the bound, skipped ones too, so no file is read beyond it.
  for (int records = 0; ok && records < MAX_REGION_ENTRIES; records++) {
    uint8_t rec[FILE_RECORD_SIZE];
    got = f.read(rec, 2);
    if (got == 0) break; // end of the file after a whole record
    if (got < 2 || f.read(rec + 2, sizeof(rec) - 2) != sizeof(rec) - 2) {
      ok = false;
      break;
    }
    uint16_t id = getLE16(&rec[0]);
    if (id == 0) continue; // the wildcard's id never belongs to a table entry
    RegionEntry& r = regions[num_regions++];
    r.id = id;
    r.parent = getLE16(&rec[2]);
    memcpy(r.name, &rec[4], MAX_REGION_NAME);
    r.name[MAX_REGION_NAME] = 0;
    r.flags = rec[35];
    bumpNextId(id);
  }
  f.close();
  return ok;
}
