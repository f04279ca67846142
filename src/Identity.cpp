/*
 * Holds Ed25519 keys and does the work that needs them: signing, verifying, deriving shared
 * secrets, and moving keys to and from streams, buffers and hex. Public-key operations sit in the
 * base class, and the local variant adds the expanded private key. Both the normal secret
 * calculation and the private key check go through one helper, so a key is tested by the same
 * arithmetic it is later used with. The halves of a pair are stored separately, and loading both
 * does not prove that they belong together; keysMatch does that.
 */
#include "Identity.h"

#include <cstring>

#include <Stream.h>

#include "Crypto.h"
#include "Utils.h"

namespace mesh {

namespace {

// Reference key pair for validatePrivateKey: the expanded key of an arbitrary fixed seed and its
// public key. It only has to be a sound pair.
const uint8_t TEST_PRV_KEY[PRV_KEY_SIZE] = {
    0x00, 0x80, 0xca, 0x59, 0xde, 0xba, 0x2d, 0x02, 0x77, 0x7f, 0x25, 0x79, 0xff, 0xe8, 0x4e, 0x00,
    0xa3, 0xc6, 0x82, 0x90, 0xc1, 0xda, 0x95, 0x42, 0x7b, 0x35, 0xdf, 0xf6, 0xd5, 0x19, 0x8e, 0x4d,
    0x07, 0x0a, 0x9c, 0x6e, 0x0b, 0xbd, 0x20, 0x5f, 0x73, 0x2c, 0x18, 0xf0, 0x0d, 0x58, 0xc4, 0x0e,
    0x54, 0x3c, 0xfd, 0x52, 0x43, 0x9a, 0xba, 0xa2, 0xa7, 0x63, 0xe4, 0xd4, 0xe1, 0x6d, 0xb9, 0x21};
const uint8_t TEST_PUB_KEY[PUB_KEY_SIZE] = {0xd1, 0x48, 0xf5, 0xb1, 0xf8, 0xc8, 0x4a, 0x8e, 0x78, 0x60, 0x57,
                                            0xcd, 0x44, 0x70, 0x0b, 0x3a, 0x9d, 0x62, 0x84, 0x4e, 0x5e, 0x72,
                                            0x25, 0xfb, 0x9a, 0xcb, 0x09, 0xe4, 0x02, 0xeb, 0xf4, 0x5f};

// Clamping works on a copy, so the caller's key stays as it was, and the copy is wiped after use.
// It clears the low three bits and the top bit and sets bit 254, the form X25519 expects.
void sharedSecret(uint8_t* secret, const uint8_t* prv, const uint8_t* other_pub) {
  uint8_t scalar[32];
  std::memcpy(scalar, prv, 32);
  scalar[0] &= 0xF8;
  scalar[31] &= 0x3F;
  scalar[31] |= 0x40;
  uint8_t u[32];
  crypto::edwardsToMontgomery(u, other_pub);
  crypto::x25519(secret, scalar, u);
  crypto::wipe(scalar, sizeof(scalar));
}

bool readAll(Stream& s, uint8_t* dest, size_t len) {
  return s.readBytes(dest, len) == len;
}
bool writeAll(Print& s, const uint8_t* src, size_t len) {
  return s.write(src, len) == len;
}

} // namespace

Identity::Identity() {
  std::memset(pub_key, 0, sizeof(pub_key));
}

Identity::Identity(const uint8_t* pub) {
  std::memcpy(pub_key, pub, PUB_KEY_SIZE);
}

// Zeroing first gives the key a defined value whatever the decoder writes.
Identity::Identity(const char* pub_hex) {
  std::memset(pub_key, 0, sizeof(pub_key));
  Utils::fromHex(pub_key, PUB_KEY_SIZE, pub_hex);
}

int Identity::copyHashTo(uint8_t* dest) const {
  dest[0] = pub_key[0];
  return 1;
}

// The return value can be less than len: asking for 40 bytes copies and returns 32.
int Identity::copyHashTo(uint8_t* dest, uint8_t len) const {
  if (len > PUB_KEY_SIZE) len = PUB_KEY_SIZE;
  std::memcpy(dest, pub_key, len);
  return len;
}

bool Identity::isHashMatch(const uint8_t* hash) const {
  return hash[0] == pub_key[0];
}

// A length of 0 compares nothing and so matches every key.
bool Identity::isHashMatch(const uint8_t* hash, uint8_t len) const {
  if (len > PUB_KEY_SIZE) len = PUB_KEY_SIZE;
  return std::memcmp(hash, pub_key, len) == 0;
}

bool Identity::matches(const uint8_t* other_pub) const {
  return std::memcmp(pub_key, other_pub, PUB_KEY_SIZE) == 0;
}

// A negative length would become a huge size_t in the cast below.
bool Identity::verify(const uint8_t* sig, const uint8_t* message, int msg_len) const {
  if (msg_len < 0) return false;
  return crypto::ed25519Verify(sig, pub_key, message, static_cast<size_t>(msg_len));
}

bool Identity::readFrom(Stream& s) {
  return readAll(s, pub_key, PUB_KEY_SIZE);
}

bool Identity::writeTo(Print& s) const {
  return writeAll(s, pub_key, PUB_KEY_SIZE);
}

void Identity::printTo(Print& s) const {
  Utils::printHex(s, pub_key, PUB_KEY_SIZE);
}

LocalIdentity::LocalIdentity() {
  std::memset(prv_key, 0, sizeof(prv_key));
}

LocalIdentity::LocalIdentity(const char* prv_hex, const char* pub_hex) : Identity(pub_hex) {
  std::memset(prv_key, 0, sizeof(prv_key));
  Utils::fromHex(prv_key, PRV_KEY_SIZE, prv_hex);
}

// The seed is wiped because it alone is enough to recreate the whole key pair.
LocalIdentity::LocalIdentity(RNG* rng) {
  uint8_t seed[SEED_SIZE];
  rng->random(seed, SEED_SIZE);
  crypto::ed25519FromSeed(prv_key, pub_key, seed);
  crypto::wipe(seed, sizeof(seed));
}

// A negative length signs the empty message, whereas verify refuses it.
void LocalIdentity::sign(uint8_t* sig, const uint8_t* message, int msg_len) const {
  size_t len = msg_len > 0 ? static_cast<size_t>(msg_len) : 0;
  crypto::ed25519Sign(sig, prv_key, pub_key, message, len);
}

void LocalIdentity::calcSharedSecret(uint8_t* secret, const uint8_t* other_pub_key) const {
  sharedSecret(secret, prv_key, other_pub_key);
}

bool LocalIdentity::validatePrivateKey(const uint8_t* prv) {
  uint8_t pub[PUB_KEY_SIZE];
  crypto::ed25519PublicFromScalar(pub, prv);
  if (pub[0] == 0x00 || pub[0] == 0xFF) return false;

  // Each side combines its own private key with the other's public key; a sound key gives the same
  // secret both ways.
  uint8_t ss1[SHARED_SECRET_SIZE], ss2[SHARED_SECRET_SIZE];
  sharedSecret(ss1, prv, TEST_PUB_KEY);
  sharedSecret(ss2, TEST_PRV_KEY, pub);
  bool ok = std::memcmp(ss1, ss2, sizeof(ss1)) == 0;
  // Two all-zero secrets would also compare equal, so at least one bit must be set.
  uint8_t any = 0;
  for (uint8_t b : ss1) any |= b;
  crypto::wipe(ss1, sizeof(ss1));
  crypto::wipe(ss2, sizeof(ss2));
  return ok && any != 0;
}

// A short read returns false but may already have overwritten the public key or part of either
// half.
bool LocalIdentity::readFrom(Stream& s) {
  return readAll(s, pub_key, PUB_KEY_SIZE) && readAll(s, prv_key, PRV_KEY_SIZE);
}

bool LocalIdentity::keysMatch() const {
  uint8_t derived[PUB_KEY_SIZE];
  crypto::ed25519PublicFromScalar(derived, prv_key);
  return std::memcmp(derived, pub_key, PUB_KEY_SIZE) == 0;
}

bool LocalIdentity::writeTo(Print& s) const {
  return writeAll(s, pub_key, PUB_KEY_SIZE) && writeAll(s, prv_key, PRV_KEY_SIZE);
}

// Room for 63 bytes gives 0, 64 to 95 gives the private key alone, and 96 gives both.
size_t LocalIdentity::writeTo(uint8_t* dest, size_t max_len) const {
  if (max_len < PRV_KEY_SIZE) return 0;
  std::memcpy(dest, prv_key, PRV_KEY_SIZE);
  if (max_len < PRV_KEY_SIZE + PUB_KEY_SIZE) return PRV_KEY_SIZE;
  std::memcpy(dest + PRV_KEY_SIZE, pub_key, PUB_KEY_SIZE);
  return PRV_KEY_SIZE + PUB_KEY_SIZE;
}

// The private key comes first here, the reverse of the stream form, so the two layouts cannot be
// exchanged.
void LocalIdentity::readFrom(const uint8_t* src, size_t len) {
  if (len == PRV_KEY_SIZE + PUB_KEY_SIZE) {
    std::memcpy(prv_key, src, PRV_KEY_SIZE);
    std::memcpy(pub_key, src + PRV_KEY_SIZE, PUB_KEY_SIZE);
  } else if (len == PRV_KEY_SIZE) {
    std::memcpy(prv_key, src, PRV_KEY_SIZE);
    crypto::ed25519PublicFromScalar(pub_key, prv_key);
  }
}

// The private key is printed in full, which makes the output as secret as the key.
void LocalIdentity::printTo(Print& s) const {
  s.print("pub_key: ");
  Utils::printHex(s, pub_key, PUB_KEY_SIZE);
  s.println();
  s.print("prv_key: ");
  Utils::printHex(s, prv_key, PRV_KEY_SIZE);
  s.println();
}

} // namespace mesh
