/*
 * Keeps a list of banned key prefixes in memory and mirrors it to a text file. Commands change the
 * array first and then save it; when the save fails they undo the change, so memory and file stay
 * in step. Reading at start and importing share one line parser that appends to the array, and
 * saving and exporting share one writer. load() has to run first, since it supplies the file
 * system the other operations need.
 */
#include "RoomBans.h"

#include <Utils.h>
#include <helpers/AtomicFileWriter.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t MAX_LINE = 2 * PUB_KEY_SIZE + 2; // a whole key, a carriage return and a terminator

} // namespace

// Eight hex digits give a length of 4, the shortest allowed; six are too few and nine are odd, so
// both are refused. The buffer must hold PUB_KEY_SIZE bytes, and len is set only on success.
bool RoomBans::parsePrefix(const char* hex, uint8_t* out, uint8_t& len) {
  size_t n = strlen(hex);
  if (n % 2 != 0 || n < 2 * MIN_BAN_PREFIX || n > 2 * PUB_KEY_SIZE) return false;
  for (size_t i = 0; i < n; i++)
    if (!mesh::Utils::isHexChar(hex[i])) return false;
  if (!mesh::Utils::fromHex(out, int(n / 2), hex)) return false;
  len = uint8_t(n / 2);
  return true;
}

void RoomBans::load(fs::FS* fs) {
  _fs = fs;
  // Emptied before anything can fail, so a missing or unreadable file leaves no bans from an
  // earlier load.
  _count = 0;
  if (_fs == nullptr) return;
  AtomicFileWriter::removeLeftover(*_fs, FILE_NAME);
  if (!_fs->exists(FILE_NAME)) return;
  int added = 0, skipped = 0;
  bool full = false;
  if (!readList(FILE_NAME, added, skipped, full)) {
    _events.log(EventLog::EVENTS, "bans: %s cannot be read", FILE_NAME);
    return;
  }
  if (skipped > 0 || full)
    _events.log(EventLog::EVENTS, "bans: %d read from %s, %d lines skipped%s", added, FILE_NAME, skipped,
                full ? ", the list is full" : "");
  else if (added > 0)
    _events.log(EventLog::EVENTS, "bans: %d read from %s", added, FILE_NAME);
}

// Matches the same bytes at the same length, unlike covers(). With aabbccdd banned, unbanning
// aabbccddee finds nothing, although that ban covers it.
int RoomBans::indexOf(const uint8_t* prefix, uint8_t len) const {
  for (int i = 0; i < _count; i++)
    if (_bans[i].len == len && memcmp(_bans[i].prefix, prefix, len) == 0) return i;
  return -1;
}

bool RoomBans::covers(const uint8_t* prefix, uint8_t len) const {
  for (int i = 0; i < _count; i++)
    if (_bans[i].len <= len && memcmp(_bans[i].prefix, prefix, _bans[i].len) == 0) return true;
  return false;
}

bool RoomBans::isBanned(const uint8_t* pub_key, bool note) {
  for (int i = 0; i < _count; i++) {
    if (memcmp(_bans[i].prefix, pub_key, _bans[i].len) != 0) continue;
    // The first match in list order takes the count, even when a later entry would match the key
    // too.
    if (note) _bans[i].dropped++;
    return true;
  }
  return false;
}

RoomBans::Result RoomBans::ban(const char* hex, uint8_t* prefix_out, uint8_t* len_out) {
  BanEntry e;
  if (!parsePrefix(hex, e.prefix, e.len)) return Result::BAD_KEY;
  // Filled in before the checks below, so the caller can name the prefix for each result except
  // BAD_KEY.
  if (prefix_out) memcpy(prefix_out, e.prefix, e.len);
  if (len_out) *len_out = e.len;
  // A shorter prefix is not covered by a longer one, so banning aabbccddee and then aabbccdd keeps
  // both entries.
  if (covers(e.prefix, e.len)) return Result::ALREADY;
  if (_count == MAX_BANS) return Result::FULL;
  _bans[_count++] = e;
  if (save()) return Result::DONE;
  // The new entry was the last, so lowering the count is enough to take it back.
  _count--;
  return Result::SAVE_FAILED;
}

RoomBans::Result RoomBans::unban(const char* hex) {
  uint8_t prefix[PUB_KEY_SIZE];
  uint8_t len = 0;
  if (!parsePrefix(hex, prefix, len)) return Result::BAD_KEY;
  int i = indexOf(prefix, len);
  if (i < 0) return Result::NOT_FOUND;
  // Copied before the shift overwrites it, so that a failed save can restore its place and its
  // drop count.
  const BanEntry removed = _bans[i];
  for (int k = i; k + 1 < _count; k++) _bans[k] = _bans[k + 1];
  _count--;
  if (save()) return Result::DONE;
  // Put back where it was.
  for (int k = _count; k > i; k--) _bans[k] = _bans[k - 1];
  _bans[i] = removed;
  _count++;
  return Result::SAVE_FAILED;
}

bool RoomBans::save() {
  // Without a file system this fails with no log line, and ban() and unban() then roll back.
  if (_fs == nullptr) return false;
  if (writeList(FILE_NAME)) return true;
  _events.log(EventLog::EVENTS, "save failed: the bans (%s)", FILE_NAME);
  return false;
}

bool RoomBans::writeList(const char* path) {
  AtomicFileWriter out(*_fs, path);
  if (!out.isOpen()) return false;
  for (int i = 0; i < _count; i++) {
    char hex[2 * PUB_KEY_SIZE + 1];
    mesh::Utils::toHex(hex, _bans[i].prefix, _bans[i].len);
    out.print(hex);
    out.print("\n");
  }
  // The prints above are not checked one by one; the result of commit() decides. Drop counts are
  // not written, so they start at zero after a load.
  return out.commit();
}

// Appends to the list without clearing it: load() empties it beforehand, while importFrom() relies
// on the present bans staying in front.
bool RoomBans::readList(const char* path, int& added, int& skipped, bool& full) {
  File f = _fs->open(path, "r");
  if (!f) return false;
  // One byte more than MAX_LINE, so the terminator still fits when n has reached MAX_LINE.
  char line[MAX_LINE + 1];
  size_t n = 0;
  bool too_long = false;
  for (;;) {
    int c = f.read();
    // The end of the file falls through like a newline, so a last line without one is still read
    // before the loop breaks.
    if (c >= 0 && c != '\n') {
      if (n < MAX_LINE)
        line[n++] = char(c);
      else
        too_long = true;
      continue;
    }
    if (n > 0 && line[n - 1] == '\r') n--;
    line[n] = 0;
    // Blank lines and comments are allowed, so that a shared list can say what it is.
    if (too_long) {
      // Tested before the '#', so a comment line that is too long counts as skipped too.
      skipped++;
    } else if (n > 0 && line[0] != '#') {
      BanEntry e;
      if (!parsePrefix(line, e.prefix, e.len)) {
        skipped++;
      } else if (!covers(e.prefix, e.len)) {
        if (_count < MAX_BANS) {
          _bans[_count++] = e;
          added++;
        } else {
          // Reading goes on, so bad lines further down are still counted.
          full = true;
        }
      }
    }
    n = 0;
    too_long = false;
    if (c < 0) break;
  }
  f.close();
  return true;
}

bool RoomBans::exportPath(const char* name, char* out, size_t size) {
  size_t n = strlen(name);
  if (n == 0 || n > MAX_EXPORT_NAME) return false;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // With no slash or dot allowed, the name cannot lead to another directory.
    if (!ok) return false;
  }
  snprintf(out, size, "/%s.bans", name);
  return true;
}

RoomBans::Result RoomBans::exportTo(const char* name) {
  // The longest path takes 1 + 24 + 5 characters and a terminator, 31 of these 32 bytes.
  char path[MAX_EXPORT_NAME + 8];
  if (!exportPath(name, path, sizeof(path))) return Result::BAD_NAME;
  if (_fs == nullptr || !writeList(path)) return Result::SAVE_FAILED;
  return Result::DONE;
}

RoomBans::Result RoomBans::importFrom(const char* name, int& added, int& skipped) {
  added = skipped = 0;
  char path[MAX_EXPORT_NAME + 8];
  if (!exportPath(name, path, sizeof(path))) return Result::BAD_NAME;
  if (_fs == nullptr || !_fs->exists(path)) return Result::NO_FILE;
  const int before = _count;
  bool full = false;
  if (!readList(path, added, skipped, full)) return Result::NO_FILE;
  if (added > 0 && !save()) {
    // The import only appended, so restoring the old count drops exactly what it added.
    _count = before;
    added = 0;
    return Result::SAVE_FAILED;
  }
  return full ? Result::FULL : Result::DONE;
}
