// The sealed envelope: a 2-byte MAC over AES-128 blocks. Sizes, the exact layout, and that anything
// altered, cut or keyed wrongly opens to 0 without touching the output.

#include <gtest/gtest.h>

#include <Crypto.h>
#include <Packet.h>
#include <Utils.h>

#include <sodium.h>

#include <vector>

#include "TestSupport.h"

using mesh::Utils;
using Bytes = std::vector<uint8_t>;

namespace {

// Seals plaintexts of chosen lengths with fixed keys and opens them again, comparing lengths,
// bytes and the bytes just past each result. Buffers are first filled with 0xEE, so a stray write
// shows, as does any output from a refused envelope. The layout is rebuilt independently from
// single AES blocks and libsodium's HMAC. The last tests exercise the block cipher underneath
// without a MAC.
struct Keys {
  uint8_t secret[32], other[32];
  Keys() {
    for (int i = 0; i < 32; i++) {
      // The secret runs from 0x40 up to 0x5F and the other key from 0x90 down to 0x71, so the two
      // differ at every position.
      secret[i] = static_cast<uint8_t>(0x40 + i);
      other[i] = static_cast<uint8_t>(0x90 - i);
    }
  }
};

// Gives 1, 14, 27 and so on. As 13 is odd, the pattern repeats only after 256 bytes, so swapped or
// shifted blocks would show.
Bytes plain(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 13 + 1);
  return b;
}

} // namespace

TEST(Envelope, sizesAndRoundTrip) {
  Keys k;
  // The sealed length is the plain length rounded up to whole 16-byte blocks, plus 2 for the MAC:
  // 17 becomes 32 + 2 = 34, while 16 stays at one block and gives 18.
  struct Row {
    int plain_len, sealed_len;
  } rows[] = {{0, 2}, {1, 18}, {15, 18}, {16, 18}, {17, 34}, {32, 34}, {150, 162}, {MAX_PACKET_PAYLOAD, 194}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.plain_len);
    Bytes in = plain(static_cast<size_t>(r.plain_len));
    uint8_t sealed[256], opened[256];
    memset(sealed, 0xEE, sizeof(sealed));
    ASSERT_EQ(Utils::encryptThenMAC(k.secret, sealed, in.data(), r.plain_len), r.sealed_len);
    EXPECT_EQ(sealed[r.sealed_len], 0xEE) << "wrote past the envelope";

    memset(opened, 0xEE, sizeof(opened));
    int n = Utils::MACThenDecrypt(k.secret, opened, sealed, r.sealed_len);
    if (r.plain_len == 0) {
      EXPECT_EQ(n, 0); // a bare MAC opens to nothing
      continue;
    }
    // The envelope does not carry the plain length. 17 bytes open as 32, the last 15 of them zero,
    // so a caller must find the real end itself.
    ASSERT_EQ(n, r.sealed_len - 2);
    EXPECT_EQ(Bytes(opened, opened + r.plain_len), in);
    for (int i = r.plain_len; i < n; i++) EXPECT_EQ(opened[i], 0) << "padding byte " << i;
    EXPECT_EQ(opened[n], 0xEE);
  }
}

TEST(Envelope, layoutIsMacThenIndependentBlocks) {
  Keys k;
  // 40 bytes split into 16 + 16 + 8 and are padded to 48, which puts the sealed blocks at offsets
  // 2, 18 and 34.
  Bytes in(40, 0x5A); // two equal whole blocks and a partial one
  uint8_t sealed[64];
  ASSERT_EQ(Utils::encryptThenMAC(k.secret, sealed, in.data(), 40), 50);

  uint8_t block[16], padded_block[16] = {0};
  memcpy(padded_block, in.data(), 8);
  mesh::crypto::aes128Encrypt(k.secret, block, in.data(), 16);
  EXPECT_EQ(memcmp(sealed + 2, block, 16), 0);
  EXPECT_EQ(memcmp(sealed + 18, block, 16), 0) << "no chaining: equal blocks seal equally";
  mesh::crypto::aes128Encrypt(k.secret, block, padded_block, 16);
  EXPECT_EQ(memcmp(sealed + 34, block, 16), 0);

  // MAC: HMAC-SHA-256 keyed with all 32 secret bytes over the ciphertext, first two bytes.
  uint8_t mac[32];
  crypto_auth_hmacsha256(mac, sealed + 2, 48, k.secret);
  EXPECT_EQ(sealed[0], mac[0]);
  EXPECT_EQ(sealed[1], mac[1]);
}

TEST(Envelope, wrongKeyOrAnyFlippedBitIsRejectedUntouched) {
  Keys k;
  Bytes in = plain(17);
  uint8_t sealed[34];
  ASSERT_EQ(Utils::encryptThenMAC(k.secret, sealed, in.data(), 17), 34);
  uint8_t out[64];
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(Utils::MACThenDecrypt(k.other, out, sealed, 34), 0);
  // Bits 0 to 15 fall in the MAC and bits 16 to 271 in the ciphertext. A 2-byte MAC matches by
  // chance once in 65536, so the outcome is certain only because keys and text are fixed.
  for (int bit = 0; bit < 34 * 8; bit++) {
    uint8_t bad[34];
    memcpy(bad, sealed, sizeof(bad));
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(Utils::MACThenDecrypt(k.secret, out, bad, 34), 0) << "bit " << bit;
  }
  // The same output buffer served every attempt above, so one check at the end catches a write by
  // any of them.
  for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
}

TEST(Envelope, truncatedOrPartialBlockEnvelopesAreRejected) {
  Keys k;
  Bytes in = plain(32);
  uint8_t sealed[34];
  Utils::encryptThenMAC(k.secret, sealed, in.data(), 32);
  uint8_t out[64];
  memset(out, 0xEE, sizeof(out));
  // 18 is a well-formed length, but the MAC was made over two blocks and cannot fit one. 17, 19
  // and 33 leave a partial block, and 2 is a MAC with nothing behind it.
  for (int len : {-5, 0, 1, 2, 3, 17, 18, 19, 33})
    EXPECT_EQ(Utils::MACThenDecrypt(k.secret, out, sealed, len), 0) << "length " << len;
  for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
}

TEST(Envelope, opensInPlace) {
  Keys k;
  Bytes in = plain(100);
  uint8_t buf[128];
  int n = Utils::encryptThenMAC(k.secret, buf, in.data(), 100);
  // Block i is read at 2 + 16i and written at 16i. Going forward, block 0 fills bytes 0 to 15 and
  // the next one is still intact at 18.
  ASSERT_EQ(Utils::MACThenDecrypt(k.secret, buf, buf, n), 112);
  EXPECT_EQ(Bytes(buf, buf + 100), in);
}

TEST(BlockCipher, inPlaceMatchesSeparateBuffers) {
  Keys k;
  Bytes in = plain(40);
  uint8_t apart[48], same[48] = {0};
  ASSERT_EQ(Utils::encrypt(k.secret, apart, in.data(), 40), 48);
  // The buffer needs 48 bytes for 40 of text, since padding grows the result in place.
  memcpy(same, in.data(), 40);
  ASSERT_EQ(Utils::encrypt(k.secret, same, same, 40), 48);
  EXPECT_EQ(memcmp(apart, same, 48), 0);
  ASSERT_EQ(Utils::decrypt(k.secret, same, same, 48), 48);
  EXPECT_EQ(Bytes(same, same + 40), in);
}

TEST(BlockCipher, decryptUsesWholeBlocksOnly) {
  Keys k;
  uint8_t src[20] = {0}, dest[32];
  memset(dest, 0xEE, sizeof(dest));
  // 20 bytes hold one whole block; the 4 left over are ignored and dest stays untouched from byte
  // 16 on.
  EXPECT_EQ(Utils::decrypt(k.secret, dest, src, 20), 16);
  EXPECT_EQ(dest[16], 0xEE);
  EXPECT_EQ(Utils::decrypt(k.secret, dest, src, 0), 0);
  EXPECT_EQ(Utils::encrypt(k.secret, dest, src, 0), 0);
}
