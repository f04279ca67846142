// PortduinoMeshFS: takes the framework's root, makes missing parents only for writes with create,
// and format() empties the tree (keeping the root, never following links, stopping at a failure).

#include "FrameworkTestSupport.h"

#include <helpers/portduino/PortduinoMeshFS.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool hostExists(const std::string& p) {
  return access(p.c_str(), F_OK) == 0;
}

class MeshFS : public ::testing::Test {
 protected:
  ScratchDir root;
  PortduinoMeshFS meshfs;
  void SetUp() override { PortduinoFS.impl()->mountpoint(root.path.c_str()); }
  void TearDown() override { PortduinoFS.impl()->mountpoint(nullptr); }
};

TEST_F(MeshFS, BeginTakesTheFrameworkRoot) {
  EXPECT_STREQ(meshfs.root(), root.path.c_str()); // the framework's, before begin
  EXPECT_FALSE(meshfs.exists("/"));
  ASSERT_TRUE(meshfs.begin());
  EXPECT_STREQ(meshfs.root(), root.path.c_str());
  EXPECT_TRUE(meshfs.exists("/"));
}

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
  EXPECT_TRUE(hostExists(root.sub("/one/two/file")));

  testing::internal::CaptureStdout();
  EXPECT_FALSE(meshfs.open("/r1/r2/file", "r", true));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(hostExists(root.sub("/r1")));
  EXPECT_FALSE(meshfs.open("/w1/w2/file", "w", false));
  EXPECT_FALSE(hostExists(root.sub("/w1")));
  EXPECT_FALSE(meshfs.open("rel/dir/file", "w", true));
  EXPECT_FALSE(hostExists(root.sub("/rel")));
  ASSERT_TRUE(meshfs.open("/a1/a2/", "a", true) == false); // the last component is never a directory
  EXPECT_TRUE(hostExists(root.sub("/a1/a2")));
}

TEST_F(MeshFS, FormatEmptiesTheTreeButKeepsTheRootAndLinkTargets) {
  ScratchDir outside;
  std::ofstream(outside.sub("/keep")) << "k";
  ASSERT_TRUE(meshfs.begin());
  EXPECT_TRUE(meshfs.format()); // empty root
  meshfs.open("/d/e/f", "w", true).print("1");
  meshfs.open("/top", "w", true).print("2");
  symlink(outside.path.c_str(), root.sub("/link").c_str());
  EXPECT_TRUE(meshfs.format());
  EXPECT_TRUE(hostExists(root.path));
  for (const char* gone : {"/d", "/top", "/link"}) EXPECT_FALSE(hostExists(root.sub(gone))) << gone;
  EXPECT_TRUE(hostExists(outside.sub("/keep")));
}

TEST_F(MeshFS, FormatStopsAtAnEntryItCannotRemove) {
  if (geteuid() == 0) GTEST_SKIP() << "root may remove anything";
  ASSERT_TRUE(meshfs.begin());
  meshfs.open("/locked/file", "w", true).print("1");
  chmod(root.sub("/locked").c_str(), 0500);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(meshfs.format());
  std::string out = testing::internal::GetCapturedStdout();
  chmod(root.sub("/locked").c_str(), 0700);
  EXPECT_EQ(out, "MeshFS: cannot remove " + root.path + "/locked/file\n");
  EXPECT_TRUE(hostExists(root.sub("/locked")));
}

} // namespace
