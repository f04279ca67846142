/*
 * Remembers the highest accepted timestamp per key in a table ordered from least to most recently
 * used, with one floor value for keys that have no entry. Accepting a newer timestamp moves its
 * entry to the end, and a full table drops its first entry into the floor. The file stores the
 * floor and the entries in that same order, so eviction continues after a restart where it left
 * off.
 */
#include "ReplayGuard.h"

#include <Utils.h>
#include <helpers/AtomicFileWriter.h>

#include <cstring>

namespace {

constexpr uint8_t MAGIC[4] = {'V', 'R', 'G', '1'};

bool readExactly(File& f, uint8_t* dest, size_t len) {
  return f.read(dest, len) == len;
}

} // namespace

int ReplayGuard::find(const uint8_t* pub_key) const {
  for (int i = 0; i < _count; i++) {
    if (memcmp(_entries[i].key, pub_key, PUB_KEY_SIZE) == 0) return i;
  }
  return -1;
}

void ReplayGuard::touch(int i) {
  // Copied first because the move overwrites it. With four entries and i = 1, entries 2 and 3
  // slide down by one and the copy lands at 3; for the last entry nothing moves.
  const Entry e = _entries[i];
  memmove(&_entries[i], &_entries[i + 1], sizeof(Entry) * size_t(_count - 1 - i));
  _entries[_count - 1] = e;
}

uint32_t ReplayGuard::lastFor(const uint8_t* pub_key) const {
  int i = find(pub_key);
  return i >= 0 ? _entries[i].last : _floor;
}

bool ReplayGuard::note(const uint8_t* pub_key, uint32_t timestamp) {
  int i = find(pub_key);
  if (i >= 0) {
    if (timestamp <= _entries[i].last) return false;
    _entries[i].last = timestamp;
    touch(i);
    return true;
  }
  // Comes before the eviction, so a refused timestamp pushes nobody out. With a full table, a
  // floor of 100 and a first entry at 250, a new key at 300 raises the floor to 250.
  if (timestamp <= _floor) return false; // the floor guards it already
  if (_count == CAPACITY) {
    // The least recently used entry goes; what it guarded, the floor now guards.
    if (_entries[0].last > _floor) _floor = _entries[0].last;
    memmove(&_entries[0], &_entries[1], sizeof(Entry) * size_t(CAPACITY - 1));
    _count--;
  }
  Entry& e = _entries[_count++];
  memcpy(e.key, pub_key, PUB_KEY_SIZE);
  e.last = timestamp;
  return true;
}

ReplayGuard::Load ReplayGuard::load(fs::FS& fs) {
  _count = 0;
  _floor = 0;
  AtomicFileWriter::removeLeftover(fs, FILE_NAME);
  if (!fs.isPresent(FILE_NAME)) return Load::MISSING;
  File f = fs.open(FILE_NAME, "r");
  if (!f) return Load::DAMAGED;
  uint8_t header[HEADER_SIZE];
  // The length is checked first, so the magic is compared with bytes really read. The count check
  // keeps the loop below inside _entries.
  if (!readExactly(f, header, sizeof(header)) || memcmp(header, MAGIC, sizeof(MAGIC)) != 0 ||
      header[8] > CAPACITY) {
    return Load::DAMAGED;
  }
  _floor = mesh::Utils::readLE32(header + 4);
  const int n = header[8];
  // The count rises only after a whole record has been read, so a cut-off file leaves its complete
  // entries usable.
  for (; _count < n; _count++) {
    uint8_t rec[RECORD_SIZE];
    if (!readExactly(f, rec, sizeof(rec))) return Load::DAMAGED;
    memcpy(_entries[_count].key, rec, PUB_KEY_SIZE);
    _entries[_count].last = mesh::Utils::readLE32(rec + PUB_KEY_SIZE);
  }
  uint8_t extra;
  // A byte beyond the announced records marks the file as damaged, though the entries are already
  // in the table.
  return f.read(&extra, 1) == 0 ? Load::LOADED : Load::DAMAGED;
}

bool ReplayGuard::save(fs::FS& fs) const {
  AtomicFileWriter out(fs, FILE_NAME);
  if (!out.isOpen()) return false;
  uint8_t header[HEADER_SIZE];
  memcpy(header, MAGIC, sizeof(MAGIC));
  mesh::Utils::writeLE32(header + 4, _floor);
  header[8] = uint8_t(_count);
  out.writeAll(header, sizeof(header));
  for (int i = 0; i < _count; i++) {
    uint8_t rec[RECORD_SIZE];
    memcpy(rec, _entries[i].key, PUB_KEY_SIZE);
    mesh::Utils::writeLE32(rec + PUB_KEY_SIZE, _entries[i].last);
    out.writeAll(rec, sizeof(rec));
  }
  return out.commit();
}
