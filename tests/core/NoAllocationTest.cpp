// Once the thread's crypto contexts are prepared, sealing, opening, signing, verifying, deriving
// shared secrets, validating keys and hashing packets take nothing from the heap, from the first call
// on. Every allocation of the process is counted.

#include <gtest/gtest.h>

#include <Crypto.h>
#include <Identity.h>
#include <Packet.h>
#include <Utils.h>

#include <cstdlib>
#include <vector>

#include "TestSupport.h"
#include <AllocationCounter.h>

namespace {

// Counts from zero while it lives.
struct Counting {
  Counting() { alloc_count::reset(); }
  long count() const { return alloc_count::count(); }
  alloc_count::Counting on;
};

void* volatile g_sink;

} // namespace

TEST(NoAllocation, counterSeesHeapUse) {
  long n;
  {
    Counting c;
    g_sink = new std::vector<int>(3);
    n = c.count();
  }
  delete static_cast<std::vector<int>*>(g_sink);
  EXPECT_GE(n, 1) << "the counting allocator is not in use";
}

TEST(NoAllocation, cryptoPathsOncePrepared) {
  coretest::TestRNG rng(8);
  constexpr int N = 300;
  std::vector<std::vector<uint8_t>> peers; // sound keys and arbitrary bytes alike
  std::vector<mesh::LocalIdentity> locals;
  for (int i = 0; i < N; i++) {
    locals.emplace_back(&rng);
    peers.push_back(rng.bytes(32));
  }
  std::vector<uint8_t> msg = rng.bytes(150);
  uint8_t secret[32], sealed[200], opened[200], sig[64];
  mesh::Packet pkt;
  pkt.header = PKT_TEXT << PH_TYPE_SHIFT | ROUTE_FLOOD;
  pkt.path_len = 3;
  pkt.payload_len = 150;
  memcpy(pkt.payload, msg.data(), 150);
  uint8_t frame[MAX_TRANS_UNIT], hash[PACKET_HASH_SIZE];

  mesh::crypto::prepare();

  int sealed_len = 0;
  long allocations;
  int opened_ok = 0, verified = 0;
  {
    Counting c;
    for (int i = 0; i < N; i++) {
      mesh::LocalIdentity& id = locals[static_cast<size_t>(i)];
      id.calcSharedSecret(secret, peers[static_cast<size_t>(i)].data());
      id.calcSharedSecret(secret, locals[static_cast<size_t>((i + 1) % N)]);
      sealed_len = mesh::Utils::encryptThenMAC(secret, sealed, msg.data(), 150);
      opened_ok += mesh::Utils::MACThenDecrypt(secret, opened, sealed, sealed_len) == 160;
      id.sign(sig, msg.data(), 150);
      verified += id.verify(sig, msg.data(), 150);
      (void)mesh::LocalIdentity::validatePrivateKey(id.prv_key);
      pkt.calculatePacketHash(hash);
      uint8_t n = pkt.writeTo(frame);
      (void)pkt.readFrom(frame, n);
    }
    allocations = c.count();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(opened_ok, N);
  EXPECT_EQ(verified, N);
}
