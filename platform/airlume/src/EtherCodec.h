#pragma once
// Datagrams of the simulated medium, version 1: a 10-byte header (magic "AETH", version, type, node
// id) and a body; integers little-endian. Encoders write into a buffer of at least MAX_DATAGRAM bytes
// and return the length. Decoders take a whole datagram, return false for anything too short or
// out of range, and never read past its length.

#include <cstddef>
#include <cstdint>

#include "AirFrame.h"

namespace airlume {

constexpr size_t ETHER_HEADER_SIZE = 10;
constexpr size_t MAX_DATAGRAM = 512;

enum EtherMsg : uint8_t {
  MSG_HELLO = 1,
  MSG_WELCOME = 2,
  MSG_BYE = 3,
  MSG_TX = 4,
  MSG_RX_START = 5,
  MSG_RX_END = 6,
  MSG_TAP_TX = 7,
  MSG_TAP_RX = 8,
  MSG_LINK = 9,
};

constexpr uint8_t ROLE_RADIO = 0;

struct EtherHeader {
  uint8_t type = 0;
  uint32_t node = 0;
};

size_t encodeHello(uint8_t* buf, uint32_t node, uint8_t role);
size_t encodeBye(uint8_t* buf, uint32_t node);
size_t encodeTx(uint8_t* buf, uint32_t node, const AirFrame& frame);
size_t encodeWelcome(uint8_t* buf, uint32_t node, uint64_t server_time_us);
size_t encodeRxStart(uint8_t* buf, uint32_t node, const RxStart& rx);
size_t encodeRxEnd(uint8_t* buf, uint32_t node, const RxEnd& rx);

bool decodeHeader(const uint8_t* msg, size_t len, EtherHeader& out);
bool decodeWelcome(const uint8_t* msg, size_t len, uint64_t& server_time_us);
bool decodeTx(const uint8_t* msg, size_t len, AirFrame& out);
bool decodeRxStart(const uint8_t* msg, size_t len, RxStart& out);
bool decodeRxEnd(const uint8_t* msg, size_t len, RxEnd& out);

} // namespace airlume
