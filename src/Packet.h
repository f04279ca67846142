#pragma once
// One radio frame in memory, its header fields and its byte layout on the air.

#include <cstddef>
#include <cstdint>

// Capacities of a frame.
#define MAX_PATH_SIZE 64       // path bytes: node hashes (or per-hop SNR bytes of a trace)
#define MAX_PACKET_PAYLOAD 184 // payload bytes
#define MAX_TRANS_UNIT 255     // largest frame the radio carries
#define MAX_PACKET_FRAME 254   // 1 header + 4 transport codes + 1 path length + 64 path + 184 payload
#define PACKET_HASH_SIZE 8     // bytes of the duplicate-detection hash (calculatePacketHash)
#define MAX_HASH_SIZE 8        // largest node or packet hash stored anywhere

// Header byte: bits 0-1 route type, bits 2-5 payload type, bits 6-7 payload version.
#define PH_ROUTE_MASK 0x03
#define PH_TYPE_SHIFT 2
#define PH_TYPE_MASK 0x0F
#define PH_VER_SHIFT 6
#define PH_VER_MASK 0x03

// Route types. The scoped ones carry two transport codes after the header.
#define ROUTE_SCOPED_FLOOD 0x00
#define ROUTE_FLOOD 0x01
#define ROUTE_DIRECT 0x02
#define ROUTE_SCOPED_DIRECT 0x03

// Payload types.
#define PKT_REQUEST 0x00      // peer request: dest hash, src hash, sealed data
#define PKT_RESPONSE 0x01     // peer response, same layout
#define PKT_TEXT 0x02         // peer text message, same layout
#define PKT_ACK 0x03          // 4-byte acknowledgement code
#define PKT_ADVERT 0x04       // signed advertisement of an identity
#define PKT_GROUP_TEXT 0x05   // channel hash, data sealed with the channel secret
#define PKT_GROUP_DATA 0x06   // same layout, binary data
#define PKT_ANON_REQUEST 0x07 // dest hash, sender public key, sealed data
#define PKT_PATH 0x08         // returned path with an optional extra
#define PKT_TRACE 0x09        // trace route collecting per-hop SNR
#define PKT_MULTIPART 0x0A    // one part of a sequence
#define PKT_CONTROL 0x0B      // unencrypted control data
#define PKT_RAW 0x0F          // raw application bytes

// Payload version field of the first (and only) version: everything built here carries it.
#define PAYLOAD_VER_1 0x00

// Path length byte: bits 0-5 hash count, bits 6-7 hash size minus one (3 is not allowed).
#define PATH_COUNT_MASK 0x3F
#define PATH_SIZE_SHIFT 6

// Header value that marks a consumed packet so that it is not forwarded.
#define DO_NOT_RETRANSMIT_HEADER 0xFF

namespace mesh {

class Packet {
 public:
  // header, path_len and payload_len are cleared; codes, buffers and _snr are left as they are.
  Packet();

  uint8_t header;
  uint16_t payload_len;
  uint16_t path_len; // the path length byte; only its low 8 bits are used
  uint16_t transport_codes[2];
  uint8_t path[MAX_PATH_SIZE];
  uint8_t payload[MAX_PACKET_PAYLOAD];
  int8_t _snr; // received SNR in quarter dB

  uint8_t getRouteType() const { return header & PH_ROUTE_MASK; }
  bool isRouteFlood() const { return getRouteType() == ROUTE_FLOOD || getRouteType() == ROUTE_SCOPED_FLOOD; }
  bool isRouteDirect() const {
    return getRouteType() == ROUTE_DIRECT || getRouteType() == ROUTE_SCOPED_DIRECT;
  }
  bool hasTransportCodes() const {
    return getRouteType() == ROUTE_SCOPED_FLOOD || getRouteType() == ROUTE_SCOPED_DIRECT;
  }
  uint8_t getPayloadType() const { return (header >> PH_TYPE_SHIFT) & PH_TYPE_MASK; }
  uint8_t getPayloadVer() const { return (header >> PH_VER_SHIFT) & PH_VER_MASK; }

  uint8_t getPathHashSize() const { return hashSizeOf(static_cast<uint8_t>(path_len)); }
  uint8_t getPathHashCount() const { return path_len & PATH_COUNT_MASK; }
  uint8_t getPathByteLen() const { return byteLenOf(static_cast<uint8_t>(path_len)); }
  void setPathHashCount(uint8_t n) { path_len = (path_len & ~PATH_COUNT_MASK) | (n & PATH_COUNT_MASK); }
  void setPathHashSizeAndCount(uint8_t size, uint8_t count) {
    path_len = static_cast<uint16_t>(((size - 1) << PATH_SIZE_SHIFT) | (count & PATH_COUNT_MASK));
  }

  // True when the size code is not 3 and count times size fits the path buffer.
  static bool isValidPathLen(uint8_t path_len_byte);
  // Copies count times size bytes and returns that number; copies nothing and returns 0 when they exceed 64.
  static uint8_t writePath(uint8_t* dest, const uint8_t* src, uint8_t path_len_byte);
  // writePath, then returns the path length byte itself.
  static uint8_t copyPath(uint8_t* dest, const uint8_t* src, uint8_t path_len_byte);

  // Length of the frame on the air.
  int getRawLength() const;
  // 8-byte duplicate-detection hash: payload type, path_len for traces, payload.
  void calculatePacketHash(uint8_t* dest) const;
  // Writes the frame (at most MAX_PACKET_FRAME bytes) and returns its length; 0 for a record whose
  // payload_len exceeds the payload buffer.
  uint8_t writeTo(uint8_t* dest) const;
  // Parses a stored or relayed frame of len bytes; needs at least one payload byte. Any payload version.
  bool readFrom(const uint8_t* src, uint8_t len);

  void markDoNotRetransmit() { header = DO_NOT_RETRANSMIT_HEADER; }
  bool isMarkedDoNotRetransmit() const { return header == DO_NOT_RETRANSMIT_HEADER; }
  float getSNR() const { return static_cast<float>(_snr) / 4.0f; }

  static uint8_t hashSizeOf(uint8_t path_len_byte) { return (path_len_byte >> PATH_SIZE_SHIFT) + 1; }
  static uint8_t byteLenOf(uint8_t path_len_byte) {
    return static_cast<uint8_t>((path_len_byte & PATH_COUNT_MASK) * hashSizeOf(path_len_byte));
  }
};

} // namespace mesh
