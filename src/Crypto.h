#pragma once
// The primitives under the envelope and the identities, on libsodium and OpenSSL's libcrypto.
// Every function works on caller buffers and allocates nothing once the calling thread's contexts
// exist: prepare() makes them, and a node calls it at start-up (Mesh::begin). A call on a thread that
// was not prepared makes them itself, which allocates.

#include <cstddef>
#include <cstdint>

namespace mesh {
namespace crypto {

// Creates this thread's library contexts ahead of time, so that later calls never allocate.
void prepare();

// Clears secret material in a way the compiler keeps.
void wipe(void* p, size_t len);

void sha256(uint8_t* out32, const uint8_t* a, size_t a_len, const uint8_t* b = nullptr, size_t b_len = 0);
void sha512(uint8_t* out64, const uint8_t* a, size_t a_len, const uint8_t* b = nullptr, size_t b_len = 0);
void hmacSha256(uint8_t* out32, const uint8_t* key, size_t key_len, const uint8_t* a, size_t a_len,
                const uint8_t* b = nullptr, size_t b_len = 0);

// AES-128 on 16-byte blocks, each on its own (no chaining). Encryption takes len bytes, a final partial
// block zero-padded, and returns the bytes written (len rounded up to whole blocks); decryption takes
// the whole blocks of len and returns their size. dest may equal src, or lie before it.
size_t aes128Encrypt(const uint8_t* key16, uint8_t* dest, const uint8_t* src, size_t len);
size_t aes128Decrypt(const uint8_t* key16, uint8_t* dest, const uint8_t* src, size_t len);

// Expanded key (clamped SHA-512 of the seed) and its public key.
void ed25519FromSeed(uint8_t* prv64, uint8_t* pub32, const uint8_t* seed32);
// scalar times the base point, the scalar taken as it stands (any 256-bit value).
void ed25519PublicFromScalar(uint8_t* pub32, const uint8_t* scalar32);
void ed25519Sign(uint8_t* sig64, const uint8_t* prv64, const uint8_t* pub32, const uint8_t* msg, size_t len);
bool ed25519Verify(const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len);

// Montgomery u = (1 + y) / (1 - y) of any 32 bytes read as an Edwards y (top bit ignored); y = 1 gives 0.
void edwardsToMontgomery(uint8_t* u32, const uint8_t* ed_pub32);
// X25519 of RFC 7748; an all-zero result is returned as such.
void x25519(uint8_t* out32, const uint8_t* scalar32, const uint8_t* u32);

} // namespace crypto
} // namespace mesh
