#include "Crypto.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace mesh {
namespace crypto {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "crypto: %s\n", what);
  std::abort();
}

void initSodiumOnce() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("libsodium failed to initialise");
}

EVP_CIPHER* aesCipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  if (cipher == nullptr) fatal("AES-128-ECB unavailable");
  return cipher;
}

// The OpenSSL objects one thread works with, made once and reused: re-keying the cipher context with
// no cipher given keeps its provider state, and the big numbers are grown up front to hold any
// intermediate value of the field arithmetic, so that no later call allocates.
class Contexts {
 public:
  EVP_CIPHER_CTX* cipher_ctx = nullptr;
  BN_CTX* bn_ctx = nullptr;
  BIGNUM* p = nullptr; // 2^255 - 19
  BIGNUM* y = nullptr;
  BIGNUM* num = nullptr;
  BIGNUM* den = nullptr;
  BIGNUM* u = nullptr;

  Contexts() {
    initSodiumOnce();
    static const uint8_t zero_key[16] = {0};
    cipher_ctx = EVP_CIPHER_CTX_new();
    if (cipher_ctx == nullptr ||
        EVP_CipherInit_ex2(cipher_ctx, aesCipher(), zero_key, nullptr, 1, nullptr) != 1)
      fatal("cannot set up AES context");
    EVP_CIPHER_CTX_set_padding(cipher_ctx, 0);

    bn_ctx = BN_CTX_new();
    BIGNUM** own[] = {&p, &y, &num, &den, &u};
    for (BIGNUM** b : own) *b = BN_new();
    if (bn_ctx == nullptr || u == nullptr || p == nullptr || y == nullptr || num == nullptr || den == nullptr)
      fatal("cannot set up big numbers");
    // Grow every number the arithmetic may touch well beyond a 510-bit product.
    constexpr int kRoomBits = 1100;
    constexpr int kScratch = 32;
    BN_CTX_start(bn_ctx);
    for (int i = 0; i < kScratch; i++) {
      BIGNUM* t = BN_CTX_get(bn_ctx);
      if (t == nullptr || !BN_set_bit(t, kRoomBits)) fatal("cannot grow big numbers");
    }
    BN_CTX_end(bn_ctx);
    for (BIGNUM** b : own) {
      if (!BN_set_bit(*b, kRoomBits)) fatal("cannot grow big numbers");
      BN_zero(*b);
    }
    BN_set_word(p, 1);
    BN_lshift(p, p, 255);
    BN_sub_word(p, 19);
  }

  ~Contexts() {
    EVP_CIPHER_CTX_free(cipher_ctx);
    BN_free(p);
    BN_free(y);
    BN_free(num);
    BN_free(den);
    BN_free(u);
    BN_CTX_free(bn_ctx);
  }

  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
};

Contexts& contexts() {
  thread_local Contexts c;
  return c;
}

// One block through the context: out never aliases in.
bool aesBlock(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in) {
  int out_len = 0;
  return EVP_CipherUpdate(ctx, out, &out_len, in, 16) == 1 && out_len == 16;
}

size_t aes128Run(const uint8_t* key16, uint8_t* dest, const uint8_t* src, size_t len, int enc) {
  EVP_CIPHER_CTX* ctx = contexts().cipher_ctx;
  size_t whole = len / 16 * 16, tail = enc ? len - whole : 0;
  size_t total = whole + (tail > 0 ? 16 : 0);
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, key16, nullptr, enc, nullptr) == 1;
  // The cipher refuses partly overlapping buffers, so those go through a scratch block one by one
  // (safe while dest does not lie after src); disjoint or identical buffers go in one call.
  uint8_t scratch[16];
  if (ok && whole > 0) {
    uintptr_t d = reinterpret_cast<uintptr_t>(dest), s = reinterpret_cast<uintptr_t>(src);
    if (d == s || d + whole <= s || s + whole <= d) {
      int out_len = 0;
      ok = EVP_CipherUpdate(ctx, dest, &out_len, src, static_cast<int>(whole)) == 1 &&
           static_cast<size_t>(out_len) == whole;
    } else {
      for (size_t i = 0; ok && i < whole; i += 16) {
        ok = aesBlock(ctx, scratch, src + i);
        std::memcpy(dest + i, scratch, 16);
      }
    }
  }
  if (ok && tail > 0) {
    uint8_t last[16] = {0};
    std::memcpy(last, src + whole, tail);
    ok = aesBlock(ctx, scratch, last);
    std::memcpy(dest + whole, scratch, 16);
    OPENSSL_cleanse(last, sizeof(last));
  }
  OPENSSL_cleanse(scratch, sizeof(scratch));
  if (!ok) std::memset(dest, 0, total);
  return total;
}

// scalar (already reduced) times the base point; the zero scalar gives the neutral point.
void basePointTimes(uint8_t* out32, const uint8_t* reduced32) {
  if (crypto_scalarmult_ed25519_base_noclamp(out32, reduced32) != 0) {
    std::memset(out32, 0, 32);
    out32[0] = 0x01;
  }
}

// Reduces any 256-bit scalar modulo the group order.
void reduceScalar(uint8_t* out32, const uint8_t* in32) {
  uint8_t wide[64] = {0};
  std::memcpy(wide, in32, 32);
  crypto_core_ed25519_scalar_reduce(out32, wide);
  sodium_memzero(wide, sizeof(wide));
}

} // namespace

void prepare() {
  (void)contexts();
}

void wipe(void* p, size_t len) {
  sodium_memzero(p, len);
}

void sha256(uint8_t* out32, const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  initSodiumOnce();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a, a_len);
  if (b_len > 0) crypto_hash_sha256_update(&st, b, b_len);
  crypto_hash_sha256_final(&st, out32);
}

void sha512(uint8_t* out64, const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  initSodiumOnce();
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, a, a_len);
  if (b_len > 0) crypto_hash_sha512_update(&st, b, b_len);
  crypto_hash_sha512_final(&st, out64);
}

void hmacSha256(uint8_t* out32, const uint8_t* key, size_t key_len, const uint8_t* a, size_t a_len,
                const uint8_t* b, size_t b_len) {
  initSodiumOnce();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, key_len);
  crypto_auth_hmacsha256_update(&st, a, a_len);
  if (b_len > 0) crypto_auth_hmacsha256_update(&st, b, b_len);
  crypto_auth_hmacsha256_final(&st, out32);
  sodium_memzero(&st, sizeof(st));
}

size_t aes128Encrypt(const uint8_t* key16, uint8_t* dest, const uint8_t* src, size_t len) {
  return aes128Run(key16, dest, src, len, 1);
}

size_t aes128Decrypt(const uint8_t* key16, uint8_t* dest, const uint8_t* src, size_t len) {
  return aes128Run(key16, dest, src, len, 0);
}

void ed25519FromSeed(uint8_t* prv64, uint8_t* pub32, const uint8_t* seed32) {
  sha512(prv64, seed32, 32);
  prv64[0] &= 0xF8;
  prv64[31] &= 0x3F;
  prv64[31] |= 0x40;
  ed25519PublicFromScalar(pub32, prv64);
}

void ed25519PublicFromScalar(uint8_t* pub32, const uint8_t* scalar32) {
  initSodiumOnce();
  uint8_t a[32];
  reduceScalar(a, scalar32);
  basePointTimes(pub32, a);
  sodium_memzero(a, sizeof(a));
}

void ed25519Sign(uint8_t* sig64, const uint8_t* prv64, const uint8_t* pub32, const uint8_t* msg, size_t len) {
  initSodiumOnce();
  uint8_t h[64], r[32], big_r[32], k[32], a[32], ka[32];

  // r = H(prefix, msg) mod L; R = r B
  sha512(h, prv64 + 32, 32, msg, len);
  crypto_core_ed25519_scalar_reduce(r, h);
  basePointTimes(big_r, r);

  // k = H(R, A, msg) mod L
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, big_r, 32);
  crypto_hash_sha512_update(&st, pub32, 32);
  crypto_hash_sha512_update(&st, msg, len);
  crypto_hash_sha512_final(&st, h);
  crypto_core_ed25519_scalar_reduce(k, h);

  // S = k a + r mod L, on reduced values only (the addition drops a carry out of 256 bits)
  reduceScalar(a, prv64);
  crypto_core_ed25519_scalar_mul(ka, k, a);
  std::memcpy(sig64, big_r, 32);
  crypto_core_ed25519_scalar_add(sig64 + 32, ka, r);

  sodium_memzero(h, sizeof(h));
  sodium_memzero(r, sizeof(r));
  sodium_memzero(a, sizeof(a));
  sodium_memzero(ka, sizeof(ka));
}

bool ed25519Verify(const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len) {
  initSodiumOnce();
  return crypto_sign_ed25519_verify_detached(sig64, msg, len, pub32) == 0;
}

void edwardsToMontgomery(uint8_t* u32, const uint8_t* ed_pub32) {
  Contexts& c = contexts();
  uint8_t y_bytes[32];
  std::memcpy(y_bytes, ed_pub32, 32);
  y_bytes[31] &= 0x7F; // the sign of x
  bool ok = BN_lebin2bn(y_bytes, 32, c.y) != nullptr;
  if (ok && BN_cmp(c.y, c.p) >= 0) ok = BN_sub(c.y, c.y, c.p);
  ok = ok && BN_one(c.den) && BN_mod_sub(c.den, c.den, c.y, c.p, c.bn_ctx);
  if (ok && BN_is_zero(c.den)) {
    BN_zero(c.u); // y = 1, the neutral point
  } else {
    ok = ok && BN_mod_inverse(c.den, c.den, c.p, c.bn_ctx) != nullptr;
    ok = ok && BN_one(c.num) && BN_mod_add(c.num, c.num, c.y, c.p, c.bn_ctx);
    ok = ok && BN_mod_mul(c.u, c.num, c.den, c.p, c.bn_ctx);
  }
  if (!ok || BN_bn2lebinpad(c.u, u32, 32) != 32) std::memset(u32, 0, 32);
}

void x25519(uint8_t* out32, const uint8_t* scalar32, const uint8_t* u32) {
  initSodiumOnce();
  if (crypto_scalarmult_curve25519(out32, scalar32, u32) != 0) std::memset(out32, 0, 32);
}

} // namespace crypto
} // namespace mesh
