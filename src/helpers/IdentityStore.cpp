/*
 * Keeps key pairs in files, with one path builder, one opener and one writer behind the public
 * calls. Loads accept a pair only if its two keys match; saves go through AtomicFileWriter and
 * succeed only on commit. loadOrSetAside ties these together at start-up and reports whether a new
 * key may be saved.
 */
#include "helpers/IdentityStore.h"

#include <PortduinoLog.h>
#include <helpers/AtomicFileWriter.h>

#include <cstdio>
#include <cstring>

bool IdentityStore::makePath(char* dest, const char* name, const char* ext) const {
  // snprintf returns the length it needed, so a cut path is noticed below; 39 characters plus
  // ".bad" and the terminator fill the 44 bytes exactly.
  int n = snprintf(dest, MAX_ID_PATH_SIZE + 4, "%s/%s.id%s", _dir, name, ext);
  // The identity's own path must fit MAX_ID_PATH_SIZE; the ".bad" form may use four bytes more.
  return n > 0 && static_cast<size_t>(n) - strlen(ext) < MAX_ID_PATH_SIZE;
}

File IdentityStore::openForRead(const char* name) {
  char path[MAX_ID_PATH_SIZE + 4];
  if (!makePath(path, name) || !_fs->exists(path)) return File();
  return _fs->open(path, "r");
}

bool IdentityStore::load(const char* name, mesh::LocalIdentity& id) {
  File f = openForRead(name);
  if (!f) return false;
  bool ok = id.readFrom(f) && id.keysMatch();
  f.close();
  return ok;
}

bool IdentityStore::load(const char* name, mesh::LocalIdentity& id, char* display_name, int max_name_sz) {
  File f = openForRead(name);
  if (!f) return false;
  bool ok = id.readFrom(f) && id.keysMatch();
  // Runs even when the keys were rejected, so the buffer is terminated once the file has opened;
  // with a size of 20, up to 19 bytes are read.
  if (display_name != nullptr && max_name_sz > 0) {
    size_t n = static_cast<size_t>(max_name_sz) < NAME_FIELD_SIZE ? static_cast<size_t>(max_name_sz)
                                                                  : NAME_FIELD_SIZE;
    // The last byte of the caller's buffer is the terminator, so a full 32-byte field needs 33.
    if (n == static_cast<size_t>(max_name_sz)) n--;
    size_t got = f.read(reinterpret_cast<uint8_t*>(display_name), n);
    display_name[got] = 0;
  }
  f.close();
  return ok;
}

bool IdentityStore::saveFile(const char* name, const mesh::LocalIdentity& id, const char* display_name) {
  char path[MAX_ID_PATH_SIZE + 4];
  if (!makePath(path, name)) return false;
  AtomicFileWriter out(*_fs, path);
  if (!out.isOpen() || !id.writeTo(out)) return false;
  if (display_name != nullptr) {
    char field[NAME_FIELD_SIZE] = {};
    // Stops at 31 characters, so the zero-filled field always ends in a zero byte.
    size_t n = strnlen(display_name, NAME_FIELD_SIZE - 1);
    memcpy(field, display_name, n);
    if (!out.writeAll(field, sizeof(field))) return false;
  }
  return out.commit();
}

bool IdentityStore::save(const char* name, const mesh::LocalIdentity& id) {
  return saveFile(name, id, nullptr);
}

bool IdentityStore::save(const char* name, const mesh::LocalIdentity& id, const char* display_name) {
  // Null would mean no name field at all, so it becomes an empty name.
  return saveFile(name, id, display_name != nullptr ? display_name : "");
}

IdentityStore::LoadResult IdentityStore::loadOrSetAside(const char* name, mesh::LocalIdentity& id) {
  char path[MAX_ID_PATH_SIZE + 4];
  char bad_path[MAX_ID_PATH_SIZE + 4];
  if (!makePath(path, name) || !makePath(bad_path, name, ".bad")) return ID_UNREADABLE;
  AtomicFileWriter::removeLeftover(*_fs, path);
  if (!_fs->exists(path)) return ID_MISSING;
  // load() may fill its target and still fail, so the caller's id changes only on success.
  mesh::LocalIdentity loaded;
  if (load(name, loaded)) {
    id = loaded;
    return ID_LOADED;
  }
  if (_fs->rename(path, bad_path)) {
    portduinoError("Identity file %s does not load; moved to %s", path, bad_path);
    return ID_SET_ASIDE;
  }
  portduinoError("Identity file %s does not load and cannot be moved aside", path);
  return ID_UNREADABLE;
}
