#pragma once
// Files below one mountpoint directory. Paths begin with "/" and are taken relative to the mountpoint;
// a path with a ".." component is refused, so nothing outside the mountpoint can be reached.

#include <climits>
#include <memory>

#include "Stream.h"

// An open file (or a failed open, which converts to false) over a raw descriptor: no stdio buffering
// and nothing allocated. Move-only; closed by close() or when destroyed.
class File : public Stream {
 public:
  File() = default;
  explicit File(int fd) : _fd(fd) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  explicit operator bool() const { return _fd >= 0; }
  int available() override; // bytes left to read
  int read() override;
  int peek() override;
  size_t read(uint8_t* buf, size_t n);
  // Never waits: a file ends where it ends.
  size_t readBytes(uint8_t* buf, size_t n) override { return read(buf, n); }
  using Stream::readBytes;
  size_t write(uint8_t c) override;
  size_t write(const uint8_t* buf, size_t len) override;
  using Print::write;
  void flush() override { sync(); }
  // Pushes the written bytes to the disk (fsync); false when that fails or nothing is open.
  bool sync();
  size_t size() const;
  size_t position() const;
  bool seek(size_t pos);
  void close();

 private:
  static constexpr size_t READ_AHEAD = 64;
  bool fill();
  // Gives back the bytes read ahead, so the descriptor's offset is the file position again.
  void dropReadAhead();

  int _fd = -1;
  uint8_t _buf[READ_AHEAD];
  uint8_t _buf_pos = 0;
  uint8_t _buf_len = 0;
};

namespace fs {

// The directory-backed file system: every path is resolved below its mountpoint.
class FSImpl {
 public:
  FSImpl() = default;
  // Sets the host directory (trailing "/" dropped); nullptr or "" leaves no mountpoint.
  void mountpoint(const char* dir);
  const char* mountpoint() const { return _mountpoint[0] ? _mountpoint : nullptr; }
  // Host path of a file system path; false when there is no mountpoint, the path is not absolute,
  // has a ".." component, or does not fit.
  bool resolve(const char* path, char* out, size_t out_len) const;

 private:
  char _mountpoint[PATH_MAX] = {0};
};

using FSImplPtr = std::shared_ptr<FSImpl>;

class FS {
 public:
  explicit FS(FSImplPtr impl) : _impl(std::move(impl)) {}
  virtual ~FS() = default;

  // Modes as fopen: "r" (a missing file fails, logged "%s does not exist"), "w", "a", each with an
  // optional "+"; "w" and "a" fail when the parent directory is missing, and "w" with an "x" ("wx")
  // fails when anything at all, a link included, is already at the path, so the file is always a new
  // one. Only regular files open (a directory, FIFO, socket or device does not, and a FIFO never
  // makes the call wait). A file that is created gets the permission bits `perms` (owner only
  // unless asked otherwise).
  File open(const char* path, const char* mode = "r");
  virtual File open(const char* path, const char* mode, unsigned perms);
  virtual bool exists(const char* path);                 // file or directory
  virtual bool isPresent(const char* path);              // anything at all, a link to nothing included
  virtual bool remove(const char* path);                 // files (and links) only
  virtual bool mkdir(const char* path);                  // one level, mode 0700; true if it exists already
  virtual bool rename(const char* from, const char* to); // replaces `to` atomically when it exists
  // Pushes an open file's written bytes to the disk; false when that fails.
  virtual bool sync(File& file);
  // Pushes a directory's entries to the disk, so that a file just renamed into it or made in it
  // survives a power cut; false when that fails.
  virtual bool syncDir(const char* path);
  FSImplPtr impl() const { return _impl; }

 protected:
  FSImplPtr _impl;
};

} // namespace fs

// The framework's own file system, mounted at the root directory chosen at process start.
extern fs::FS PortduinoFS;
