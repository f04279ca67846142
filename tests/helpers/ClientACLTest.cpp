// The access list keeps at most 20 clients, evicts the least recently active non-administrator,
// and stores exactly the filtered clients in fixed 136-byte records that load back identically.

#include <helpers/ClientACL.h>

#include <gtest/gtest.h>

#include <cstring>

#include <TempFs.h>

namespace {

// Hands out consecutive byte values from the seed, wrapping after 255, so the identity made from
// it gets the same random input in every run.
class CountingRNG : public mesh::RNG {
 public:
  explicit CountingRNG(uint8_t seed) : next(seed) {}
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) dest[i] = next++;
  }
  uint8_t next;
};

// With the default fill, keys differ in their first byte only, so a one-byte prefix is enough to
// pick out a client.
mesh::Identity keyOf(uint8_t first, uint8_t fill = 0x11) {
  uint8_t pub[PUB_KEY_SIZE];
  memset(pub, fill, sizeof(pub));
  pub[0] = first;
  return mesh::Identity(pub);
}

bool adminsOnly(const ClientInfo& c) {
  return c.isAdmin();
}

class ClientACLTest : public ::testing::Test {
 protected:
  // Must stay declared before self, whose construction takes the address of rng and draws from it.
  CountingRNG rng{7};
  mesh::LocalIdentity self{&rng};
  TempFs tmp;
  ClientACL acl;

  // Sets the activity afterwards because putClient starts a new client at 0. The result is used
  // unchecked, so this suits only calls where putClient finds a slot.
  ClientInfo* add(uint8_t first, uint8_t perms, uint32_t activity) {
    ClientInfo* c = acl.putClient(keyOf(first), perms);
    c->last_activity = activity;
    return c;
  }
};

TEST_F(ClientACLTest, savedRecordsHoldAdminsOnlyAndLoadBackWithSecrets) {
  // The extra 0x40 bit shows that the whole permission byte is saved, while the client still
  // counts as an administrator.
  ClientInfo* admin = add(0x10, PERM_ACL_ADMIN | 0x40, 5);
  admin->extra.room.sync_since = 0x01020304;
  admin->out_path_len = 0x42; // two 2-byte hashes
  memset(admin->out_path, 0xAB, MAX_PATH_SIZE);
  memset(admin->shared_secret, 0x77, SHARED_SECRET_SIZE); // never written to the file
  add(0x20, PERM_ACL_GUEST, 6);
  add(0x30, PERM_ACL_ADMIN, 7);
  acl.putClient(keyOf(0x40), 0); // no permissions: never written

  acl.save(tmp.fs.get(), adminsOnly);
  auto bytes = tmp.read(ClientACL::FILE_NAME);
  ASSERT_EQ(bytes.size(), 2 * ClientACL::RECORD_SIZE);
  EXPECT_FALSE(tmp.exists("/s_contacts.tmp"));
  const uint8_t* r = bytes.data();
  EXPECT_EQ(r[0], 0x10);
  EXPECT_EQ(r[32], PERM_ACL_ADMIN | 0x40);
  // sync_since takes bytes 33 to 36, low byte first: 0x01020304 starts with 0x04 and ends with
  // 0x01.
  EXPECT_EQ(r[33], 0x04);
  EXPECT_EQ(r[36], 0x01);
  EXPECT_EQ(r[37], 0);
  EXPECT_EQ(r[38], 0);
  EXPECT_EQ(r[39], 0x42);
  // The path fills bytes 40 to 103, which is 64 bytes. The last 32 stay zero, where a leaked
  // secret would show as 0x77.
  EXPECT_EQ(r[40], 0xAB);
  EXPECT_EQ(r[103], 0xAB);
  for (int i = 104; i < 136; i++) EXPECT_EQ(r[i], 0) << i;
  // The second record belongs to 0x30, so the guest 0x20 between the two administrators left no
  // gap.
  EXPECT_EQ(bytes[ClientACL::RECORD_SIZE], 0x30);

  ClientACL loaded;
  loaded.load(tmp.fs.get(), self);
  ASSERT_EQ(loaded.getNumClients(), 2);
  const ClientInfo* c = loaded.getClientByIdx(0);
  EXPECT_TRUE(c->id.matches(keyOf(0x10)));
  EXPECT_EQ(c->permissions, PERM_ACL_ADMIN | 0x40);
  EXPECT_EQ(c->extra.room.sync_since, 0x01020304u);
  EXPECT_EQ(c->out_path_len, 0x42);
  EXPECT_EQ(memcmp(c->out_path, admin->out_path, MAX_PATH_SIZE), 0);
  // Activity is not part of the record, so the 5 set above comes back as 0.
  EXPECT_EQ(c->last_activity, 0u);
  uint8_t expected[SHARED_SECRET_SIZE];
  // The secret is worked out again from this node's identity and the client's key, which is why
  // the 0x77 filler does not return.
  self.calcSharedSecret(expected, keyOf(0x10));
  EXPECT_EQ(memcmp(c->shared_secret, expected, SHARED_SECRET_SIZE), 0);
}

TEST_F(ClientACLTest, loadKeepsCompleteRecordsAndRepairsBadPathLengths) {
  std::vector<uint8_t> file;
  // One record more than the list can hold; the last is dropped on loading.
  for (int i = 0; i < 21; i++) {
    std::vector<uint8_t> rec(ClientACL::RECORD_SIZE, 0);
    rec[0] = uint8_t(i + 1);
    rec[32] = PERM_ACL_ADMIN;
    rec[39] = i == 0 ? 0xC1 : 0x01; // the first length is invalid
    memset(&rec[104], 0x5A, 32);    // stray secret bytes are ignored
    file.insert(file.end(), rec.begin(), rec.end());
  }
  tmp.write(ClientACL::FILE_NAME, file);
  acl.load(tmp.fs.get(), self);
  EXPECT_EQ(acl.getNumClients(), 20);
  // A bad length costs the client only its path: the record itself is kept.
  EXPECT_EQ(acl.getClientByIdx(0)->out_path_len, OUT_PATH_UNKNOWN);
  EXPECT_EQ(acl.getClientByIdx(1)->out_path_len, 0x01);

  // 372 bytes hold two whole records of 136 and a remainder of 100, which is ignored.
  file.resize(2 * ClientACL::RECORD_SIZE + 100); // a torn third record
  tmp.write(ClientACL::FILE_NAME, file);
  acl.load(tmp.fs.get(), self);
  // Loading replaces the 20 clients of the first load and does not add to them.
  EXPECT_EQ(acl.getNumClients(), 2);
}

TEST_F(ClientACLTest, missingFileGivesEmptyListAndSaveReplacesWholeFile) {
  add(0x10, PERM_ACL_ADMIN, 1);
  acl.load(tmp.fs.get(), self);
  // Even without a file, loading drops the client added before it.
  EXPECT_EQ(acl.getNumClients(), 0);

  add(0x10, PERM_ACL_ADMIN, 1);
  add(0x11, PERM_ACL_ADMIN, 1);
  acl.save(tmp.fs.get(), nullptr);
  ASSERT_TRUE(acl.applyPermissions(self, keyOf(0x10).pub_key, 1, 0));
  acl.save(tmp.fs.get(), nullptr);
  // Down from two records to one. Writing over the start of the old file would have left 272
  // bytes.
  EXPECT_EQ(tmp.read(ClientACL::FILE_NAME).size(), ClientACL::RECORD_SIZE);

  EXPECT_TRUE(acl.clear());
  EXPECT_FALSE(tmp.exists(ClientACL::FILE_NAME));
  EXPECT_EQ(acl.getNumClients(), 0);
  // A list that has neither loaded nor saved reports failure.
  EXPECT_FALSE(ClientACL().clear());
}

TEST_F(ClientACLTest, fullListEvictsLeastRecentlyActiveNonAdmin) {
  for (int i = 0; i < MAX_CLIENTS; i++) {
    bool admin = i % 2 == 0;
    // Guests sit at the odd indexes with activity 51 and up, except 7 and 11, which tie at 2.
    // Index 7 is therefore the one to go.
    uint32_t guest_activity = (i == 7 || i == 11) ? 2 : uint32_t(50 + i);
    add(uint8_t(i + 1), admin ? PERM_ACL_ADMIN : PERM_ACL_GUEST, admin ? 1 : guest_activity);
  }
  // Administrators are older still, but only guests are candidates; of two equally old guests
  // the earlier one goes.
  ClientInfo* c = acl.putClient(keyOf(0x99), PERM_ACL_GUEST);
  // The newcomer takes over the evicted slot, so no other client changes its index.
  EXPECT_EQ(c, acl.getClientByIdx(7));
  EXPECT_TRUE(c->id.matches(keyOf(0x99)));
  EXPECT_EQ(c->out_path_len, OUT_PATH_UNKNOWN);
  EXPECT_EQ(c->last_activity, 0u);
  EXPECT_EQ(acl.getNumClients(), MAX_CLIENTS);

  // An existing client is returned unchanged.
  acl.getClientByIdx(3)->last_activity = 1234;
  // Key 4 was added at index 3, since keys start at 1.
  EXPECT_EQ(acl.putClient(keyOf(4), 0)->last_activity, 1234u);
}

TEST_F(ClientACLTest, listOfAdminsIsOnlyEvictedWhenAllowed) {
  for (int i = 0; i < MAX_CLIENTS; i++) add(uint8_t(i + 1), PERM_ACL_ADMIN, 1);
  EXPECT_EQ(acl.putClient(keyOf(0x99), 0, false), nullptr);
  EXPECT_TRUE(acl.getClientByIdx(19)->isAdmin());
  // Without the false argument, administrators may be evicted too. All are equally old here, and
  // the last slot is the one reused.
  EXPECT_EQ(acl.putClient(keyOf(0x99), 0), acl.getClientByIdx(19));
}

TEST_F(ClientACLTest, applyPermissionsSetsWithFullKeyAndRemovesByPrefix) {
  add(0x10, PERM_ACL_GUEST, 1);
  add(0x20, PERM_ACL_GUEST, 2);
  add(0x21, PERM_ACL_GUEST, 3);
  mesh::Identity k = keyOf(0x20);
  // Granting a role needs the full key; two bytes are refused even though they match a client.
  EXPECT_FALSE(acl.applyPermissions(self, k.pub_key, 2, PERM_ACL_ADMIN));
  EXPECT_TRUE(acl.applyPermissions(self, k.pub_key, PUB_KEY_SIZE, 0x83));
  ClientInfo* c = acl.getClient(k.pub_key, PUB_KEY_SIZE);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->permissions, 0x83);
  uint8_t expected[SHARED_SECRET_SIZE];
  self.calcSharedSecret(expected, k);
  EXPECT_EQ(memcmp(c->shared_secret, expected, SHARED_SECRET_SIZE), 0);

  // Role 0 with a one-byte prefix removes the first match and closes the gap.
  uint8_t prefix = 0x20;
  EXPECT_TRUE(acl.applyPermissions(self, &prefix, 1, 0));
  ASSERT_EQ(acl.getNumClients(), 2);
  EXPECT_TRUE(acl.getClientByIdx(0)->id.matches(keyOf(0x10)));
  // 0x21 moved from index 2 to index 1, so indexes and pointers taken before a removal may now
  // mean another client.
  EXPECT_TRUE(acl.getClientByIdx(1)->id.matches(keyOf(0x21)));
  prefix = 0x55;
  EXPECT_FALSE(acl.applyPermissions(self, &prefix, 1, 0));
}

} // namespace
