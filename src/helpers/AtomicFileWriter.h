#pragma once
// Replaces a file without ever leaving a half-written one: the new content goes to "<path>.tmp"
// beside it, a new owner-only file, is pushed to the disk, and only then is renamed over the old
// file, whose directory is then pushed to the disk too. A crash, a power cut, a full disk or a failed
// write leaves the old file as it was, or the new one whole.

#include <FS.h>
#include <Print.h>

#include <cstddef>
#include <cstdint>

// Everything printed or written to it goes to the temporary file; any short write is remembered and
// makes commit() keep the old file.
class AtomicFileWriter : public Print {
 public:
  static constexpr size_t MAX_PATH_LEN = 63; // longest path accepted, without terminator

  // Creates the temporary file afresh, readable and writable by its owner only, making missing
  // parent directories of path. A path that is not absolute or longer than MAX_PATH_LEN is refused,
  // and so is a temporary that cannot be made new (isOpen() false).
  AtomicFileWriter(fs::FS& fs, const char* path);
  // Removes the temporary file unless commit() moved it into place.
  ~AtomicFileWriter() override;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  bool isOpen() const { return static_cast<bool>(_file); }
  size_t write(uint8_t c) override;
  size_t write(const uint8_t* buf, size_t len) override;
  using Print::write;
  // Writes len bytes; true when all of them were written.
  bool writeAll(const void* data, size_t len) { return write(static_cast<const uint8_t*>(data), len) == len; }
  // Records a failure detected by the caller: commit() will then keep the old file.
  void fail() { _failed = true; }

  // Pushes the content to the disk, closes, renames over path and pushes the directory. False, with
  // the old file intact, when the file never opened, a write, the push or the rename failed; false
  // also when the directory could not be pushed (the new file is in place, but may not survive a
  // power cut).
  bool commit();

  // Removes what an interrupted save of path left behind ("<path>.tmp"); the loader of each file
  // calls this at start, so that no stale temporary outlives a restart.
  static void removeLeftover(fs::FS& fs, const char* path);

 private:
  void makeParentDirs(const char* path);
  // Writes out what is gathered in _buf; a short write marks the save failed.
  void drain();

  fs::FS& _fs;
  File _file;
  char _path[MAX_PATH_LEN + 1] = {};
  char _tmp_path[MAX_PATH_LEN + 5] = {};
  bool _failed = false;
  bool _done = false;
  // Small writes are gathered here and written out in one go.
  static constexpr size_t BUFFER_SIZE = 512;
  uint8_t _buf[BUFFER_SIZE];
  size_t _buf_len = 0;
};
