// The directory-backed file system: paths below a mountpoint, opened with fopen's modes.

#include "FS.h"
#include "PortduinoLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

fs::FS PortduinoFS(std::make_shared<fs::FSImpl>());

namespace {

constexpr mode_t NEW_FILE_MODE = 0600;
constexpr mode_t NEW_DIR_MODE = 0700;

// open(2) flags for an fopen mode text; false for anything else.
bool openFlags(const char* mode, int& flags) {
  if (mode == nullptr) return false;
  bool plus = false, exclusive = false;
  for (const char* m = mode + 1; *m; m++) {
    if (*m == '+')
      plus = true;
    else if (*m == 'x' && mode[0] == 'w')
      exclusive = true;
    else if (*m != 'b')
      return false;
  }
  switch (mode[0]) {
  case 'r':
    flags = plus ? O_RDWR : O_RDONLY;
    break;
  case 'w':
    flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    break;
  case 'a':
    flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    break;
  default:
    return false;
  }
  if (exclusive) flags |= O_EXCL; // with O_CREAT: never an existing file, never through a link
  flags |= O_CLOEXEC;
  return true;
}

// True when some component of the path is "..".
bool climbs(const char* path) {
  for (const char* p = path; *p;) {
    const char* end = strchr(p, '/');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

} // namespace

namespace fs {

void FSImpl::mountpoint(const char* dir) {
  _mountpoint[0] = 0;
  if (dir == nullptr) return;
  size_t len = strlen(dir);
  while (len > 1 && dir[len - 1] == '/') len--;
  if (len >= sizeof(_mountpoint)) return;
  memcpy(_mountpoint, dir, len);
  _mountpoint[len] = 0;
}

bool FSImpl::resolve(const char* path, char* out, size_t out_len) const {
  if (!_mountpoint[0] || path == nullptr || path[0] != '/' || climbs(path)) return false;
  // A mountpoint of "/" already ends in the separator the path begins with.
  const char* rest = strcmp(_mountpoint, "/") == 0 ? path + 1 : path;
  int n = snprintf(out, out_len, "%s%s", _mountpoint, rest);
  return n >= 0 && static_cast<size_t>(n) < out_len;
}

File FS::open(const char* path, const char* mode) {
  return open(path, mode, NEW_FILE_MODE);
}

File FS::open(const char* path, const char* mode, unsigned perms) {
  char host[PATH_MAX];
  int flags;
  if (!_impl->resolve(path, host, sizeof(host)) || !openFlags(mode, flags)) return File();
  // Opened without waiting, so that a FIFO in the file's place cannot hold the caller up; only a
  // regular file is then kept (not a directory, a FIFO, a socket or a device such as /dev/zero).
  int fd = ::open(host, flags | O_NONBLOCK, static_cast<mode_t>(perms & 07777));
  if (fd < 0) {
    if (errno == ENOENT && mode[0] == 'r') portduinoError("%s does not exist", path);
    return File();
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return File();
  }
  return File(fd);
}

bool FS::exists(const char* path) {
  char host[PATH_MAX];
  struct stat st;
  return _impl->resolve(path, host, sizeof(host)) && stat(host, &st) == 0;
}

bool FS::isPresent(const char* path) {
  char host[PATH_MAX];
  struct stat st;
  return _impl->resolve(path, host, sizeof(host)) && lstat(host, &st) == 0;
}

bool FS::remove(const char* path) {
  char host[PATH_MAX];
  return _impl->resolve(path, host, sizeof(host)) && unlink(host) == 0;
}

bool FS::mkdir(const char* path) {
  char host[PATH_MAX];
  if (!_impl->resolve(path, host, sizeof(host))) return false;
  if (::mkdir(host, NEW_DIR_MODE) == 0) return true;
  struct stat st;
  return errno == EEXIST && stat(host, &st) == 0 && S_ISDIR(st.st_mode);
}

bool FS::rename(const char* from, const char* to) {
  char host_from[PATH_MAX], host_to[PATH_MAX];
  return _impl->resolve(from, host_from, sizeof(host_from)) && _impl->resolve(to, host_to, sizeof(host_to)) &&
         ::rename(host_from, host_to) == 0;
}

bool FS::sync(File& file) {
  return file.sync();
}

bool FS::syncDir(const char* path) {
  char host[PATH_MAX];
  if (!_impl->resolve(path, host, sizeof(host))) return false;
  int fd = ::open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

} // namespace fs
