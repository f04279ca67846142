// The process entry: options, the choice and creation of the root, its start-up lines, erasing below
// it without following links, and the pause between passes until a pin object is bound.

#include "FrameworkTestSupport.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Calls the process-entry functions directly and judges them by return value, captured output and
// the state of the host file system. Command lines go through portduinoParseArgs from a table,
// roots are chosen and prepared by portduinoRootPath and portduinoPrepareRoot in temporary
// directories, and portduinoPass runs a counting loop on a fake clock. The loop and the interrupt
// handler are functions without arguments, so they count in file-level variables, which the
// EntryPass fixture resets before a test.
struct ArgsCase {
  std::vector<const char*> args;
  PortduinoArgs result;
  bool erase;
  const char* fsdir;
};

TEST(EntryArgs, OptionsTable) {
  const ArgsCase cases[] = {
      {{"prog"}, PORTDUINO_ARGS_RUN, false, nullptr},
      {{"prog", "-e"}, PORTDUINO_ARGS_RUN, true, nullptr},
      {{"prog", "--erase", "-d", "/tmp/x"}, PORTDUINO_ARGS_RUN, true, "/tmp/x"},
      {{"prog", "--fsdir=/tmp/y"}, PORTDUINO_ARGS_RUN, false, "/tmp/y"},
      {{"prog", "--fsdir", "/tmp/z", "extra", "words"}, PORTDUINO_ARGS_RUN, false, "/tmp/z"},
      {{"prog", "-ed/tmp/w"}, PORTDUINO_ARGS_RUN, true, "/tmp/w"},
      {{"prog", "-d"}, PORTDUINO_ARGS_ERROR, false, nullptr},
      {{"prog", "--bogus"}, PORTDUINO_ARGS_ERROR, false, nullptr},
      {{"prog", "--help"}, PORTDUINO_ARGS_HELP, false, nullptr},
      {{"prog", "-h"}, PORTDUINO_ARGS_ERROR, false, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    // A null pointer ends the array, as in main's argv, and is left out of the count passed to the
    // parser.
    argv.push_back(nullptr);
    PortduinoOptions opts;
    // Both streams are captured only to keep usage and error text out of the test log; the text is
    // dropped.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    PortduinoArgs r = portduinoParseArgs(static_cast<int>(c.args.size()), argv.data(), opts);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    std::string line = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(r, c.result) << line;
    // After help or an error the options are not compared, so the erase and fsdir columns of those
    // rows have no effect.
    if (r != PORTDUINO_ARGS_RUN) continue;
    EXPECT_EQ(opts.erase, c.erase) << line;
    // An unset directory is compared as an empty string, because EXPECT_STREQ tells a null pointer
    // from "".
    EXPECT_STREQ(opts.fsdir ? opts.fsdir : "", c.fsdir ? c.fsdir : "") << line;
  }
}

// Gives only the permission bits, and 0 when stat fails, so a missing path cannot pass for one
// with mode 0700.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(EntryRoot, DefaultRootIsInsideHomeDotPortduino) {
  TempDir home;
  const char* old_home = getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.path.c_str(), 1);
  PortduinoOptions opts;
  char root[512];
  bool ok = portduinoRootPath(opts, root, sizeof(root));
  // HOME goes back before the first ASSERT, which would leave the function early on failure.
  if (old_home) setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(root), home.path + "/.portduino/default");
  EXPECT_EQ(modeOf(home.path + "/.portduino"), 0700u);

  // A directory given in the options comes back unchanged and takes precedence over HOME.
  opts.fsdir = "/given/dir";
  ASSERT_TRUE(portduinoRootPath(opts, root, sizeof(root)));
  EXPECT_STREQ(root, "/given/dir");
}

TEST(EntryRoot, NewRootIsCreatedPrivateAndAnnounced) {
  TempDir parent;
  std::string root = parent.at("/node");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(portduinoPrepareRoot(root.c_str(), true)); // nothing to erase in a new root
  // The whole output is compared, so an erase line would fail here: erasing was asked for, but a
  // new root does not announce it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Portduino is starting, VFS root at " + root + "\n");
  EXPECT_EQ(modeOf(root), 0700u);
}

// Two kinds of root are refused: a regular file, and a path whose parent is missing, since only
// the last directory is created.
TEST(EntryRoot, UnusableRootIsRefused) {
  TempDir parent;
  std::ofstream(parent.at("/file")) << "x";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(portduinoPrepareRoot(parent.at("/file").c_str(), false));
  EXPECT_FALSE(portduinoPrepareRoot(parent.at("/missing/node").c_str(), false));
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

// Builds a root with a nested file, a top-level file and a link to a second directory, whose file
// must survive any erasing.
class EntryErase : public ::testing::Test {
 protected:
  TempDir root, outside;
  void SetUp() override {
    mkdir(root.at("/a").c_str(), 0700);
    mkdir(root.at("/a/b").c_str(), 0700);
    std::ofstream(root.at("/a/b/deep")) << "1";
    std::ofstream(root.at("/top")) << "2";
    std::ofstream(outside.at("/keep")) << "3";
    symlink(outside.path.c_str(), root.at("/link").c_str());
  }
};

TEST_F(EntryErase, ExistingRootIsEmptiedWithoutFollowingLinks) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(portduinoPrepareRoot(root.path.c_str(), true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Portduino is starting, VFS root at " + root.path + "\nErasing virtual Filesystem!\n");
  EXPECT_EQ(modeOf(root.path), 0700u);
  for (const char* gone : {"/a", "/top", "/link"}) {
    // access follows links, and the directory behind "/link" still exists, so a failure there
    // means the link itself is gone.
    EXPECT_NE(access(root.at(gone).c_str(), F_OK), 0) << gone;
  }
  EXPECT_EQ(access(outside.at("/keep").c_str(), F_OK), 0);
}

// A link given as the root is followed, unlike the links found below it: the directory it names is
// emptied.
TEST_F(EntryErase, RootGivenAsALinkIsEmptiedInTheDirectoryItNames) {
  TempDir parent;
  const std::string link = parent.at("/root-link");
  ASSERT_EQ(symlink(root.path.c_str(), link.c_str()), 0);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(portduinoPrepareRoot(link.c_str(), true));
  testing::internal::GetCapturedStdout();
  for (const char* gone : {"/a", "/top", "/link"}) {
    EXPECT_NE(access(root.at(gone).c_str(), F_OK), 0) << gone;
  }
  EXPECT_EQ(access(outside.at("/keep").c_str(), F_OK), 0);
  // This passes only if both the link and the directory it names are still there.
  EXPECT_EQ(access(link.c_str(), F_OK), 0);
}

TEST_F(EntryErase, WithoutEraseTheRootIsLeftAlone) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(portduinoPrepareRoot(root.path.c_str(), false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Portduino is starting, VFS root at " + root.path + "\n");
  EXPECT_EQ(access(root.at("/a/b/deep").c_str(), F_OK), 0);
}

int s_loop_runs = 0;
int s_handler_runs = 0;
void countLoop() {
  s_loop_runs++;
}
void countHandler() {
  s_handler_runs++;
}

// A pin whose hardware level the test sets.
class LevelPin : public GPIOPin {
 public:
  using GPIOPin::GPIOPin;
  PinStatus level = LOW;

 protected:
  PinStatus readPinHardware() override { return level; }
};

// Pins are unbound before and after each test, so that a binding left by one test cannot change
// the pause in another.
class EntryPass : public FakeClockTest {
 protected:
  void SetUp() override {
    FakeClockTest::SetUp();
    gpioUnbindAll();
    s_loop_runs = s_handler_runs = 0;
  }
  void TearDown() override {
    gpioUnbindAll();
    FakeClockTest::TearDown();
  }
};

TEST_F(EntryPass, PausesUntilAPinIsBoundThenRunsBackToBack) {
  portduinoPass(countLoop);
  EXPECT_EQ(s_loop_runs, 1);
  // The fake clock adds up the sleep it is asked for: one pass with no pin bound pauses 100000
  // microseconds, a tenth of a second. The same total after the second pass shows that a bound pin
  // removes the pause.
  EXPECT_EQ(clock.slept_us, 100000u);

  LevelPin pin(7, "P7");
  gpioBind(&pin);
  portduinoPass(countLoop);
  EXPECT_EQ(s_loop_runs, 2);
  EXPECT_EQ(clock.slept_us, 100000u);
}

TEST_F(EntryPass, InterruptPinsAreRefreshedBeforeEachPass) {
  LevelPin pin(9, "P9");
  pin.setSilent();
  gpioBind(&pin);
  attachInterrupt(9, countHandler, RISING);
  pin.level = HIGH;
  // The check inside the loop function shows that the handler ran before the loop did; the one
  // after the pass shows that it ran just once for the one rising edge.
  portduinoPass([] { EXPECT_EQ(s_handler_runs, 1); });
  EXPECT_EQ(s_handler_runs, 1);
}

} // namespace
