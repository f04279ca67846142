/*
 * Turns a packet's fields into the bytes of a radio frame and back, and hashes the packet for
 * duplicate detection. writeTo and readFrom mirror each other: header, transport codes low byte
 * first if the route is scoped, path length byte, path, payload. No payload length is sent, so the
 * reader takes whatever follows the path as payload.
 */
#include "Packet.h"

#include <cstring>

#include "Utils.h"

namespace mesh {

Packet::Packet() : header(0), payload_len(0), path_len(0) {}

// With 2-byte hashes, 0x60 (32 hashes, 64 bytes) just fits, while 0x61 (33 hashes, 66 bytes) is
// refused.
bool Packet::isValidPathLen(uint8_t path_len_byte) {
  return hashSizeOf(path_len_byte) != 4 && byteLenOf(path_len_byte) <= MAX_PATH_SIZE;
}

uint8_t Packet::writePath(uint8_t* dest, const uint8_t* src, uint8_t path_len_byte) {
  uint8_t n = byteLenOf(path_len_byte);
  if (n > MAX_PATH_SIZE) return 0;
  std::memcpy(dest, src, n);
  return n;
}

uint8_t Packet::copyPath(uint8_t* dest, const uint8_t* src, uint8_t path_len_byte) {
  writePath(dest, src, path_len_byte);
  return path_len_byte;
}

int Packet::getRawLength() const {
  return 2 + getPathByteLen() + payload_len + (hasTransportCodes() ? 4 : 0);
}

// Route bits and path stay out of the hash, so copies of a packet relayed over different paths
// still match. A trace adds path_len, so its hash changes whenever that value does.
void Packet::calculatePacketHash(uint8_t* dest) const {
  uint8_t prefix[3];
  size_t prefix_len = 0;
  prefix[prefix_len++] = getPayloadType();
  if (getPayloadType() == PKT_TRACE) {
    prefix[prefix_len++] = static_cast<uint8_t>(path_len & 0xFF);
    prefix[prefix_len++] = static_cast<uint8_t>(path_len >> 8);
  }
  size_t len = payload_len <= MAX_PACKET_PAYLOAD ? payload_len : MAX_PACKET_PAYLOAD;
  Utils::sha256(dest, PACKET_HASH_SIZE, prefix, prefix_len, payload, len);
}

uint8_t Packet::writeTo(uint8_t* dest) const {
  if (payload_len > MAX_PACKET_PAYLOAD) return 0;
  uint8_t i = 0;
  dest[i++] = header;
  if (hasTransportCodes()) {
    for (uint16_t code : transport_codes) {
      dest[i++] = static_cast<uint8_t>(code & 0xFF);
      dest[i++] = static_cast<uint8_t>(code >> 8);
    }
  }
  dest[i++] = static_cast<uint8_t>(path_len);
  i += writePath(dest + i, path, static_cast<uint8_t>(path_len));
  std::memcpy(dest + i, payload, payload_len);
  return static_cast<uint8_t>(i + payload_len);
}

// On false the packet may be half filled: header and codes are written before the later checks, so
// its contents must not be used.
bool Packet::readFrom(const uint8_t* src, uint8_t len) {
  size_t i = 0;
  if (len < 1) return false;
  header = src[i++];
  if (hasTransportCodes()) {
    if (len < i + 4) return false;
    transport_codes[0] = static_cast<uint16_t>(src[i] | (src[i + 1] << 8));
    transport_codes[1] = static_cast<uint16_t>(src[i + 2] | (src[i + 3] << 8));
    i += 4;
  } else {
    transport_codes[0] = transport_codes[1] = 0;
  }
  if (len < i + 1) return false;
  uint8_t path_byte = src[i++];
  if (!isValidPathLen(path_byte)) return false;
  size_t path_bytes = byteLenOf(path_byte);
  if (i + path_bytes >= len) return false; // at least one payload byte
  path_len = path_byte;
  std::memcpy(path, src + i, path_bytes);
  i += path_bytes;
  size_t rest = len - i;
  if (rest > MAX_PACKET_PAYLOAD) return false;
  payload_len = static_cast<uint16_t>(rest);
  std::memcpy(payload, src + i, rest);
  return true;
}

} // namespace mesh
