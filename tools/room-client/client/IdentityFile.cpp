/*
 * Loads or makes the client's key pair, and holds the directory and file writing it rests on.
 * loadOrCreateIdentity goes on to createIdentity when the open fails with ENOENT; another open
 * error, such as a denied permission, ends in FAILED and leaves the file as it is. The caller's
 * identity is set once the pair has been written or has passed its checks, so on FAILED it keeps
 * its old value.
 */
#include "IdentityFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace roomclient {

namespace {

constexpr size_t FILE_SIZE = PUB_KEY_SIZE + PRV_KEY_SIZE;

std::string sysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A key whose first byte is 0x00 or 0xFF makes a poor node hash; the core refuses such keys.
mesh::LocalIdentity freshIdentity(mesh::RNG& rng) {
  for (;;) {
    mesh::LocalIdentity id(&rng);
    if (mesh::LocalIdentity::validatePrivateKey(id.prv_key)) return id;
  }
}

} // namespace

bool makeDirectories(const std::string& path, std::string& error) {
  // Starting at 1 skips the leading slash of an absolute path. For "a/b" the loop makes "a" at
  // position 1 and "a/b" at position 3, the end of the text.
  for (size_t pos = 1; pos <= path.size(); pos++) {
    if (pos < path.size() && path[pos] != '/') continue;
    std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      error = sysError("cannot make directory", dir);
      return false;
    }
  }
  // EEXIST is also what mkdir gives when a plain file has the name, so the last part is checked to
  // be a directory.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a directory: " + path;
    return false;
  }
  return true;
}

bool writeFileSafely(const std::string& path, const void* data, size_t len, std::string& error) {
  std::string tmp = path + ".tmp";
  // A temporary file left by an interrupted run would make the O_EXCL open below fail.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = sysError("cannot write", tmp);
    return false;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  bool ok = true;
  while (ok && done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && fsync(fd) != 0) ok = false;
  // The message reads errno, so it is made before close can change it.
  if (!ok) error = sysError("cannot write", tmp);
  if (close(fd) != 0 && ok) {
    ok = false;
    error = sysError("cannot write", tmp);
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = sysError("cannot rename over", path);
  }
  if (!ok) unlink(tmp.c_str());
  return ok;
}

IdentityResult createIdentity(const std::string& path, mesh::RNG& rng, mesh::LocalIdentity& out,
                              std::string& error) {
  mesh::LocalIdentity id = freshIdentity(rng);
  uint8_t buf[FILE_SIZE];
  memcpy(buf, id.pub_key, PUB_KEY_SIZE);
  memcpy(buf + PUB_KEY_SIZE, id.prv_key, PRV_KEY_SIZE);
  bool ok = writeFileSafely(path, buf, sizeof(buf), error);
  explicit_bzero(buf, sizeof(buf));
  if (!ok) return IdentityResult::FAILED;
  out = id;
  return IdentityResult::CREATED;
}

IdentityResult loadOrCreateIdentity(const std::string& path, mesh::RNG& rng, mesh::LocalIdentity& out,
                                    std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) {
    error = sysError("cannot read", path);
    return IdentityResult::FAILED;
  }
  if (fd < 0) return createIdentity(path, rng, out, error);

  // One byte more than a proper file, so that a longer one shows: 97 bytes or more give got = 97,
  // which fails the size check.
  uint8_t buf[FILE_SIZE + 1];
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
    if (got == sizeof(buf)) break;
  }
  close(fd);
  IdentityResult result = IdentityResult::FAILED;
  if (got != FILE_SIZE) {
    error =
        "identity file " + path + " is " + std::to_string(got) + " bytes, not " + std::to_string(FILE_SIZE);
  } else {
    mesh::LocalIdentity id;
    id.readFrom(buf + PUB_KEY_SIZE, PRV_KEY_SIZE); // derives the public key from the private key
    if (memcmp(id.pub_key, buf, PUB_KEY_SIZE) != 0) {
      error = "identity file " + path + ": the public key does not match the private key";
    } else {
      out = id;
      result = IdentityResult::LOADED;
    }
    explicit_bzero(&id, sizeof(id));
  }
  explicit_bzero(buf, sizeof(buf));
  return result;
}

} // namespace roomclient
