// PortduinoMeshFS: takes the framework's root, makes missing parents only for writes with create,
// and format() empties the tree (keeping the root, never following links, stopping at a failure).

#include "FrameworkTestSupport.h"

#include <helpers/portduino/PortduinoMeshFS.h>

#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs PortduinoMeshFS on real directories and looks for the results on the host with
// hostExists(). The framework's global PortduinoFS is mounted on a temporary root, begin() takes
// that root over, and open() and format() then work below it. Before begin() even "/" does not
// exist. The mountpoint is shared by the whole process, so tests that set it clear it when they
// finish, and the test without a root depends on that.
bool hostExists(const std::string& p) {
  return access(p.c_str(), F_OK) == 0;
}

class MeshFS : public ::testing::Test {
 protected:
  TempDir root;
  PortduinoMeshFS meshfs;
  void SetUp() override { PortduinoFS.impl()->mountpoint(root.path.c_str()); }
  // Runs before the members are destroyed, so the framework lets go of the root before its
  // directory is removed.
  void TearDown() override { PortduinoFS.impl()->mountpoint(nullptr); }
};

TEST_F(MeshFS, BeginTakesTheFrameworkRoot) {
  EXPECT_STREQ(meshfs.root(), root.path.c_str()); // the framework's, before begin
  EXPECT_FALSE(meshfs.exists("/"));
  ASSERT_TRUE(meshfs.begin());
  EXPECT_STREQ(meshfs.root(), root.path.c_str());
  EXPECT_TRUE(meshfs.exists("/"));
}

// Uses no fixture, so nothing is mounted: root() is null, and format and open fail even when asked
// to create parents.
TEST(MeshFSUnmounted, BeginWithoutRootFailsAndLogs) {
  PortduinoMeshFS meshfs;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(meshfs.begin());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "MeshFS: Portduino has mounted no file system\n");
  EXPECT_EQ(meshfs.root(), nullptr);
  EXPECT_FALSE(meshfs.format());
  EXPECT_FALSE(meshfs.open("/a/b", "w", true));
}

TEST_F(MeshFS, CreateMakesParentsForWritesOnly) {
  ASSERT_TRUE(meshfs.begin());
  {
    File f = meshfs.open("/one/two/file", "w", true);
    ASSERT_TRUE(f);
    f.print("x");
  }
  EXPECT_TRUE(hostExists(root.at("/one/two/file")));

  // The capture only keeps the message about the missing file out of the test log.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(meshfs.open("/r1/r2/file", "r", true));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(hostExists(root.at("/r1")));
  EXPECT_FALSE(meshfs.open("/w1/w2/file", "w", false));
  EXPECT_FALSE(hostExists(root.at("/w1")));
  EXPECT_FALSE(meshfs.open("rel/dir/file", "w", true));
  EXPECT_FALSE(hostExists(root.at("/rel")));
  // The trailing slash leaves an empty file name. Both directories are made before the open fails,
  // so a failed open can leave new parents behind.
  EXPECT_FALSE(meshfs.open("/a1/a2/", "a", true)); // the last component is never a directory
  EXPECT_TRUE(hostExists(root.at("/a1/a2")));
}

TEST_F(MeshFS, FormatEmptiesTheTreeButKeepsTheRootAndLinkTargets) {
  TempDir outside;
  std::ofstream(outside.at("/keep")) << "k";
  ASSERT_TRUE(meshfs.begin());
  EXPECT_TRUE(meshfs.format()); // empty root
  // The temporary File closes at the end of the statement, so nothing is open when format runs.
  meshfs.open("/d/e/f", "w", true).print("1");
  meshfs.open("/top", "w", true).print("2");
  symlink(outside.path.c_str(), root.at("/link").c_str());
  EXPECT_TRUE(meshfs.format());
  EXPECT_TRUE(hostExists(root.path));
  for (const char* gone : {"/d", "/top", "/link"}) EXPECT_FALSE(hostExists(root.at(gone))) << gone;
  EXPECT_TRUE(hostExists(outside.at("/keep")));
}

TEST(MeshFSLinkedRoot, FormatEmptiesTheDirectoryALinkedRootNames) {
  TempDir real, parent;
  const std::string link = parent.at("/root-link");
  ASSERT_EQ(symlink(real.path.c_str(), link.c_str()), 0);
  PortduinoFS.impl()->mountpoint(link.c_str());
  PortduinoMeshFS meshfs;
  ASSERT_TRUE(meshfs.begin());
  meshfs.open("/d/e/f", "w", true).print("1");
  // Makes sure that the file went through the link into the real directory; otherwise its absence
  // after format would prove nothing.
  ASSERT_TRUE(hostExists(real.at("/d/e/f")));
  EXPECT_TRUE(meshfs.format());
  EXPECT_FALSE(hostExists(real.at("/d")));
  EXPECT_TRUE(hostExists(link));
  PortduinoFS.impl()->mountpoint(nullptr);
}

// Makes a file impossible to remove: owner-only permissions on its directory, or for root (who
// ignores those) the immutable flag. Undone when it goes.
class Unremovable {
 public:
  // Removing a file needs write permission on its directory, not on the file, so mode 0500 on the
  // directory is enough for an ordinary user.
  Unremovable(const std::string& dir, const std::string& file) : _dir(dir), _file(file) {
    if (geteuid() != 0) {
      _ok = chmod(dir.c_str(), 0500) == 0;
      return;
    }
    // _immutable records that the flag was really set, so the destructor clears it only in that
    // case.
    _ok = _immutable = setImmutable(true);
  }
  // Without this the temporary directory could not be removed after the test.
  ~Unremovable() {
    chmod(_dir.c_str(), 0700);
    if (_immutable) setImmutable(false);
  }
  bool ok() const { return _ok; }

 private:
  bool setImmutable(bool on) {
    int fd = ::open(_file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first so that only the immutable bit changes. If reading fails,
    // nothing is written back.
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::string _dir, _file;
  bool _ok = false, _immutable = false;
};

TEST_F(MeshFS, FormatStopsAtAnEntryItCannotRemove) {
  ASSERT_TRUE(meshfs.begin());
  meshfs.open("/locked/file", "w", true).print("1");
  std::string out;
  {
    // The inner block ends the lock before the root's own cleanup, also when the test is skipped.
    Unremovable lock(root.at("/locked"), root.at("/locked/file"));
    if (!lock.ok()) GTEST_SKIP() << "this file system cannot keep a file from being removed";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(meshfs.format());
    out = testing::internal::GetCapturedStdout();
  }
  // Exactly one line, with the full host path, shows that format stopped at the first entry it
  // could not remove.
  EXPECT_EQ(out, "MeshFS: cannot remove " + root.path + "/locked/file\n");
  EXPECT_TRUE(hostExists(root.at("/locked")));
}

} // namespace
