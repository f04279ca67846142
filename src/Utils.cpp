/*
 * Wraps the crypto primitives in hashes of selectable length and a sealed envelope, and handles
 * hex and separated text. An envelope is a truncated HMAC followed by the AES-128 ciphertext it
 * covers, both made with the same shared secret. encryptThenMAC builds it and MACThenDecrypt opens
 * it, so their layouts must change together.
 */
#include "Utils.h"

#include <cstring>

#include <Print.h>

#include "Crypto.h"

namespace mesh {

namespace {

const char HEX_DIGITS[] = "0123456789ABCDEF";

// A character that is not a hex digit counts as 0, so fromHex checks length only; isHexChar tells
// the two cases apart.
uint8_t hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}

// Limits a copy to the digest size. When more bytes are requested, the rest of the caller's buffer
// stays unwritten.
size_t capped(size_t len, size_t max) {
  return len < max ? len : max;
}

} // namespace

void Utils::sha256(uint8_t* hash, size_t hash_len, const uint8_t* msg, size_t msg_len) {
  sha256(hash, hash_len, msg, msg_len, nullptr, 0);
}

void Utils::sha256(uint8_t* hash, size_t hash_len, const uint8_t* frag1, size_t frag1_len,
                   const uint8_t* frag2, size_t frag2_len) {
  uint8_t digest[SHA256_SIZE];
  crypto::sha256(digest, frag1, frag1_len, frag2, frag2_len);
  std::memcpy(hash, digest, capped(hash_len, SHA256_SIZE));
}

void Utils::hmacSha256(uint8_t* mac, size_t mac_len, const uint8_t* key, size_t key_len, const uint8_t* frag1,
                       size_t frag1_len, const uint8_t* frag2, size_t frag2_len) {
  uint8_t full[SHA256_SIZE];
  crypto::hmacSha256(full, key, key_len, frag1, frag1_len, frag2, frag2_len);
  std::memcpy(mac, full, capped(mac_len, SHA256_SIZE));
}

int Utils::encrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  // Must come before the cast, which would turn a negative length into a huge size_t.
  if (src_len <= 0) return 0;
  return static_cast<int>(crypto::aes128Encrypt(shared_secret, dest, src, static_cast<size_t>(src_len)));
}

int Utils::decrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  if (src_len <= 0) return 0;
  return static_cast<int>(crypto::aes128Decrypt(shared_secret, dest, src, static_cast<size_t>(src_len)));
}

// The ciphertext goes behind the space kept for the MAC, which is computed last because it covers
// the ciphertext. dest needs room for the MAC plus whole cipher blocks. Empty input yields a bare
// MAC, which MACThenDecrypt answers with 0.
int Utils::encryptThenMAC(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  int enc_len = encrypt(shared_secret, dest + CIPHER_MAC_SIZE, src, src_len);
  hmacSha256(dest, CIPHER_MAC_SIZE, shared_secret, SHARED_SECRET_SIZE, dest + CIPHER_MAC_SIZE,
             static_cast<size_t>(enc_len));
  return CIPHER_MAC_SIZE + enc_len;
}

// Returns the plaintext length, or 0 when the input is too short, not whole blocks or fails the
// MAC. dest is written only after the MAC has matched.
int Utils::MACThenDecrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  if (src_len <= CIPHER_MAC_SIZE) return 0;
  int enc_len = src_len - CIPHER_MAC_SIZE;
  // Only whole blocks are ever sealed; anything else is not an envelope.
  if (enc_len % CIPHER_BLOCK_SIZE != 0) return 0;
  uint8_t mac[CIPHER_MAC_SIZE];
  hmacSha256(mac, CIPHER_MAC_SIZE, shared_secret, SHARED_SECRET_SIZE, src + CIPHER_MAC_SIZE,
             static_cast<size_t>(enc_len));
  if (std::memcmp(mac, src, CIPHER_MAC_SIZE) != 0) return 0;
  return decrypt(shared_secret, dest, src + CIPHER_MAC_SIZE, enc_len);
}

// dest needs 2 * len + 1 bytes, the last for the terminator.
void Utils::toHex(char* dest, const uint8_t* src, size_t len) {
  for (size_t i = 0; i < len; i++) {
    *dest++ = HEX_DIGITS[src[i] >> 4];
    *dest++ = HEX_DIGITS[src[i] & 0x0F];
  }
  *dest = 0;
}

void Utils::printHex(Print& p, const uint8_t* src, size_t len) {
  for (size_t i = 0; i < len; i++) {
    p.write(static_cast<uint8_t>(HEX_DIGITS[src[i] >> 4]));
    p.write(static_cast<uint8_t>(HEX_DIGITS[src[i] & 0x0F]));
  }
}

bool Utils::fromHex(uint8_t* dest, int dest_size, const char* src_hex) {
  if (dest_size < 0 || src_hex == nullptr) return false;
  // Measure only as far as needed, so that a long or unterminated-looking text costs no more.
  size_t want = static_cast<size_t>(dest_size) * 2;
  // Looking one character past the wanted length exposes longer text: for 2 bytes it reads at most
  // 5 characters and accepts exactly 4. dest is untouched on a mismatch.
  if (strnlen(src_hex, want + 1) != want) return false;
  for (int i = 0; i < dest_size; i++) {
    dest[i] = static_cast<uint8_t>((hexValue(src_hex[2 * i]) << 4) | hexValue(src_hex[2 * i + 1]));
  }
  return true;
}

bool Utils::isHexChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Splits in place: separators in text become terminators and parts points into it, so text must be
// writable and outlive parts. "a,,b" gives "a", "" and "b", but "a," gives only "a". With max_num
// 2, "a,b,c" gives "a" and "b", and "c" is dropped.
int Utils::parseTextParts(char* text, const char* parts[], int max_num, char separator) {
  if (text == nullptr) return 0;
  int num = 0;
  char* sp = text;
  while (*sp != 0 && num < max_num) {
    parts[num++] = sp;
    while (*sp != 0 && *sp != separator) sp++;
    if (*sp != 0) *sp++ = 0; // a separator: end this part here
  }
  return num;
}

} // namespace mesh
