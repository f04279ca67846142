#pragma once
// Node identities: an Ed25519 public key, the node's own key pair, and a shared channel.

#include <cstddef>
#include <cstdint>

#include <Varnholt.h>

class Print;
class Stream;

#define PUB_KEY_SIZE 32
#define PRV_KEY_SIZE 64 // expanded key: clamped scalar, then the signing prefix
#define SEED_SIZE 32
#define SIGNATURE_SIZE 64
#define PATH_HASH_SIZE 1 // default node hash: the first byte of the public key

namespace mesh {

class Identity {
 public:
  uint8_t pub_key[PUB_KEY_SIZE];

  Identity();
  explicit Identity(const uint8_t* pub);
  // Exactly 64 hex digits.
  explicit Identity(const char* pub_hex);

  int copyHashTo(uint8_t* dest) const;
  // len is capped at the key size.
  int copyHashTo(uint8_t* dest, uint8_t len) const;
  bool isHashMatch(const uint8_t* hash) const;
  bool isHashMatch(const uint8_t* hash, uint8_t len) const;
  bool matches(const Identity& other) const { return matches(other.pub_key); }
  bool matches(const uint8_t* other_pub) const;

  // Ed25519 verification of a 64-byte signature.
  bool verify(const uint8_t* sig, const uint8_t* message, int msg_len) const;

  bool readFrom(Stream& s);     // 32 bytes; true when all arrived
  bool writeTo(Print& s) const; // 32 bytes; true when all were accepted
  void printTo(Print& s) const; // 64 upper-case hex digits, no line end
};

class LocalIdentity : public Identity {
 public:
  uint8_t prv_key[PRV_KEY_SIZE];

  LocalIdentity();
  // 128 hex digits of the private key, 64 of the public key.
  LocalIdentity(const char* prv_hex, const char* pub_hex);
  // A new key pair from a 32-byte seed drawn from rng.
  explicit LocalIdentity(RNG* rng);

  // Deterministic Ed25519 signature (64 bytes) with the expanded private key.
  void sign(uint8_t* sig, const uint8_t* message, int msg_len) const;

  // 32-byte secret shared with the owner of other_pub_key: X25519 of our scalar with their key in
  // Montgomery form. Both ends of a pair compute the same value.
  void calcSharedSecret(uint8_t* secret, const uint8_t* other_pub_key) const;
  void calcSharedSecret(uint8_t* secret, const Identity& other) const {
    calcSharedSecret(secret, other.pub_key);
  }

  // False for keys unfit for a node: a public key beginning 0x00 or 0xFF, or one that does not
  // agree on shared secrets with a reference key pair.
  static bool validatePrivateKey(const uint8_t* prv);

  // Stream form (the identity file): public key (32) then private key (64).
  bool readFrom(Stream& s);
  bool writeTo(Print& s) const;
  // Whether the public key is the one the private scalar gives: a damaged private half signs with a
  // key that no peer could verify.
  bool keysMatch() const;
  // Buffer form: private key, then public key if there is room. Returns 0, 64 or 96.
  size_t writeTo(uint8_t* dest, size_t max_len) const;
  // 96 bytes: private then public key; 64 bytes: private key, public key derived. Else no change.
  void readFrom(const uint8_t* src, size_t len);

  // "pub_key: <64 hex>" and "prv_key: <128 hex>", each on its own line.
  void printTo(Print& s) const;
};

// A shared channel: its one-byte hash and 32-byte secret.
class GroupChannel {
 public:
  uint8_t hash[PATH_HASH_SIZE];
  uint8_t secret[PUB_KEY_SIZE];
};

} // namespace mesh
