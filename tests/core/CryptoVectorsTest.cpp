// Every published vector of the crypto vector file holds for the primitives and for the core classes
// built on them (identities, envelope cipher, digests, MACs).

#include <gtest/gtest.h>

#include <Crypto.h>
#include <Identity.h>
#include <Utils.h>

#include "TestSupport.h"
#include "VectorFile.h"

using coretest::unhex;
using coretest::VectorBlock;

namespace {

// Replays the vector file: the test at the end reads it into blocks of named text fields and hands
// each block, by its "kind", to one check function. A check decodes the hex fields it needs and
// compares the code's output with the expected bytes. The checks use non-fatal expectations, so
// one bad vector does not hide the next, and the block's name is traced into every failure. A
// count per kind makes sure that a file which lost a whole group of vectors cannot pass unnoticed.
const std::string VECTOR_FILE = VARNHOLT_TEST_DATA_DIR "/crypto-vectors.txt";

// A missing field is recorded with ADD_FAILURE and read as empty, because the fatal ASSERT macros
// work only in functions that return void.
std::vector<uint8_t> field(const VectorBlock& b, const std::string& key) {
  auto it = b.find(key);
  if (it == b.end()) {
    ADD_FAILURE() << "missing field " << key;
    return {};
  }
  return unhex(it->second);
}

using Bytes = std::vector<uint8_t>;

void checkEd25519(const VectorBlock& b) {
  Bytes seed = field(b, "seed"), pub = field(b, "pub"), msg = field(b, "msg"), sig = field(b, "sig");
  // The scripted generator hands the vector's seed to the constructor as its random bytes, which
  // is what makes the new key pair predictable.
  coretest::ScriptedRNG rng(seed);
  mesh::LocalIdentity id(&rng);
  EXPECT_EQ(Bytes(id.pub_key, id.pub_key + 32), pub);

  uint8_t out[64];
  id.sign(out, msg.data(), static_cast<int>(msg.size()));
  EXPECT_EQ(Bytes(out, out + 64), sig);

  mesh::Identity peer(pub.data());
  EXPECT_TRUE(peer.verify(sig.data(), msg.data(), static_cast<int>(msg.size())));
  Bytes bad = sig;
  // Byte 10 lies in the first half of the signature, so this shows that a single wrong bit there
  // is enough for a refusal.
  bad[10] ^= 0x01;
  EXPECT_FALSE(peer.verify(bad.data(), msg.data(), static_cast<int>(msg.size())));

  // The 64-byte stored form alone gives back the same public key.
  mesh::LocalIdentity reloaded;
  reloaded.readFrom(id.prv_key, 64);
  EXPECT_EQ(Bytes(reloaded.pub_key, reloaded.pub_key + 32), pub);
}

Bytes x25519(const Bytes& k, const Bytes& u) {
  uint8_t out[32];
  mesh::crypto::x25519(out, k.data(), u.data());
  return Bytes(out, out + 32);
}

void checkX25519(const VectorBlock& b) {
  EXPECT_EQ(x25519(field(b, "scalar"), field(b, "u")), field(b, "out"));
}

// Scalar and point start out equal. Each round's result becomes the next scalar and the scalar
// just used becomes the next point: round 1 computes k1 = f(start, start), round 2 computes f(k1,
// start). The old k must be saved into u before r replaces it.
void checkX25519Iterated(const VectorBlock& b) {
  Bytes k = field(b, "start"), u = k;
  int n = std::stoi(b.at("iterations"));
  for (int i = 0; i < n; i++) {
    Bytes r = x25519(k, u);
    u = k;
    k = r;
  }
  EXPECT_EQ(k, field(b, "out"));
}

void checkX25519Dh(const VectorBlock& b) {
  // The Curve25519 base point has u = 9, written as 32 little-endian bytes, so multiplying it by a
  // private key gives the public key.
  Bytes nine(32, 0);
  nine[0] = 9;
  Bytes a = field(b, "alice_prv"), bp = field(b, "bob_prv");
  EXPECT_EQ(x25519(a, nine), field(b, "alice_pub"));
  EXPECT_EQ(x25519(bp, nine), field(b, "bob_pub"));
  EXPECT_EQ(x25519(a, field(b, "bob_pub")), field(b, "shared"));
  EXPECT_EQ(x25519(bp, field(b, "alice_pub")), field(b, "shared"));
}

void checkAes(const VectorBlock& b) {
  Bytes key = field(b, "key"), pt = field(b, "plaintext"), ct = field(b, "ciphertext");
  uint8_t out[16], back[16];
  mesh::crypto::aes128Encrypt(key.data(), out, pt.data(), 16);
  EXPECT_EQ(Bytes(out, out + 16), ct);
  mesh::crypto::aes128Decrypt(key.data(), back, out, 16);
  EXPECT_EQ(Bytes(back, back + 16), pt);

  // The envelope cipher keys AES with the first half of its 32-byte secret.
  uint8_t secret[32];
  // The second half of the secret is filler. If the cipher let any of it into the AES key, the
  // ciphertext would no longer match the vector.
  memset(secret, 0xEE, sizeof(secret));
  memcpy(secret, key.data(), 16);
  EXPECT_EQ(mesh::Utils::encrypt(secret, out, pt.data(), 16), 16);
  EXPECT_EQ(Bytes(out, out + 16), ct);
  EXPECT_EQ(mesh::Utils::decrypt(secret, back, ct.data(), 16), 16);
  EXPECT_EQ(Bytes(back, back + 16), pt);
}

void checkSha256(const VectorBlock& b) {
  Bytes msg = field(b, "msg"), digest = field(b, "digest");
  uint8_t out[32];
  mesh::Utils::sha256(out, 32, msg.data(), msg.size());
  EXPECT_EQ(Bytes(out, out + 32), digest);
  // Any split into two fragments, and any truncation, give the same digest bytes.
  for (size_t cut = 0; cut <= msg.size(); cut++) {
    uint8_t part[32] = {0};
    // The cut runs from 0 to the full size, so an empty first and an empty second fragment are
    // both covered. Only 8 of the 32 bytes are asked for, and part[8] must keep its zero.
    mesh::Utils::sha256(part, 8, msg.data(), cut, msg.data() + cut, msg.size() - cut);
    EXPECT_EQ(Bytes(part, part + 8), Bytes(digest.begin(), digest.begin() + 8)) << "split at " << cut;
    EXPECT_EQ(part[8], 0) << "truncated digest overran";
  }
}

void checkSha512(const VectorBlock& b) {
  Bytes msg = field(b, "msg"), digest = field(b, "digest");
  uint8_t out[64];
  // A message of 3 bytes is hashed as 1 + 2, and an empty one as two empty fragments.
  size_t cut = msg.size() / 2;
  mesh::crypto::sha512(out, msg.data(), cut, msg.data() + cut, msg.size() - cut);
  EXPECT_EQ(Bytes(out, out + 64), digest);
}

void checkHmac(const VectorBlock& b) {
  Bytes key = field(b, "key"), data = field(b, "data"), mac = field(b, "mac");
  uint8_t out[32];
  mesh::Utils::hmacSha256(out, 32, key.data(), key.size(), data.data(), data.size());
  EXPECT_EQ(Bytes(out, out + 32), mac);
  // The MAC is taken again in two fragments and cut to 2 bytes, which must be the first two of the
  // full MAC.
  size_t cut = data.size() / 3;
  uint8_t two[2];
  mesh::Utils::hmacSha256(two, 2, key.data(), key.size(), data.data(), cut, data.data() + cut,
                          data.size() - cut);
  EXPECT_EQ(Bytes(two, two + 2), Bytes(mac.begin(), mac.begin() + 2));
}

} // namespace

TEST(CryptoVectors, everyVectorInTheFileHolds) {
  std::vector<VectorBlock> blocks = coretest::readVectorFile(VECTOR_FILE);
  ASSERT_FALSE(blocks.empty()) << "no vectors read from " << VECTOR_FILE;
  std::map<std::string, int> kinds;
  for (const VectorBlock& b : blocks) {
    std::string name = b.count("name") ? b.at("name") : "(unnamed)";
    SCOPED_TRACE(name);
    // A block the reader could not parse ends the test here. The text after << is evaluated only
    // on failure, so at() does not throw for a good block.
    ASSERT_EQ(b.count("!malformed"), 0u) << b.at("!malformed");
    ASSERT_EQ(b.count("kind"), 1u);
    const std::string& kind = b.at("kind");
    kinds[kind]++;
    if (kind == "ed25519")
      checkEd25519(b);
    else if (kind == "x25519")
      checkX25519(b);
    else if (kind == "x25519-iter")
      checkX25519Iterated(b);
    else if (kind == "x25519-dh")
      checkX25519Dh(b);
    else if (kind == "aes128")
      checkAes(b);
    else if (kind == "sha256")
      checkSha256(b);
    else if (kind == "sha512")
      checkSha512(b);
    else if (kind == "hmac-sha256")
      checkHmac(b);
    else
      ADD_FAILURE() << "unknown vector kind " << kind;
  }
  // Every kind the file describes was met at least once.
  for (const char* k :
       {"ed25519", "x25519", "x25519-iter", "x25519-dh", "aes128", "sha256", "sha512", "hmac-sha256"})
    EXPECT_GT(kinds[k], 0) << k;
}
