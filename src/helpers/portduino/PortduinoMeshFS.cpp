#include <helpers/portduino/PortduinoMeshFS.h>

#include <PortduinoLog.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>

namespace {

constexpr int FORMAT_OPEN_DIRS = 16;

int removeEntry(const char* path, const struct stat*, int, struct FTW* ftw) {
  if (ftw->level == 0) return 0; // the root itself stays
  if (::remove(path) != 0) {
    portduinoError("MeshFS: cannot remove %s", path);
    return 1; // stops the walk
  }
  return 0;
}

} // namespace

PortduinoMeshFS::PortduinoMeshFS() : fs::FS(std::make_shared<fs::FSImpl>()) {}

bool PortduinoMeshFS::begin() {
  const char* framework_root = PortduinoFS.impl()->mountpoint();
  if (framework_root == nullptr) {
    portduinoError("MeshFS: Portduino has mounted no file system");
    return false;
  }
  _impl->mountpoint(framework_root);
  return true;
}

const char* PortduinoMeshFS::root() const {
  if (const char* own = _impl->mountpoint()) return own;
  return PortduinoFS.impl()->mountpoint();
}

File PortduinoMeshFS::open(const char* path, const char* mode, bool create) {
  if (create && path != nullptr && path[0] == '/' && mode != nullptr && mode[0] != 'r') {
    char dir[PATH_MAX];
    for (const char* slash = strchr(path + 1, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
      size_t len = static_cast<size_t>(slash - path);
      if (len >= sizeof(dir)) break;
      memcpy(dir, path, len);
      dir[len] = 0;
      if (!exists(dir)) mkdir(dir);
    }
  }
  return fs::FS::open(path, mode);
}

bool PortduinoMeshFS::format() {
  const char* dir = root();
  if (dir == nullptr) return false;
  // The root may itself be a link to the real directory: the walk starts in that directory, or it
  // would see one link and leave every file in place. Links below the root are never followed.
  char real[PATH_MAX];
  if (realpath(dir, real) == nullptr) return false;
  return nftw(real, removeEntry, FORMAT_OPEN_DIRS, FTW_DEPTH | FTW_PHYS) == 0;
}
