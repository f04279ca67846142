// The build-info header names the commit of a git checkout, follows HEAD when it moves, and carries a
// clear placeholder for a source tree without git metadata (such as an unpacked tarball).

#include <ChildProcess.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Ran {
  int status;
  std::string out; // without its last newlines
  std::string err;
};

// A shell command run to its end (a minute at the most).
Ran run(const std::string& command) {
  testkit::ChildProcess sh("/bin/sh", {"-c", command});
  Ran r{sh.waitExit(std::chrono::minutes(1)), sh.out(), sh.err()};
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

// Writes the header for `source` into it and returns the header's text.
std::string headerFor(const std::string& source) {
  const std::string header = source + "/BuildInfo.h";
  const std::string command = std::string(VARNHOLT_CMAKE_COMMAND) + " -DSOURCE_DIR=" + source +
                              " -DVARS=" VARNHOLT_BINARY_DIR "/generated/BuildInfoVars.cmake" +
                              " -DTEMPLATE=" VARNHOLT_SOURCE_DIR "/cmake/BuildInfo.h.in" +
                              " -DOUTPUT=" + header +
                              " -P " VARNHOLT_SOURCE_DIR "/cmake/WriteBuildInfo.cmake";
  const Ran wrote = run(command);
  EXPECT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  std::ifstream in(header);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class BuildInfo : public ::testing::Test {
 protected:
  testkit::TempDir tree{"buildinfo"};
  const std::string dir = tree.path;
};

TEST_F(BuildInfo, treeWithoutGitMetadataGetsThePlaceholder) {
  const std::string header = headerFor(dir);
  EXPECT_NE(header.find("#define VARNHOLT_COMMIT \"(no git metadata)\"\n"), std::string::npos) << header;
  EXPECT_NE(header.find("#define VARNHOLT_BUILD_TIME \"20"), std::string::npos) << header;
}

TEST_F(BuildInfo, commitFollowsHead) {
  const std::string git = "git -C " + dir + " -c user.name=t -c user.email=t@t ";
  run(git + "init -q && " + git + "commit -q --allow-empty -m one");
  const std::string first = run(git + "rev-parse --short=12 HEAD").out;
  ASSERT_EQ(first.size(), 12u);
  EXPECT_NE(headerFor(dir).find("#define VARNHOLT_COMMIT \"" + first + "\"\n"), std::string::npos);

  run(git + "commit -q --allow-empty -m two");
  const std::string second = run(git + "rev-parse --short=12 HEAD").out;
  ASSERT_NE(second, first);
  EXPECT_NE(headerFor(dir).find("#define VARNHOLT_COMMIT \"" + second + "\"\n"), std::string::npos);
}

} // namespace
