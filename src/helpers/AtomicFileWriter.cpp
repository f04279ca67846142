#include "helpers/AtomicFileWriter.h"

#include <cstdio>
#include <cstring>

AtomicFileWriter::AtomicFileWriter(fs::FS& fs, const char* path, bool owner_only) : _fs(fs) {
  if (path == nullptr || path[0] != '/' || strlen(path) > MAX_PATH_LEN) {
    _done = true; // nothing to clean up
    return;
  }
  strcpy(_path, path);
  snprintf(_tmp_path, sizeof(_tmp_path), "%s.tmp", path);
  makeParentDirs(_path);
  // A leftover from an interrupted save is discarded, so that the file is created afresh with the
  // permissions asked for.
  if (_fs.exists(_tmp_path)) _fs.remove(_tmp_path);
  _file = owner_only ? _fs.open(_tmp_path, "w", 0600) : _fs.open(_tmp_path, "w");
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
  char dir[MAX_PATH_LEN + 1];
  for (const char* p = strchr(path + 1, '/'); p != nullptr; p = strchr(p + 1, '/')) {
    size_t n = static_cast<size_t>(p - path);
    memcpy(dir, path, n);
    dir[n] = 0;
    if (!_fs.exists(dir)) _fs.mkdir(dir);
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
  _file.flush();
  _file.close();
  if (_failed || !_fs.rename(_tmp_path, _path)) {
    _fs.remove(_tmp_path);
    _done = true;
    return false;
  }
  _done = true;
  return true;
}
