#include "helpers/AtomicFileWriter.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned OWNER_ONLY = 0600;

// The directory that holds path ("/" for a file at the top).
void parentOf(const char* path, char* dir, size_t dir_size) {
  const char* slash = strrchr(path, '/');
  size_t n = slash != nullptr && slash != path ? static_cast<size_t>(slash - path) : 1;
  if (n >= dir_size) n = dir_size - 1;
  memcpy(dir, path, n);
  dir[n] = 0;
}

} // namespace

AtomicFileWriter::AtomicFileWriter(fs::FS& fs, const char* path) : _fs(fs) {
  if (path == nullptr || path[0] != '/' || strlen(path) > MAX_PATH_LEN) {
    _done = true; // nothing to clean up
    return;
  }
  strcpy(_path, path);
  snprintf(_tmp_path, sizeof(_tmp_path), "%s.tmp", path);
  makeParentDirs(_path);
  // The temporary is always a new file, owner-only: whatever is left at its name (an interrupted
  // save's file of other permissions, a link to elsewhere) is removed first, and the exclusive open
  // refuses anything still there rather than write into it.
  _fs.remove(_tmp_path);
  _file = _fs.open(_tmp_path, "wx", OWNER_ONLY);
}

AtomicFileWriter::~AtomicFileWriter() {
  if (_done) return;
  _file.close();
  _fs.remove(_tmp_path);
}

void AtomicFileWriter::removeLeftover(fs::FS& fs, const char* path) {
  char tmp_path[MAX_PATH_LEN + 5];
  if (path == nullptr || strlen(path) > MAX_PATH_LEN) return;
  snprintf(tmp_path, sizeof(tmp_path), "%s.tmp", path);
  if (fs.exists(tmp_path)) fs.remove(tmp_path);
}

void AtomicFileWriter::makeParentDirs(const char* path) {
  char dir[MAX_PATH_LEN + 1], parent[MAX_PATH_LEN + 1];
  for (const char* p = strchr(path + 1, '/'); p != nullptr; p = strchr(p + 1, '/')) {
    size_t n = static_cast<size_t>(p - path);
    memcpy(dir, path, n);
    dir[n] = 0;
    if (_fs.exists(dir) || !_fs.mkdir(dir)) continue;
    // A new directory lasts only once its parent's entry for it is on the disk too.
    parentOf(dir, parent, sizeof(parent));
    _fs.syncDir(parent);
  }
}

size_t AtomicFileWriter::write(uint8_t c) {
  return write(&c, 1);
}

void AtomicFileWriter::drain() {
  if (_buf_len > 0 && _file.write(_buf, _buf_len) != _buf_len) _failed = true;
  _buf_len = 0;
}

size_t AtomicFileWriter::write(const uint8_t* buf, size_t len) {
  if (!_file || _failed) {
    _failed = true;
    return 0;
  }
  if (_buf_len + len > BUFFER_SIZE) drain();
  if (len >= BUFFER_SIZE) {
    size_t n = _file.write(buf, len);
    if (n != len) _failed = true;
    return n;
  }
  memcpy(_buf + _buf_len, buf, len);
  _buf_len += len;
  return len;
}

bool AtomicFileWriter::commit() {
  if (_done || !_file) return false;
  drain();
  _done = true;
  // The content is on the disk before the rename makes it the file; the rename is on the disk (its
  // directory pushed) before the save counts as done.
  const bool synced = !_failed && _fs.sync(_file);
  _file.close();
  if (!synced || !_fs.rename(_tmp_path, _path)) {
    _fs.remove(_tmp_path);
    return false;
  }
  char dir[MAX_PATH_LEN + 1];
  parentOf(_path, dir, sizeof(dir));
  return _fs.syncDir(dir);
}
