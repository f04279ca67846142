// Costs of the core's packet and crypto operations, each next to the raw library calls it wraps, so
// that the wrapping overhead reads as a ratio.

#include <benchmark/benchmark.h>

#include <Crypto.h>
#include <Identity.h>
#include <Packet.h>
#include <SimClocks.h>
#include <Utils.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

namespace {

// Times packet writing, parsing and hashing, sealing and opening a 150-byte message, signatures
// and key agreement, alongside direct memcpy, OpenSSL and libsodium equivalents. One fixture holds
// the keys, message, envelope, signature and serialized frame; fx() builds it on first use and the
// benchmarks share it, writing their results into locals. Construction order matters: the
// identities come first, then the shared secret, the envelope sealed with it and the packet filled
// from that envelope, with the frame written last. DoNotOptimize keeps the compiler from dropping
// results that nothing reads.
struct Fixture {
  mesh::LocalIdentity alice, bob;
  uint8_t msg[150], secret[32], sealed[200], sig[64];
  int sealed_len;
  mesh::Packet pkt;
  uint8_t frame[MAX_TRANS_UNIT];
  uint8_t frame_len;

  Fixture() {
    sim::SimRNG ra(1), rb(77);
    alice = mesh::LocalIdentity(&ra);
    bob = mesh::LocalIdentity(&rb);
    for (int i = 0; i < 150; i++) msg[i] = static_cast<uint8_t>(i);
    alice.calcSharedSecret(secret, bob);
    sealed_len = mesh::Utils::encryptThenMAC(secret, sealed, msg, 150);
    alice.sign(sig, msg, 150);
    pkt.header = (PKT_TEXT << PH_TYPE_SHIFT) | ROUTE_SCOPED_FLOOD;
    pkt.transport_codes[0] = 0x1234;
    pkt.transport_codes[1] = 0;
    // Four hashes of two bytes make an 8-byte path, which is why exactly 8 bytes are filled below;
    // the two must change together.
    pkt.setPathHashSizeAndCount(2, 4);
    memset(pkt.path, 0xAB, 8);
    pkt.payload_len = 150;
    // Sealing 150 bytes gives 162 (a 2-byte MAC and 160 of ciphertext), so this cuts the envelope
    // short. The packet benchmarks only copy, parse and hash these bytes and never open them.
    memcpy(pkt.payload, sealed, 150);
    frame_len = pkt.writeTo(frame);
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

// --- packets ---

void BM_PacketWrite(benchmark::State& st) {
  uint8_t out[MAX_TRANS_UNIT];
  for (auto _ : st) benchmark::DoNotOptimize(fx().pkt.writeTo(out));
}
BENCHMARK(BM_PacketWrite);

void BM_PacketRead(benchmark::State& st) {
  mesh::Packet p;
  for (auto _ : st) benchmark::DoNotOptimize(p.readFrom(fx().frame, fx().frame_len));
}
BENCHMARK(BM_PacketRead);

void BM_RawMemcpyFrame(benchmark::State& st) {
  uint8_t out[MAX_TRANS_UNIT];
  for (auto _ : st) {
    memcpy(out, fx().frame, fx().frame_len);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawMemcpyFrame);

void BM_PacketHash(benchmark::State& st) {
  uint8_t h[PACKET_HASH_SIZE];
  for (auto _ : st) {
    fx().pkt.calculatePacketHash(h);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_PacketHash);

// Feeds 1 type byte and the 150 payload bytes, 151 in all, through SHA-256 and keeps the whole
// 32-byte digest.
void BM_RawSha256TypeAndPayload(benchmark::State& st) {
  uint8_t h[32], type = PKT_TEXT;
  for (auto _ : st) {
    crypto_hash_sha256_state s;
    crypto_hash_sha256_init(&s);
    crypto_hash_sha256_update(&s, &type, 1);
    crypto_hash_sha256_update(&s, fx().pkt.payload, fx().pkt.payload_len);
    crypto_hash_sha256_final(&s, h);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_RawSha256TypeAndPayload);

// --- envelope, 150-byte message ---

void BM_Seal150(benchmark::State& st) {
  uint8_t out[200];
  for (auto _ : st) benchmark::DoNotOptimize(mesh::Utils::encryptThenMAC(fx().secret, out, fx().msg, 150));
}
BENCHMARK(BM_Seal150);

void BM_Open150(benchmark::State& st) {
  uint8_t out[200];
  for (auto _ : st)
    benchmark::DoNotOptimize(mesh::Utils::MACThenDecrypt(fx().secret, out, fx().sealed, fx().sealed_len));
}
BENCHMARK(BM_Open150);

// The same work done directly: one reused EVP context, all blocks in one update, libsodium HMAC.
struct RawAes {
  // Fetched once per object, so the algorithm lookup stays outside the timed loops.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  RawAes() {
    EVP_CipherInit_ex2(ctx, cipher, fx().secret, nullptr, 1, nullptr);
    // With padding off, whole blocks come straight out of the update and no final call is needed.
    // With it on, decryption would hold back the last block.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
  ~RawAes() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  // Needs len to be a multiple of 16, because a partial block would stay in the context unwritten.
  // The null cipher keeps the one bound in the constructor, while key and direction (1 encrypts, 0
  // decrypts) are set again on each call. AES-128 uses only the first 16 bytes of the 32-byte
  // secret.
  void run(int enc, uint8_t* out, const uint8_t* in, int len) {
    int n = 0;
    EVP_CipherInit_ex2(ctx, nullptr, fx().secret, nullptr, enc, nullptr);
    EVP_CipherUpdate(ctx, out, &n, in, len);
  }
};

void BM_RawSeal150(benchmark::State& st) {
  RawAes aes;
  uint8_t padded[160] = {0}, out[200], mac[32];
  for (auto _ : st) {
    // 150 bytes round up to ten 16-byte blocks; the copy leaves the last 10 bytes of the 160 at
    // zero.
    memcpy(padded, fx().msg, 150);
    aes.run(1, out + 2, padded, 160);
    crypto_auth_hmacsha256_state s;
    crypto_auth_hmacsha256_init(&s, fx().secret, 32);
    // The MAC covers the ciphertext, so encryption has to come first. Its first 2 bytes then go in
    // front, giving 2 + 160 = 162 bytes.
    crypto_auth_hmacsha256_update(&s, out + 2, 160);
    crypto_auth_hmacsha256_final(&s, mac);
    memcpy(out, mac, 2);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawSeal150);

void BM_RawOpen150(benchmark::State& st) {
  RawAes aes;
  uint8_t out[200], mac[32];
  for (auto _ : st) {
    crypto_auth_hmacsha256_state s;
    crypto_auth_hmacsha256_init(&s, fx().secret, 32);
    crypto_auth_hmacsha256_update(&s, fx().sealed + 2, 160);
    crypto_auth_hmacsha256_final(&s, mac);
    // A MAC mismatch skips the decryption, and the loop would then time the HMAC alone.
    if (memcmp(mac, fx().sealed, 2) == 0) aes.run(0, out, fx().sealed + 2, 160);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawOpen150);

// --- signatures ---

void BM_Sign(benchmark::State& st) {
  uint8_t sig[64];
  for (auto _ : st) {
    fx().alice.sign(sig, fx().msg, 150);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Sign);

void BM_RawSignDetached(benchmark::State& st) {
  uint8_t pk[32], sk[64], seed[32] = {1}, sig[64];
  // libsodium signs with its own 64-byte secret key form, so a separate key pair is derived from a
  // fixed seed, outside the timed loop.
  crypto_sign_seed_keypair(pk, sk, seed);
  for (auto _ : st) {
    crypto_sign_detached(sig, nullptr, fx().msg, 150, sk);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_RawSignDetached);

void BM_Verify(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(fx().alice.verify(fx().sig, fx().msg, 150));
}
BENCHMARK(BM_Verify);

void BM_RawVerifyDetached(benchmark::State& st) {
  for (auto _ : st)
    benchmark::DoNotOptimize(crypto_sign_verify_detached(fx().sig, fx().msg, 150, fx().alice.pub_key));
}
BENCHMARK(BM_RawVerifyDetached);

// --- shared secret ---

void BM_SharedSecret(benchmark::State& st) {
  uint8_t ss[32];
  for (auto _ : st) {
    fx().alice.calcSharedSecret(ss, fx().bob);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_SharedSecret);

void BM_RawScalarmult(benchmark::State& st) {
  uint8_t u[32], ss[32];
  // The conversion to a Curve25519 key happens once, before timing, so the loop measures the
  // scalar multiplication alone.
  if (crypto_sign_ed25519_pk_to_curve25519(u, fx().bob.pub_key) != 0) st.SkipWithError("not a key");
  for (auto _ : st) {
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519(ss, fx().alice.prv_key, u));
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_RawScalarmult);

// Converts the key on every pass as well, so its excess over BM_RawScalarmult is the cost of
// libsodium's conversion.
void BM_RawLibraryMapAndScalarmult(benchmark::State& st) {
  uint8_t u[32], ss[32];
  for (auto _ : st) {
    benchmark::DoNotOptimize(crypto_sign_ed25519_pk_to_curve25519(u, fx().bob.pub_key));
    benchmark::DoNotOptimize(crypto_scalarmult_curve25519(ss, fx().alice.prv_key, u));
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_RawLibraryMapAndScalarmult);

void BM_MontgomeryMapOnly(benchmark::State& st) {
  uint8_t u[32];
  for (auto _ : st) {
    mesh::crypto::edwardsToMontgomery(u, fx().bob.pub_key);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_MontgomeryMapOnly);

} // namespace
