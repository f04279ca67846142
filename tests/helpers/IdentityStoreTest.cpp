// The identity files: 96 bytes (plain) or 128 (named), owner-only, never overwritten by accident.

#include <gtest/gtest.h>
#include <Crypto.h>
#include <helpers/IdentityStore.h>

#include <chrono>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AdminTestSupport.h"

namespace {

// A deterministic key pair: the store checks that the public key belongs to the private one.
mesh::LocalIdentity sampleIdentity(uint8_t base) {
  // Tests that use another base get another seed: base 1 gives the bytes 3 to 34, base 2 gives 6
  // to 37.
  uint8_t seed[32];
  for (int i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(base * 3 + i);
  mesh::LocalIdentity id;
  mesh::crypto::ed25519FromSeed(id.prv_key, id.pub_key, seed);
  return id;
}

// Both halves are compared, since a load that mixed two identities could match in one of them.
bool sameKeys(const mesh::LocalIdentity& a, const mesh::LocalIdentity& b) {
  return memcmp(a.pub_key, b.pub_key, PUB_KEY_SIZE) == 0 && memcmp(a.prv_key, b.prv_key, PRV_KEY_SIZE) == 0;
}

TEST(IdentityStore, plainFormRoundTripsIn96OwnerOnlyBytes) {
  TempFs t;
  IdentityStore store(*t.fs, "/identity");
  mesh::LocalIdentity id = sampleIdentity(1);
  ASSERT_TRUE(store.save("_main", id));
  std::vector<uint8_t> bytes = t.read("/identity/_main.id");
  ASSERT_EQ(bytes.size(), 96u);
  // The layout on disk is the public key in bytes 0 to 31 and the private key in bytes 32 to 95.
  // Changing it would make existing files unreadable.
  EXPECT_EQ(0, memcmp(bytes.data(), id.pub_key, 32));
  EXPECT_EQ(0, memcmp(bytes.data() + 32, id.prv_key, 64));
  // The file holds the private key in the clear, so no one but the owner may read it.
  EXPECT_EQ(t.permissions("/identity/_main.id"), 0600u);
  EXPECT_FALSE(t.exists("/identity/_main.id.tmp"));

  mesh::LocalIdentity back;
  ASSERT_TRUE(store.load("_main", back));
  EXPECT_TRUE(sameKeys(back, id));
}

TEST(IdentityStore, namedFormKeeps31CharactersOfTheName) {
  TempFs t;
  IdentityStore store(*t.fs, "/identity");
  mesh::LocalIdentity id = sampleIdentity(7);
  std::string long_name(40, 'x');
  ASSERT_TRUE(store.save("guest", id, long_name.c_str()));
  std::vector<uint8_t> bytes = t.read("/identity/guest.id");
  ASSERT_EQ(bytes.size(), 128u);
  // The name takes bytes 96 to 127. Its 31st character is at 126, and 127 stays zero, so the
  // stored name is always terminated.
  EXPECT_EQ(bytes[96 + 30], 'x');
  EXPECT_EQ(bytes[96 + 31], 0);

  char name[32];
  // Filled with a visible character, so a name copied without its terminator would show up in the
  // comparison.
  memset(name, '?', sizeof(name));
  mesh::LocalIdentity back;
  ASSERT_TRUE(store.load("guest", back, name, sizeof(name)));
  EXPECT_EQ(std::string(name), std::string(31, 'x'));
  EXPECT_TRUE(sameKeys(back, id));

  // Room for four characters and the terminator: a short buffer cuts the name but does not fail
  // the load.
  char small[5];
  ASSERT_TRUE(store.load("guest", back, small, sizeof(small)));
  EXPECT_STREQ(small, "xxxx");
  // The plain load reads the named form too and ignores the name.
  EXPECT_TRUE(store.load("guest", back));
}

TEST(IdentityStore, shortMissingAndOverlongNamesFailToLoad) {
  TempFs t;
  IdentityStore store(*t.fs, "/identity");
  mesh::LocalIdentity id;
  EXPECT_FALSE(store.load("_main", id));
  t.fs->mkdir("/identity");
  // One byte less than the plain form needs.
  t.write("/identity/_main.id", std::vector<uint8_t>(95, 0x11));
  EXPECT_FALSE(store.load("_main", id));

  // "/identity/" + name + ".id" must fit 40 bytes with its terminator: names up to 26 characters.
  std::string fits(26, 'a'), too_long(27, 'a');
  EXPECT_TRUE(store.save(fits.c_str(), sampleIdentity(2)));
  EXPECT_TRUE(store.load(fits.c_str(), id));
  EXPECT_FALSE(store.save(too_long.c_str(), sampleIdentity(2)));
  EXPECT_FALSE(store.load(too_long.c_str(), id));
}

TEST(IdentityStore, startUpSetsABadFileAsideInsteadOfOverwritingIt) {
  TempFs t;
  IdentityStore store(*t.fs, "/identity");
  mesh::LocalIdentity id;
  // A missing file is a result of its own, which lets a first start be told from a damaged
  // identity.
  EXPECT_EQ(store.loadOrSetAside("_main", id), IdentityStore::ID_MISSING);

  ASSERT_TRUE(store.save("_main", sampleIdentity(3)));
  EXPECT_EQ(store.loadOrSetAside("_main", id), IdentityStore::ID_LOADED);
  EXPECT_TRUE(sameKeys(id, sampleIdentity(3)));

  std::vector<uint8_t> damaged(60, 0x5A);
  t.write("/identity/_main.id", damaged);
  EXPECT_EQ(store.loadOrSetAside("_main", id), IdentityStore::ID_SET_ASIDE);
  EXPECT_FALSE(t.exists("/identity/_main.id"));
  // Renamed with its bytes unchanged, so the damaged content can still be examined.
  EXPECT_EQ(t.read("/identity/_main.id.bad"), damaged);
  EXPECT_TRUE(sameKeys(id, sampleIdentity(3))); // the caller's identity is left alone
}

// The size is right here, so only the check that the two halves belong together can find the
// damage.
TEST(IdentityStore, aFileWhosePrivateHalfIsDamagedIsSetAside) {
  TempFs t;
  IdentityStore store(*t.fs, "/identity");
  ASSERT_TRUE(store.save("_main", sampleIdentity(4)));
  std::vector<uint8_t> file = t.read("/identity/_main.id");
  ASSERT_EQ(file.size(), 96u);
  file[PUB_KEY_SIZE + 5] ^= 0x01; // one bit of the private scalar
  t.write("/identity/_main.id", file);

  mesh::LocalIdentity id;
  EXPECT_FALSE(store.load("_main", id));
  EXPECT_EQ(store.loadOrSetAside("_main", id), IdentityStore::ID_SET_ASIDE);
  EXPECT_FALSE(t.exists("/identity/_main.id"));
  EXPECT_EQ(t.read("/identity/_main.id.bad"), file);
}

TEST(IdentityStore, aFifoOrADeviceInTheFilesPlaceIsSetAsideWithoutWaiting) {
  for (bool fifo : {true, false}) {
    TempFs t;
    ASSERT_TRUE(t.fs->mkdir("/identity"));
    std::string path = t.hostPath("/identity/_main.id");
    // Opening a FIFO for reading normally waits until a writer appears, and /dev/zero never comes
    // to an end. Either would hold up a start that opened or read it like an ordinary file.
    ASSERT_EQ(fifo ? mkfifo(path.c_str(), 0600) : symlink("/dev/zero", path.c_str()), 0);
    IdentityStore store(*t.fs, "/identity");
    mesh::LocalIdentity id;
    // Runs in a thread of its own, so a call that hangs becomes a failed test after five seconds
    // instead of stopping the whole run.
    auto result = std::async(std::launch::async, [&] { return store.loadOrSetAside("_main", id); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << (fifo ? "a FIFO" : "/dev/zero") << " makes the start wait";
      int writer = open(path.c_str(), O_WRONLY); // releases the waiting open
      // The thread uses store and id by reference, so it must have finished before they go out of
      // scope.
      result.wait();
      if (writer >= 0) close(writer);
      continue;
    }
    EXPECT_EQ(result.get(), IdentityStore::ID_SET_ASIDE) << (fifo ? "a FIFO" : "/dev/zero");
    EXPECT_FALSE(t.exists("/identity/_main.id"));
  }
}

TEST(IdentityStore, startUpRemovesWhatAnInterruptedSaveLeftBehind) {
  TempFs t;
  IdentityStore store(*t.fs, "/identity");
  ASSERT_TRUE(store.save("_main", sampleIdentity(5)));
  // A save that was interrupted leaves a partial temporary file next to the good one. The good one
  // must still load, and the leftover, which may hold key bytes, must go.
  t.write("/identity/_main.id.tmp", std::vector<uint8_t>(40, 0x22));
  mesh::LocalIdentity id;
  EXPECT_EQ(store.loadOrSetAside("_main", id), IdentityStore::ID_LOADED);
  EXPECT_FALSE(t.exists("/identity/_main.id.tmp"));
}

} // namespace
