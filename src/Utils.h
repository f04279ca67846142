#pragma once
// Helpers every layer uses: the encryption envelope, truncated SHA-256, HMAC, hex text, little-endian
// numbers and the in-place splitting of command text.

#include <cstddef>
#include <cstdint>

class Print;

#define CIPHER_KEY_SIZE 16   // AES-128 key: the first 16 bytes of a 32-byte secret
#define CIPHER_BLOCK_SIZE 16 // AES block
#define CIPHER_MAC_SIZE 2    // truncated HMAC-SHA-256 in front of sealed data
#define SHA256_SIZE 32
#define SHARED_SECRET_SIZE 32 // pairwise or channel secret keying an envelope

namespace mesh {

class Utils {
 public:
  // The first hash_len (at most 32) bytes of SHA-256 over msg, or over frag1 followed by frag2.
  static void sha256(uint8_t* hash, size_t hash_len, const uint8_t* msg, size_t msg_len);
  static void sha256(uint8_t* hash, size_t hash_len, const uint8_t* frag1, size_t frag1_len,
                     const uint8_t* frag2, size_t frag2_len);

  // The first mac_len (at most 32) bytes of HMAC-SHA-256 with a key of any length over frag1 followed
  // by frag2 (frag2 may be null when frag2_len is 0).
  static void hmacSha256(uint8_t* mac, size_t mac_len, const uint8_t* key, size_t key_len,
                         const uint8_t* frag1, size_t frag1_len, const uint8_t* frag2 = nullptr,
                         size_t frag2_len = 0);

  // AES-128 with shared_secret bytes 0-15, block by block; a trailing partial block is zero-padded.
  // Returns the bytes written: 16 times ceil(src_len / 16).
  static int encrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);
  // Decrypts the whole 16-byte blocks of src and returns the bytes written. A trailing partial block
  // is ignored (only sealed data of whole blocks exists).
  static int decrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);

  // Seals src into dest: 2-byte MAC then the ciphertext. Returns 2 + 16 times ceil(src_len / 16);
  // dest must hold that many bytes.
  static int encryptThenMAC(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);
  // Opens an envelope of src_len bytes. Returns the plaintext length (whole blocks, with their zero
  // padding), or 0 when the envelope is too short, is not made of whole blocks, or its MAC does not
  // match; then dest is not touched. dest must hold src_len - 2 bytes.
  static int MACThenDecrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);

  // 2 * len upper-case hex digits and a terminating zero.
  static void toHex(char* dest, const uint8_t* src, size_t len);
  // 2 * len upper-case hex digits, no line end.
  static void printHex(Print& p, const uint8_t* src, size_t len);
  // Decodes exactly 2 * dest_size characters (a non-hex character counts as 0); false, and dest
  // unchanged, for text of another length.
  static bool fromHex(uint8_t* dest, int dest_size, const char* src_hex);
  static bool isHexChar(char c);

  // Little-endian numbers, the byte order of every multi-byte field on the air and in the node's files.
  // The n (at most 8) bytes at src, least significant first.
  static uint64_t readLE(const uint8_t* src, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | src[i];
    return v;
  }
  static uint16_t readLE16(const uint8_t* src) { return static_cast<uint16_t>(readLE(src, 2)); }
  static uint32_t readLE32(const uint8_t* src) { return static_cast<uint32_t>(readLE(src, 4)); }
  // The low n bytes of v at dest, least significant first.
  static void writeLE(uint8_t* dest, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++) dest[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  static void writeLE16(uint8_t* dest, uint16_t v) { writeLE(dest, v, 2); }
  static void writeLE32(uint8_t* dest, uint32_t v) { writeLE(dest, v, 4); }

  // Splits text in place at each separator (overwritten by a zero) into at most max_num parts and
  // returns how many were found. Empty fields count; a separator at the very end starts no part.
  static int parseTextParts(char* text, const char* parts[], int max_num, char separator = ',');
};

} // namespace mesh
