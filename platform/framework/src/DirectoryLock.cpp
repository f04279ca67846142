#include "DirectoryLock.h"

#include <cstdio>
#include <string_view>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The process holding a flock on the file with this device and inode, from /proc/locks; 0 unknown.
long flockHolder(dev_t dev, ino_t ino) {
  FILE* f = fopen("/proc/locks", "re");
  if (f == nullptr) return 0;
  long found = 0;
  char line[256];
  while (found == 0 && fgets(line, sizeof(line), f) != nullptr) {
    char kind[16];
    long pid;
    unsigned int maj, min;
    unsigned long inode;
    // "1: FLOCK  ADVISORY  WRITE 4711 08:02:1234 0 EOF"; waiting entries ("1: -> FLOCK ...") do not
    // match the pattern and are skipped.
    if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &maj, &min, &inode) != 5) continue;
    if (std::string_view(kind) == "FLOCK" && inode == ino && maj == major(dev) && min == minor(dev) &&
        pid > 0)
      found = pid;
  }
  fclose(f);
  return found;
}

} // namespace

DirectoryLock::~DirectoryLock() {
  unlock();
}

DirectoryLock::Result DirectoryLock::lock(const char* dir, long& holder) {
  holder = 0;
  unlock();
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FAILED;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    struct stat st;
    if (fstat(fd, &st) == 0) holder = flockHolder(st.st_dev, st.st_ino);
    close(fd);
    return HELD_ELSEWHERE;
  }
  _fd = fd;
  return LOCKED;
}

void DirectoryLock::unlock() {
  if (_fd >= 0) close(_fd);
  _fd = -1;
}

void DirectoryLock::describeHolder(const char* dir, long holder, char* out, unsigned long out_len) {
  if (holder > 0)
    snprintf(out, out_len, "%s is in use by process %ld", dir, holder);
  else
    snprintf(out, out_len, "%s is in use by another process", dir);
}
