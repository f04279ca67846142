// One holder per directory: the lock is on the directory itself, so erasing what is inside keeps
// it, and the one refused learns who holds it.

#include "DirectoryLock.h"
#include "PortduinoEntry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/dirlock-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(DirectoryLock, theSecondHolderIsRefusedAndToldTheFirstOnesProcess) {
  TempDir dir;
  DirectoryLock first, second;
  long holder = -1;
  ASSERT_EQ(first.lock(dir.path.c_str(), holder), DirectoryLock::LOCKED);
  EXPECT_EQ(holder, 0);
  EXPECT_EQ(second.lock(dir.path.c_str(), holder), DirectoryLock::HELD_ELSEWHERE);
  EXPECT_EQ(holder, long(getpid()));
  char text[256];
  DirectoryLock::describeHolder(dir.path.c_str(), holder, text, sizeof(text));
  EXPECT_EQ(std::string(text), dir.path + " is in use by process " + std::to_string(getpid()));
  DirectoryLock::describeHolder(dir.path.c_str(), 0, text, sizeof(text));
  EXPECT_EQ(std::string(text), dir.path + " is in use by another process");

  // Emptying the directory keeps the lock, and adds no file of its own.
  std::ofstream(dir.path + "/prefs.json") << "{}";
  ASSERT_TRUE(portduinoEraseBelow(dir.path.c_str()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
  EXPECT_EQ(second.lock(dir.path.c_str(), holder), DirectoryLock::HELD_ELSEWHERE);

  first.unlock();
  EXPECT_EQ(second.lock(dir.path.c_str(), holder), DirectoryLock::LOCKED);
  EXPECT_EQ(first.lock((dir.path + "/missing").c_str(), holder), DirectoryLock::FAILED);
}

TEST(DirectoryLock, aProcessThatEndsLetsGo) {
  TempDir dir;
  pid_t child = fork();
  if (child == 0) {
    DirectoryLock lock;
    long holder;
    _exit(lock.lock(dir.path.c_str(), holder) == DirectoryLock::LOCKED ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  DirectoryLock lock;
  long holder;
  EXPECT_EQ(lock.lock(dir.path.c_str(), holder), DirectoryLock::LOCKED);
}

} // namespace
