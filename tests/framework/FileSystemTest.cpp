// fs::FS and File: fopen's modes below a mountpoint, missing files and parents, paths that must be
// absolute and may not climb out, directories, rename, and File reads, writes and positions.

#include "FrameworkTestSupport.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens, changes and removes files through fs::FS and File in a temporary directory, and checks
// the result on the host. The fixture mounts the FS on that directory, so "/note" in a test is the
// host file "note" inside it. slurp() and spit() read and write host files without going through
// the FS, and slurp() gives an empty string for a file it cannot open. A File that has been
// written is closed, by close() or by the end of its scope, before its contents are compared.
std::string slurp(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the file or replaces its contents; the temporary stream is flushed and closed at the end
// of the statement.
void spit(const std::string& host_path, const std::string& text) {
  std::ofstream(host_path, std::ios::binary) << text;
}

class FileSystem : public ::testing::Test {
 protected:
  TempDir dir;
  fs::FS fs{std::make_shared<fs::FSImpl>()};
  // The FS starts without a mountpoint, so this must run before any open can succeed.
  void SetUp() override { fs.impl()->mountpoint((dir.path + "/").c_str()); }
};

TEST_F(FileSystem, ModesWriteAppendAndRead) {
  {
    File f = fs.open("/note", "w");
    ASSERT_TRUE(f);
    f.print("one");
  }
  {
    File f = fs.open("/note", "a");
    f.print("+two");
  }
  EXPECT_EQ(slurp(dir.at("/note")), "one+two");
  {
    File f = fs.open("/note", "w"); // truncates
    f.print("x");
  }
  // Without a mode the file opens for reading. Only the "x" written after truncation is left: one
  // byte available, then -1 at the end.
  File f = fs.open("/note");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.available(), 1);
  EXPECT_EQ(f.read(), 'x');
  EXPECT_EQ(f.read(), -1);
  EXPECT_EQ(f.write('y'), 0u); // read-only
}

TEST_F(FileSystem, ReadOfMissingFileFailsAndIsLogged) {
  testing::internal::CaptureStdout();
  File f = fs.open("/absent", "r");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(f);
  // The log line names the path as the caller gave it, not the host path.
  EXPECT_EQ(out, "/absent does not exist\n");
}

TEST_F(FileSystem, WritersNeedTheParentDirectory) {
  EXPECT_FALSE(fs.open("/sub/file", "w"));
  EXPECT_FALSE(fs.open("/sub/file", "a"));
  // The refused writes have not created the parent on the way.
  EXPECT_FALSE(fs.exists("/sub"));
  ASSERT_TRUE(fs.mkdir("/sub"));
  EXPECT_TRUE(fs.open("/sub/file", "w"));
}

TEST_F(FileSystem, PathsMustBeAbsoluteAndStayBelowTheMountpoint) {
  // This file lies beside the mounted directory: for /tmp/abc it is /tmp/abc-outside.
  spit(dir.path + "-outside", "secret");
  // "/sub/.." is refused too, although it would lead no higher than the mountpoint itself.
  for (const char* bad : {"note", "", "/../", "/..", "/a/../../x", "/sub/.."}) {
    EXPECT_FALSE(fs.open(bad, "w")) << bad;
    EXPECT_FALSE(fs.exists(bad)) << bad;
    EXPECT_FALSE(fs.mkdir(bad)) << bad;
  }
  // Takes the last component of the directory's name, so for /tmp/abc the path is
  // "/../abc-outside", which would reach the file above if ".." were followed.
  std::string escape = "/../" + dir.path.substr(dir.path.rfind('/') + 1) + "-outside";
  EXPECT_FALSE(fs.open(escape.c_str(), "r"));
  EXPECT_FALSE(fs.remove(escape.c_str()));
  EXPECT_EQ(slurp(dir.path + "-outside"), "secret");
  // The file is outside the temporary directory, so the fixture's cleanup would not remove it.
  unlink((dir.path + "-outside").c_str());
  EXPECT_FALSE(fs.open(nullptr, "r"));
  EXPECT_FALSE(fs.open("/note", nullptr));
  EXPECT_FALSE(fs.open("/note", "x"));
  EXPECT_TRUE(fs.exists("/"));
}

TEST_F(FileSystem, NothingOpensWithoutAMountpoint) {
  fs::FS unmounted(std::make_shared<fs::FSImpl>());
  EXPECT_FALSE(unmounted.open("/note", "w"));
  EXPECT_FALSE(unmounted.exists("/"));
}

TEST_F(FileSystem, ExistsRemoveMkdirAndRename) {
  ASSERT_TRUE(fs.mkdir("/d"));
  EXPECT_TRUE(fs.mkdir("/d")); // already there
  EXPECT_TRUE(fs.exists("/d"));
  struct stat st;
  ASSERT_EQ(stat(dir.at("/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs.remove("/d"));    // files only
  EXPECT_FALSE(fs.open("/d", "r")); // a directory is not a file
  EXPECT_FALSE(fs.mkdir("/x/y"));   // one level

  spit(dir.at("/f"), "abc");
  EXPECT_FALSE(fs.mkdir("/f")); // a file is in the way
  EXPECT_TRUE(fs.exists("/f"));
  spit(dir.at("/g"), "old");
  // Renaming replaces an existing target: "/g" held "old" and now holds the text of "/f".
  EXPECT_TRUE(fs.rename("/f", "/g"));
  EXPECT_FALSE(fs.exists("/f"));
  EXPECT_EQ(slurp(dir.at("/g")), "abc");
  EXPECT_TRUE(fs.remove("/g"));
  EXPECT_FALSE(fs.exists("/g"));
  EXPECT_FALSE(fs.remove("/g"));
}

TEST_F(FileSystem, OnlyRegularFilesOpenAndAFifoNeverMakesOpenWait) {
  ASSERT_EQ(mkfifo(dir.at("/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", dir.at("/zeros").c_str()), 0);
  ASSERT_TRUE(fs.mkdir("/d"));
  spit(dir.at("/plain"), "abc");
  ASSERT_EQ(symlink(dir.at("/plain").c_str(), dir.at("/link").c_str()), 0);
  // What counts is the file a link leads to: a link to a regular file opens, a link to a device
  // does not.
  struct Case {
    const char* path;
    bool opens;
  } cases[] = {{"/fifo", false}, {"/zeros", false}, {"/d", false}, {"/plain", true}, {"/link", true}};
  for (const Case& c : cases) {
    // "w" is not among the modes because it would truncate "/plain", whose text is compared at the
    // end.
    for (const char* mode : {"r", "r+", "a"}) {
      // A blocked open is released by opening the FIFO's other end, so that the test ends either way.
      auto opened = std::async(std::launch::async, [&] { return static_cast<bool>(fs.open(c.path, mode)); });
      if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << c.path << " " << mode << ": open waits";
        // Opening one end of a FIFO can wait for the other, so a waiting "r" is given a writer and
        // the other modes a reader. This end stays open until the waiting call has returned.
        int other = ::open(dir.at(c.path).c_str(), mode[0] == 'r' && mode[1] == 0 ? O_WRONLY : O_RDONLY);
        opened.wait();
        if (other >= 0) close(other);
        continue;
      }
      EXPECT_EQ(opened.get(), c.opens) << c.path << " " << mode;
    }
  }
  EXPECT_EQ(slurp(dir.at("/plain")), "abc"); // "r+" and "a" leave a file as it is
}

TEST_F(FileSystem, NewFilesAreOwnerOnlyUnlessAskedOtherwise) {
  // With the mask cleared, the modes found are those that open asked for; a mask of 077 would turn
  // 0644 into 0600. The mask belongs to the whole process, so it is restored before an ASSERT can
  // return.
  mode_t old_mask = umask(0);
  fs.open("/private", "w");
  fs.open("/shared", "w", 0644);
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(dir.at("/private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.at("/shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileSystem, ExclusiveWriteMakesANewFileOrNothing) {
  spit(dir.at("/taken"), "old");
  ASSERT_EQ(symlink(dir.at("/nowhere").c_str(), dir.at("/link").c_str()), 0);
  // An existing file and a link with no target are both refused, since the name itself is already
  // taken.
  for (const char* path : {"/taken", "/link"}) EXPECT_FALSE(fs.open(path, "wx")) << path;
  EXPECT_EQ(slurp(dir.at("/taken")), "old");
  EXPECT_FALSE(fs.exists("/nowhere")); // the link was not followed
  EXPECT_FALSE(fs.open("/new", "ax")); // only writing modes take it

  File f = fs.open("/new", "wx");
  ASSERT_TRUE(f);
  f.print("fresh");
  EXPECT_TRUE(fs.sync(f));
  f.close();
  EXPECT_FALSE(fs.sync(f)); // nothing open
  EXPECT_EQ(slurp(dir.at("/new")), "fresh");
  EXPECT_TRUE(fs.syncDir("/"));
  EXPECT_FALSE(fs.syncDir("/new")); // not a directory
  EXPECT_FALSE(fs.syncDir("/missing"));
}

TEST_F(FileSystem, FileKeepsItsPositionAcrossReadAheadWritesAndSeeks) {
  spit(dir.at("/data"), "0123456789");
  File f = fs.open("/data", "r+");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.size(), 10u);
  // peek leaves the position at 0 and read moves it to 1, so "AB" replaces the bytes at offsets 1
  // and 2 and leaves the position at 3.
  EXPECT_EQ(f.peek(), '0');
  EXPECT_EQ(f.read(), '0');
  EXPECT_EQ(f.position(), 1u);
  EXPECT_EQ(f.available(), 9);
  f.print("AB"); // overwrites at the read position, not after the read-ahead
  EXPECT_EQ(f.position(), 3u);
  uint8_t buf[16];
  // Sixteen bytes are asked for, but only offsets 3 to 9 remain, which makes seven.
  EXPECT_EQ(f.readBytes(buf, sizeof(buf)), 7u); // ends at the end of the file, without waiting
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), "3456789");
  EXPECT_TRUE(f.seek(8));
  EXPECT_EQ(f.read(), '8');
  f.close();
  EXPECT_FALSE(f);
  EXPECT_EQ(slurp(dir.at("/data")), "0AB3456789");
}

TEST_F(FileSystem, MovedFileOwnsTheDescriptorAndItsReadAhead) {
  spit(dir.at("/data"), "abcdef");
  File a = fs.open("/data");
  EXPECT_EQ(a.read(), 'a');
  // The new owner goes on where the old one stopped: a has read one byte, b reads the second, and
  // c starts at position 2 with four bytes left. The File moved from tests false and reads -1.
  File b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(a.read(), -1);
  EXPECT_EQ(b.read(), 'b');
  File c;
  c = std::move(b);
  EXPECT_EQ(c.position(), 2u);
  uint8_t buf[8];
  EXPECT_EQ(c.read(buf, sizeof(buf)), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "cdef");
}

} // namespace
