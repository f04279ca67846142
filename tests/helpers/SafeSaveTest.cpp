// A save never destroys the good file it replaces: a full disk, a failed write or a crash in the
// middle of a save leaves the old complete file (and nothing else) behind.

#include <gtest/gtest.h>
#include <Utils.h>
#include <helpers/AtomicFileWriter.h>
#include <helpers/ClientACL.h>
#include <helpers/CommonCLI.h>
#include <helpers/IdentityStore.h>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <RecordingFs.h>

#include "CliFixture.h"

namespace {

// Makes the disk "full" for this process: writes beyond max_bytes into any file fail.
class DiskFull {
 public:
  explicit DiskFull(rlim_t max_bytes) {
    getrlimit(RLIMIT_FSIZE, &_old);
    _old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = _old;
    lim.rlim_cur = max_bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~DiskFull() {
    setrlimit(RLIMIT_FSIZE, &_old);
    signal(SIGXFSZ, _old_handler);
  }

 private:
  rlimit _old;
  void (*_old_handler)(int);
};

TEST(SafeSave, fullDiskKeepsTheOldPreferences) {
  PrefsNode f;
  ASSERT_TRUE(f.cli.savePrefs(f.tfs.fs.get()));
  std::string good = f.tfs.readText("/prefs.json");
  StrHelper::strncpy(f.prefs.node_name, "Changed", sizeof(f.prefs.node_name));
  {
    DiskFull full(100);
    EXPECT_FALSE(f.cli.savePrefs(f.tfs.fs.get()));
  }
  EXPECT_EQ(f.tfs.readText("/prefs.json"), good);
  EXPECT_FALSE(f.tfs.exists("/prefs.json.tmp"));
  EXPECT_TRUE(f.cli.savePrefs(f.tfs.fs.get()));
  EXPECT_NE(f.tfs.readText("/prefs.json").find("Changed"), std::string::npos);
}

TEST(SafeSave, fullDiskKeepsTheOldRegionsAndIdentity) {
  PrefsNode f;
  ASSERT_NE(f.regions.putRegion("europe", 0), nullptr);
  ASSERT_TRUE(f.regions.save(f.tfs.fs.get()));
  std::vector<uint8_t> good_regions = f.tfs.read("/regions2");
  IdentityStore store(*f.tfs.fs, "/identity");
  mesh::LocalIdentity a, b;
  memset(a.pub_key, 0xA1, sizeof(a.pub_key));
  memset(b.pub_key, 0xB2, sizeof(b.pub_key));
  ASSERT_TRUE(store.save("_main", a));
  std::vector<uint8_t> good_id = f.tfs.read("/identity/_main.id");

  for (int i = 0; i < 10; i++) f.regions.putRegion(("r" + std::to_string(i)).c_str(), 0);
  {
    DiskFull full(200);
    EXPECT_FALSE(f.regions.save(f.tfs.fs.get()));
  }
  {
    DiskFull full(50);
    EXPECT_FALSE(store.save("_main", b));
  }
  EXPECT_EQ(f.tfs.read("/regions2"), good_regions);
  EXPECT_EQ(f.tfs.read("/identity/_main.id"), good_id);
  EXPECT_FALSE(f.tfs.exists("/regions2.tmp"));
  EXPECT_FALSE(f.tfs.exists("/identity/_main.id.tmp"));
}

TEST(SafeSave, failedIdentitySaveIsReportedBySetPrivateKey) {
  PrefsNode f;
  f.identity_save_ok = false;
  // A valid key: the private half of a freshly made identity.
  struct CountingRNG : mesh::RNG {
    uint8_t n = 1;
    void random(uint8_t* d, size_t sz) override {
      for (size_t i = 0; i < sz; i++) d[i] = n++;
    }
  } rng;
  mesh::LocalIdentity fresh(&rng);
  ASSERT_TRUE(mesh::LocalIdentity::validatePrivateKey(fresh.prv_key));
  char hex[2 * PRV_KEY_SIZE + 1];
  mesh::Utils::toHex(hex, fresh.prv_key, PRV_KEY_SIZE);
  char cmd[200], reply[CommonCLI::REPLY_SIZE];
  snprintf(cmd, sizeof(cmd), "set prv.key %s", hex);
  f.cli.handleCommand(0, cmd, reply, sizeof(reply));
  EXPECT_STREQ(reply, "Error, key not saved");
  f.identity_save_ok = true;
  snprintf(cmd, sizeof(cmd), "set prv.key %s", hex);
  f.cli.handleCommand(0, cmd, reply, sizeof(reply));
  char pub[2 * PUB_KEY_SIZE + 1];
  mesh::Utils::toHex(pub, fresh.pub_key, PUB_KEY_SIZE);
  EXPECT_EQ(std::string(reply), std::string("OK, reboot to apply! New pubkey: ") + pub);
  ASSERT_EQ(f.saved_ids.size(), 2u);
  EXPECT_EQ(0, memcmp(f.saved_ids[1].pub_key, fresh.pub_key, PUB_KEY_SIZE));
}

TEST(SafeSave, anInterruptedSaveLeavesTheOldFile) {
  TempFs t;
  t.write("/regions2", std::string("old content"));
  {
    AtomicFileWriter w(*t.fs, "/regions2");
    ASSERT_TRUE(w.isOpen());
    w.print("half of the new");
    // no commit: the save was interrupted
  }
  EXPECT_EQ(t.readText("/regions2"), "old content");
  EXPECT_FALSE(t.exists("/regions2.tmp"));

  // A crash leaves the temporary behind; it is never read and the next save replaces it.
  t.write("/regions2.tmp", std::string("crash leftovers"));
  TransportKeyStore keys;
  RegionMap m(keys);
  m.putRegion("eu", 0);
  ASSERT_TRUE(m.save(t.fs.get()));
  EXPECT_EQ(t.read("/regions2").size(), 10u + 168u);
  EXPECT_FALSE(t.exists("/regions2.tmp"));
}

TEST(SafeSave, eachLoaderRemovesTheTemporaryAnInterruptedSaveLeft) {
  PrefsNode f;
  mesh::LocalIdentity self;
  struct Case {
    const char* path;
    std::function<void()> load;
  } cases[] = {
      {"/prefs.json", [&] { f.cli.loadPrefs(f.tfs.fs.get()); }},
      {"/regions2", [&] { f.regions.load(f.tfs.fs.get()); }},
      {"/s_contacts", [&] { f.acl.load(f.tfs.fs.get(), self); }},
  };
  for (const Case& c : cases) {
    const std::string tmp = std::string(c.path) + ".tmp";
    f.tfs.write(tmp.c_str(), std::string("half a save"));
    c.load();
    EXPECT_FALSE(f.tfs.exists(tmp.c_str())) << c.path;
    EXPECT_FALSE(f.tfs.exists(c.path)) << c.path; // nothing is made from the leftover
  }
}

TEST(SafeSave, aTemporaryThatCannotBeCreatedFailsTheSave) {
  PrefsNode f;
  f.tfs.write("/prefs.json", std::string("{name:\"kept\"}"));
  f.tfs.fs->mkdir("/prefs.json.tmp"); // something in the way that is not a file
  EXPECT_FALSE(f.cli.savePrefs(f.tfs.fs.get()));
  EXPECT_EQ(f.tfs.readText("/prefs.json"), "{name:\"kept\"}");
}

// What a power cut keeps is what was pushed to the disk: each save pushes the complete temporary
// before renaming it over the file, and then the directory that holds the rename (a new directory's
// own entry first).
TEST(SafeSave, eachSavePushesTheWholeTemporaryBeforeTheRenameAndTheDirectoryAfterIt) {
  PrefsNode f;
  RecordingFs rec(f.tfs.fs->impl());
  IdentityStore store(rec, "/identity");
  mesh::LocalIdentity id;
  memset(id.pub_key, 0xA1, sizeof(id.pub_key));
  ASSERT_NE(f.regions.putRegion("europe", 0), nullptr);
  struct Case {
    const char* path;
    const char* dir;
    std::function<bool()> save;
  } cases[] = {
      {"/prefs.json", "/", [&] { return f.cli.savePrefs(&rec); }},
      {"/room_prefs.json", "/", [&] { return f.cli.saveRoomPrefs(&rec); }},
      {"/regions2", "/", [&] { return f.regions.save(&rec); }},
      {"/s_contacts", "/", [&] { return f.acl.save(&rec); }},
      {"/identity/_main.id", "/identity", [&] { return store.save("_main", id); }},
  };
  for (int round = 0; round < 2; round++) { // a first save, then one over the file
    for (const Case& c : cases) {
      rec.calls.clear();
      ASSERT_TRUE(c.save()) << c.path;
      const std::string tmp = std::string(c.path) + ".tmp";
      std::vector<std::string> want;
      if (round == 0 && std::string(c.dir) != "/") want = {std::string("mkdir ") + c.dir, "syncDir /"};
      for (const std::string& call :
           {"remove " + tmp, "open " + tmp + " wx 600", "sync " + std::to_string(f.tfs.read(c.path).size()),
            "rename " + tmp + " " + c.path, std::string("syncDir ") + c.dir})
        want.push_back(call);
      EXPECT_EQ(rec.calls, want) << c.path << ", round " << round;
    }
  }
}

TEST(SafeSave, aFailedPushKeepsTheOldFileAndAFailedDirectoryPushIsReported) {
  struct FailingFs : RecordingFs {
    using RecordingFs::RecordingFs;
    bool fail_sync = false, fail_dir = false;
    bool sync(File& file) override { return RecordingFs::sync(file) && !fail_sync; }
    bool syncDir(const char* path) override { return RecordingFs::syncDir(path) && !fail_dir; }
  };
  PrefsNode f;
  FailingFs ffs(f.tfs.fs->impl());
  ASSERT_TRUE(f.cli.savePrefs(&ffs));
  const std::string good = f.tfs.readText("/prefs.json");
  StrHelper::strncpy(f.prefs.node_name, "Changed", sizeof(f.prefs.node_name));

  ffs.fail_sync = true;
  EXPECT_FALSE(f.cli.savePrefs(&ffs));
  EXPECT_EQ(f.tfs.readText("/prefs.json"), good); // never renamed
  EXPECT_FALSE(f.tfs.exists("/prefs.json.tmp"));

  ffs.fail_sync = false;
  ffs.fail_dir = true;
  EXPECT_FALSE(f.cli.savePrefs(&ffs)); // in place, but not known to last
  EXPECT_NE(f.tfs.readText("/prefs.json").find("Changed"), std::string::npos);
}

// Whatever is left at the temporary's name, the saved file is a new regular file of its owner only,
// holding the new content and nothing else, and nothing outside it is touched.
TEST(SafeSave, theTemporaryIsMadeAfreshOwnerOnlyWhateverIsLeftAtItsName) {
  struct Case {
    const char* name;
    std::function<void(TempFs&)> leave; // what is at "/prefs.json.tmp" before the save
  } cases[] = {
      {"a readable file",
       [](TempFs& t) {
         t.write("/prefs.json.tmp", std::string("{name:\"stale\",pass:\"leftover and long\"}"));
         chmod(t.hostPath("/prefs.json.tmp").c_str(), 0644);
       }},
      {"a link to nowhere",
       [](TempFs& t) { symlink(t.hostPath("/elsewhere").c_str(), t.hostPath("/prefs.json.tmp").c_str()); }},
      {"a link to a readable file",
       [](TempFs& t) {
         t.write("/elsewhere", std::string("theirs"));
         chmod(t.hostPath("/elsewhere").c_str(), 0644);
         symlink(t.hostPath("/elsewhere").c_str(), t.hostPath("/prefs.json.tmp").c_str());
       }},
  };
  for (const Case& c : cases) {
    PrefsNode f;
    const bool had_elsewhere = (c.leave(f.tfs), f.tfs.exists("/elsewhere"));
    ASSERT_TRUE(f.cli.savePrefs(f.tfs.fs.get())) << c.name;
    struct stat st;
    ASSERT_EQ(lstat(f.tfs.hostPath("/prefs.json").c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(f.tfs.readText("/prefs.json").rfind("{name:\"Room\"", 0), 0u) << c.name;
    EXPECT_EQ(f.tfs.readText("/prefs.json").find("leftover"), std::string::npos) << c.name;
    EXPECT_FALSE(f.tfs.exists("/prefs.json.tmp")) << c.name;
    EXPECT_EQ(f.tfs.exists("/elsewhere"), had_elsewhere) << c.name;
    if (had_elsewhere) {
      EXPECT_EQ(f.tfs.readText("/elsewhere"), "theirs") << c.name;
    }
  }
}

} // namespace
