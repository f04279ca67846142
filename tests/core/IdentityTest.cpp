// Identities: hashes, signatures, shared secrets (both ends agree, and match libsodium's own route for
// sound keys), the Montgomery map for every input, key validation and the stored forms.

#include <gtest/gtest.h>

#include <Crypto.h>
#include <Identity.h>
#include <Utils.h>

#include <openssl/bn.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "TestSupport.h"

using mesh::Identity;
using mesh::LocalIdentity;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds identities from chosen or repeatable pseudo-random seeds through a scripted generator, so
// each run sees the same keys. Results are then held against outside references: libsodium for
// signatures and shared secrets, OpenSSL big numbers for the field arithmetic of the key map. The
// storage tests pass keys through buffers and memory streams of exact, short and excess sizes and
// check both the reported result and what was left unchanged.
LocalIdentity fromSeed(const Bytes& seed) {
  coretest::ScriptedRNG rng(seed);
  return LocalIdentity(&rng);
}

// toHex also writes a terminator, so the string is made one character longer than the digits and
// cut back afterwards.
std::string hex(const uint8_t* p, size_t n) {
  std::string s(2 * n + 1, '\0');
  mesh::Utils::toHex(&s[0], p, n);
  s.resize(2 * n);
  return s;
}

// A seed whose public key starts with the given byte.
Bytes seedWithFirstPubByte(uint8_t first) {
  // The generator is seeded from the wanted byte, so the search repeats exactly. One key in 256
  // fits, so it takes some 256 tries on average.
  coretest::TestRNG rng(first + 1000);
  for (;;) {
    Bytes seed = rng.bytes(32);
    if (fromSeed(seed).pub_key[0] == first) return seed;
  }
}

} // namespace

TEST(IdentityHash, firstBytesOfThePublicKey) {
  uint8_t pub[32] = {0xA7, 0x01, 0x02, 0x03};
  Identity id(pub);
  uint8_t h[40];
  memset(h, 0xEE, sizeof(h));
  // Without a length the hash is one byte. The copies below grow from 1 to 3 to 32 bytes, so one
  // filled buffer can show the end of each.
  EXPECT_EQ(id.copyHashTo(h), 1);
  EXPECT_EQ(h[0], 0xA7);
  EXPECT_EQ(h[1], 0xEE);
  EXPECT_EQ(id.copyHashTo(h, 3), 3);
  EXPECT_EQ(h[2], 0x02);
  EXPECT_EQ(h[3], 0xEE);
  EXPECT_EQ(id.copyHashTo(h, 40), 32) << "capped at the key";
  EXPECT_EQ(h[32], 0xEE);

  // The longer hash differs from the key only in its third byte, so it matches over 2 bytes and
  // fails over 3.
  const uint8_t one[] = {0xA7}, three[] = {0xA7, 0x01, 0x09};
  EXPECT_TRUE(id.isHashMatch(one));
  EXPECT_TRUE(id.isHashMatch(three, 2));
  EXPECT_FALSE(id.isHashMatch(three, 3));

  Identity same(pub), zero;
  EXPECT_TRUE(id.matches(same));
  EXPECT_FALSE(id.matches(zero));
}

TEST(IdentityHex, constructorsDecodeHex) {
  LocalIdentity a = fromSeed(Bytes(32, 0x21));
  std::string pub = hex(a.pub_key, 32), prv = hex(a.prv_key, 64);
  Identity b(pub.c_str());
  EXPECT_TRUE(b.matches(a));
  // The private key comes first here and the public key second.
  LocalIdentity c(prv.c_str(), pub.c_str());
  EXPECT_EQ(memcmp(c.prv_key, a.prv_key, 64), 0);
  EXPECT_TRUE(c.matches(a));
}

TEST(Signatures, signAndVerifyLikeLibsodiumForManySeeds) {
  coretest::TestRNG rng(42);
  for (int i = 0; i < 40; i++) {
    // Message lengths run from 0 to 195 in steps of 5. The first is empty, which is why the
    // tampering step below is guarded.
    Bytes seed = rng.bytes(32), msg = rng.bytes(i * 5);
    LocalIdentity id = fromSeed(seed);

    uint8_t pk[32], sk[64], expect[64], sig[64], again[64];
    // libsodium's 64-byte secret key is the seed followed by the public key, while prv_key starts
    // with the derived scalar. The two are therefore not compared directly, only the signatures
    // they make.
    crypto_sign_seed_keypair(pk, sk, seed.data());
    ASSERT_EQ(memcmp(pk, id.pub_key, 32), 0);
    crypto_sign_detached(expect, nullptr, msg.data(), msg.size(), sk);
    id.sign(sig, msg.data(), static_cast<int>(msg.size()));
    ASSERT_EQ(memcmp(sig, expect, 64), 0) << "seed " << i;
    id.sign(again, msg.data(), static_cast<int>(msg.size()));
    EXPECT_EQ(memcmp(sig, again, 64), 0) << "deterministic";

    EXPECT_TRUE(id.verify(sig, msg.data(), static_cast<int>(msg.size())));
    if (!msg.empty()) {
      msg[0] ^= 0x80;
      EXPECT_FALSE(id.verify(sig, msg.data(), static_cast<int>(msg.size())));
      // The message is restored so that the refusals below can come only from the altered
      // signature or the foreign key.
      msg[0] ^= 0x80;
    }
    sig[40] ^= 0x04;
    EXPECT_FALSE(id.verify(sig, msg.data(), static_cast<int>(msg.size())));
    EXPECT_FALSE(fromSeed(rng.bytes(32)).verify(expect, msg.data(), static_cast<int>(msg.size())));
  }
}

TEST(SharedSecret, bothEndsAgreeAndMatchTheLibraryMap) {
  coretest::TestRNG rng(5);
  for (int i = 0; i < 30; i++) {
    LocalIdentity a = fromSeed(rng.bytes(32)), b = fromSeed(rng.bytes(32));
    uint8_t ab[32], ba[32];
    // One side passes an identity and the other the raw public key bytes, so both forms of the
    // call are covered.
    a.calcSharedSecret(ab, b);
    b.calcSharedSecret(ba, a.pub_key);
    ASSERT_EQ(memcmp(ab, ba, 32), 0);

    uint8_t u[32], scalar[32], expect[32];
    // The reference route maps the peer's public key to Curve25519 and multiplies it by the first
    // 32 bytes of the private key, which are the scalar.
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(u, b.pub_key), 0);
    memcpy(scalar, a.prv_key, 32);
    ASSERT_EQ(crypto_scalarmult_curve25519(expect, scalar, u), 0);
    EXPECT_EQ(memcmp(ab, expect, 32), 0);
  }
}

// u = (1 + y) / (1 - y) must hold for any 32 bytes, whether or not they encode a curve point.
TEST(MontgomeryMap, holdsForEveryInputIncludingInvalidPoints) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *y = BN_new(), *u = BN_new(), *lhs = BN_new(), *rhs = BN_new(), *t = BN_new();
  // Builds the field prime p = 2^255 - 19: 1 shifted left by 255 bits, less 19.
  BN_set_word(p, 1);
  BN_lshift(p, p, 255);
  BN_sub_word(p, 19);

  coretest::TestRNG rng(99);
  int refused_by_library = 0;
  for (int i = 0; i < 500; i++) {
    Bytes in = rng.bytes(32);
    uint8_t out[32], lib[32];
    mesh::crypto::edwardsToMontgomery(out, in.data());
    // The library refuses inputs that are not sound curve points, and then there is nothing to
    // compare. About half of all random strings are the y of no point at all, so the equation
    // below is the only check for a large share of the 500 inputs.
    if (crypto_sign_ed25519_pk_to_curve25519(lib, in.data()) != 0) {
      refused_by_library++;
    } else {
      EXPECT_EQ(memcmp(out, lib, 32), 0);
    }
    // The top bit holds the sign of x and is no part of y. It is cleared only now, after both maps
    // have seen the raw input.
    in[31] &= 0x7F;
    BN_lebin2bn(in.data(), 32, y);
    BN_lebin2bn(out, 32, u);
    ASSERT_LT(BN_cmp(u, p), 0) << "u is reduced";
    BN_one(t);
    BN_mod_sub(t, t, y, p, ctx); // 1 - y
    // The equation is checked as u * (1 - y) = 1 + y, which spares the test a modular inverse of
    // its own.
    BN_mod_mul(lhs, u, t, p, ctx);
    BN_one(t);
    BN_mod_add(rhs, t, y, p, ctx); // 1 + y
    EXPECT_EQ(BN_cmp(lhs, rhs), 0) << "input " << i;
  }
  EXPECT_GT(refused_by_library, 100) << "the loop must cover inputs the library refuses";
  BN_free(p), BN_free(y), BN_free(u), BN_free(lhs), BN_free(rhs), BN_free(t);
  BN_CTX_free(ctx);
}

TEST(MontgomeryMap, specialValues) {
  auto le = [](uint32_t v) {
    Bytes b(32, 0);
    for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  auto pMinus = [](uint8_t k) { // 2^255 - 19 - k, little-endian
    Bytes b(32, 0xFF);
    b[0] = static_cast<uint8_t>(0xED - k);
    b[31] = 0x7F;
    return b;
  };
  auto pPlus = [&](uint8_t k) {
    Bytes b = pMinus(0);
    // No carry is handled, so k may be at most 18: 0xED + 18 = 0xFF. Those are the values from p
    // up to 2^255 - 1 that fit in 255 bits without being reduced.
    b[0] = static_cast<uint8_t>(0xED + k);
    return b;
  };
  // Worked by hand: y = 2 gives 3 / -1 = -3, y = 3 gives 4 / -2 = -2 and y = -1 gives 0 / 2 = 0.
  // For y = 1 the divisor is zero and the result is defined as 0.
  struct Row {
    const char* what;
    Bytes y, u;
  } rows[] = {
      {"neutral point y = 1", le(1), le(0)},
      {"y = 0", le(0), le(1)},
      {"y = 2 gives -3", le(2), pMinus(3)},
      {"y = 3 gives -2", le(3), pMinus(2)},
      {"y = -1 gives 0", pMinus(1), le(0)},
      {"non-canonical y = p + 2 is y = 2", pPlus(2), pMinus(3)},
      {"non-canonical y = p + 1 is the neutral point", pPlus(1), le(0)},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    uint8_t out[32];
    mesh::crypto::edwardsToMontgomery(out, r.y.data());
    EXPECT_EQ(Bytes(out, out + 32), r.u);
    r.y[31] |= 0x80; // the sign bit of x does not matter
    mesh::crypto::edwardsToMontgomery(out, r.y.data());
    EXPECT_EQ(Bytes(out, out + 32), r.u);
  }
}

TEST(SharedSecret, smallOrderPeerGivesZeroSecret) {
  LocalIdentity a = fromSeed(Bytes(32, 3));
  Bytes neutral(32, 0);
  neutral[0] = 1;
  uint8_t ss[32];
  // The filler proves that the zeros were really written. A clamped scalar is a multiple of 8 and
  // takes a point of small order to the neutral element, whose u is 0.
  memset(ss, 0xEE, sizeof(ss));
  a.calcSharedSecret(ss, neutral.data());
  EXPECT_EQ(Bytes(ss, ss + 32), Bytes(32, 0));
  Bytes zero(32, 0); // y = 0: u = 1, also of small order
  memset(ss, 0xEE, sizeof(ss));
  a.calcSharedSecret(ss, zero.data());
  EXPECT_EQ(Bytes(ss, ss + 32), Bytes(32, 0));
}

TEST(KeyValidation, acceptsSoundKeysAndRejectsTheRest) {
  coretest::TestRNG rng(11);
  int accepted = 0;
  for (int i = 0; i < 20; i++) {
    LocalIdentity id = fromSeed(rng.bytes(32));
    // A key is also refused when its public key starts with 0x00 or 0xFF, the byte that serves as
    // its one-byte hash, so the expected answer depends on the seed.
    bool usable_hash = id.pub_key[0] != 0x00 && id.pub_key[0] != 0xFF;
    EXPECT_EQ(LocalIdentity::validatePrivateKey(id.prv_key), usable_hash);
    accepted += usable_hash;
  }
  EXPECT_GT(accepted, 15);

  uint8_t zero[64] = {0};
  EXPECT_FALSE(LocalIdentity::validatePrivateKey(zero));
  EXPECT_FALSE(LocalIdentity::validatePrivateKey(fromSeed(seedWithFirstPubByte(0x00)).prv_key));
  EXPECT_FALSE(LocalIdentity::validatePrivateKey(fromSeed(seedWithFirstPubByte(0xFF)).prv_key));

  // A scalar that is not clamped derives a different secret than its public key promises.
  LocalIdentity id = fromSeed(Bytes(32, 0x44));
  ASSERT_TRUE(LocalIdentity::validatePrivateKey(id.prv_key));
  // Clamping clears the three lowest bits of the scalar, so setting bit 0 breaks it while the
  // other bytes stay sound.
  id.prv_key[0] |= 0x01;
  EXPECT_FALSE(LocalIdentity::validatePrivateKey(id.prv_key));
}

TEST(IdentityStorage, bufferForms) {
  LocalIdentity id = fromSeed(Bytes(32, 0x77));
  uint8_t buf[100];
  memset(buf, 0xEE, sizeof(buf));
  // The capacity picks the form: below 64 nothing is written, from 64 the private key alone, and
  // from 96 the private key followed by the public one. 80 therefore still gives 64.
  EXPECT_EQ(id.writeTo(buf, 63), 0u);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(id.writeTo(buf, 80), 64u);
  EXPECT_EQ(memcmp(buf, id.prv_key, 64), 0);
  EXPECT_EQ(buf[64], 0xEE);
  EXPECT_EQ(id.writeTo(buf, 96), 96u);
  EXPECT_EQ(memcmp(buf + 64, id.pub_key, 32), 0);
  EXPECT_EQ(buf[96], 0xEE);

  LocalIdentity other = fromSeed(Bytes(32, 0x78)), before = other;
  // Reading wants an exact size. The neighbours on both sides of 96 are ignored and leave the
  // identity as it was.
  other.readFrom(buf, 95);
  EXPECT_EQ(memcmp(&other, &before, sizeof(other)), 0) << "95 bytes change nothing";
  other.readFrom(buf, 97);
  EXPECT_EQ(memcmp(&other, &before, sizeof(other)), 0);
  other.readFrom(buf, 96);
  EXPECT_TRUE(other.matches(id));
  EXPECT_EQ(memcmp(other.prv_key, id.prv_key, 64), 0);

  LocalIdentity derived;
  derived.readFrom(buf, 64);
  EXPECT_TRUE(derived.matches(id)) << "public key derived from the private key";
}

TEST(IdentityStorage, streamFormsReportShortReadsAndWrites) {
  LocalIdentity id = fromSeed(Bytes(32, 0x55));
  coretest::MemStream out;
  ASSERT_TRUE(id.writeTo(out));
  ASSERT_EQ(out.output.size(), 96u);
  // The stream form puts the public key first, the reverse of the buffer form, so the bytes of one
  // cannot be loaded as the other.
  EXPECT_EQ(memcmp(out.output.data(), id.pub_key, 32), 0);
  EXPECT_EQ(memcmp(out.output.data() + 32, id.prv_key, 64), 0);
  Bytes file(out.output.begin(), out.output.end());

  coretest::MemStream in(file);
  LocalIdentity back;
  EXPECT_TRUE(back.readFrom(in));
  // Comparing whole objects relies on the class holding plain key bytes without padding or
  // pointers.
  EXPECT_EQ(memcmp(&back, &id, sizeof(id)), 0);

  LocalIdentity blank;
  coretest::MemStream short_pub(Bytes(file.begin(), file.begin() + 20));
  EXPECT_FALSE(blank.readFrom(short_pub));
  EXPECT_EQ(short_pub.read_pos, 20u);
  EXPECT_EQ(Bytes(blank.prv_key, blank.prv_key + 64), Bytes(64, 0)) << "second read skipped";
  // 50 bytes are a full public key and 18 bytes of the private one. The read reports failure, but
  // the public key has already been replaced, so an identity must not be used after a failed read.
  coretest::MemStream short_prv(Bytes(file.begin(), file.begin() + 50));
  EXPECT_FALSE(blank.readFrom(short_prv));
  EXPECT_TRUE(blank.matches(id));

  coretest::MemStream small;
  // 50 bytes take the public key but not all of the private one; the 31 below is one byte short of
  // a public key.
  small.write_capacity = 50;
  EXPECT_FALSE(id.writeTo(small));
  small.output.clear();
  small.write_capacity = 31;
  EXPECT_FALSE(static_cast<const Identity&>(id).writeTo(small));

  coretest::MemStream pub_only(Bytes(id.pub_key, id.pub_key + 32));
  Identity peer;
  EXPECT_TRUE(peer.readFrom(pub_only));
  EXPECT_TRUE(peer.matches(id));
  coretest::MemStream empty;
  EXPECT_FALSE(peer.readFrom(empty));
}

TEST(IdentityStorage, printForms) {
  LocalIdentity id = fromSeed(Bytes(32, 0x66));
  coretest::MemStream pub_text;
  // The cast selects the base class form, which prints the public key's digits alone, without
  // label or line end.
  static_cast<const Identity&>(id).printTo(pub_text);
  EXPECT_EQ(pub_text.output, hex(id.pub_key, 32));

  coretest::MemStream both;
  id.printTo(both);
  EXPECT_EQ(both.output, "pub_key: " + hex(id.pub_key, 32) + "\r\nprv_key: " + hex(id.prv_key, 64) + "\r\n");
  // The expected text above comes from toHex as well and would change case along with the output,
  // so upper case is checked here on its own.
  for (char c : hex(id.prv_key, 64)) EXPECT_FALSE(c >= 'a' && c <= 'f');
}
