#pragma once
// Datagrams of the simulated ether, protocol version 1: one UDP datagram is one message, integers are
// little-endian, every message starts with a 10-byte header (magic "AETH", version, type, node id).
//
// Header-only and free of dependencies so that any station (the emulated chip, a test client, a
// monitor) can use or copy it. Encoders write into a caller's buffer of at least MAX_MESSAGE_SIZE
// bytes and return the message length. Decoders take a whole datagram, check its exact length and
// ranges, and return false for anything malformed; they never read past the given length.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ether {

constexpr uint8_t PROTOCOL_VERSION = 1;
constexpr uint8_t MAGIC[4] = {'A', 'E', 'T', 'H'};

enum MsgType : uint8_t {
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

enum StationRole : uint8_t { ROLE_RADIO = 0, ROLE_MONITOR = 1 };

// Outcome of a frame at one receiver. RX_END carries only the first two. A TX the server refuses
// (its airtime field is not the frame's own) reaches nobody; monitors get one TAP_RX with the
// sender as receiver and OUTCOME_REFUSED.
enum Outcome : uint8_t {
  OUTCOME_INTACT = 0,
  OUTCOME_CORRUPTED = 1,
  OUTCOME_MISSED_TRANSMITTING = 2,
  OUTCOME_REFUSED = 3,
};

// Frame flags.
constexpr uint8_t FRAME_CRC_ON = 0x01;
constexpr uint8_t FRAME_IMPLICIT_HEADER = 0x02;
constexpr uint8_t FRAME_INVERTED_IQ = 0x04;

// LINK flags.
constexpr uint8_t LINK_BOTH_DIRECTIONS = 0x01;
constexpr uint8_t LINK_REMOVE = 0x02;

constexpr size_t HEADER_SIZE = 10;
constexpr size_t MAX_PAYLOAD = 255;
constexpr size_t RADIO_PARAMS_SIZE = 15;                       // frequency .. flags
constexpr size_t FRAME_FIXED_SIZE = RADIO_PARAMS_SIZE + 4 + 1; // + airtime + payload length
constexpr size_t HELLO_SIZE = HEADER_SIZE + 1;
constexpr size_t WELCOME_SIZE = HEADER_SIZE + 8;
constexpr size_t BYE_SIZE = HEADER_SIZE;
constexpr size_t RX_START_SIZE = HEADER_SIZE + 4 + 4 + RADIO_PARAMS_SIZE + 4 + 2 + 2 + 1;
constexpr size_t RX_END_FIXED_SIZE = HEADER_SIZE + 4 + 1 + 2 + 2 + 1;
constexpr size_t TAP_TX_FIXED_SIZE = HEADER_SIZE + 8 + 4 + FRAME_FIXED_SIZE;
constexpr size_t TAP_RX_SIZE = HEADER_SIZE + 8 + 4 + 4 + 1 + 2 + 2;
constexpr size_t LINK_SIZE = HEADER_SIZE + 4 + 4 + 1 + 2 + 2 + 2;
// The longest message is TAP_TX with a full payload.
constexpr size_t MAX_MESSAGE_SIZE = TAP_TX_FIXED_SIZE + MAX_PAYLOAD;

struct Header {
  uint8_t type = 0;
  uint32_t node_id = 0;
};

// Modulation and packet settings of a frame, as carried in TX, RX_START and TAP_TX.
struct RadioParams {
  uint32_t frequency_hz = 0;
  uint32_t bandwidth_hz = 0;
  uint8_t spreading_factor = 0; // 5..12
  uint8_t coding_rate = 0;      // denominator 5..8
  uint8_t sync_word = 0;
  int8_t power_dbm = 0;
  uint16_t preamble_symbols = 0;
  uint8_t flags = 0; // FRAME_*
};

struct Frame {
  RadioParams params;
  uint32_t airtime_us = 0;
  uint8_t payload_len = 0;
  uint8_t payload[MAX_PAYLOAD] = {};
};

struct RxStart {
  uint32_t frame_id = 0;
  uint32_t sender_id = 0;
  RadioParams params;
  uint32_t airtime_us = 0;
  int16_t rssi_x10 = 0; // dBm x 10
  int16_t snr_x10 = 0;  // dB x 10
  uint8_t payload_len = 0;
};

struct RxEnd {
  uint32_t frame_id = 0;
  uint8_t outcome = 0; // OUTCOME_INTACT or OUTCOME_CORRUPTED
  int16_t rssi_x10 = 0;
  int16_t snr_x10 = 0;
  uint8_t payload_len = 0;
  uint8_t payload[MAX_PAYLOAD] = {};
};

struct TapTx {
  uint64_t time_us = 0;
  uint32_t frame_id = 0;
  Frame frame;
};

struct TapRx {
  uint64_t time_us = 0;
  uint32_t frame_id = 0;
  uint32_t receiver_id = 0;
  uint8_t outcome = 0;
  int16_t rssi_x10 = 0;
  int16_t snr_x10 = 0;
};

struct LinkChange {
  uint32_t a = 0;
  uint32_t b = 0;
  uint8_t flags = 0; // LINK_*
  int16_t rssi_x10 = 0;
  int16_t snr_x10 = 0;
  uint16_t loss_permille = 0; // 0..1000
};

namespace wire {

inline void put8(uint8_t*& p, uint8_t v) {
  *p++ = v;
}
inline void put16(uint8_t*& p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p += 2;
}
inline void put32(uint8_t*& p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
  p += 4;
}
inline void put64(uint8_t*& p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
  p += 8;
}
inline uint8_t get8(const uint8_t*& p) {
  return *p++;
}
inline uint16_t get16(const uint8_t*& p) {
  uint16_t v = uint16_t(p[0] | (p[1] << 8));
  p += 2;
  return v;
}
inline uint32_t get32(const uint8_t*& p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= uint32_t(p[i]) << (8 * i);
  p += 4;
  return v;
}
inline uint64_t get64(const uint8_t*& p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
  p += 8;
  return v;
}

inline uint8_t* putHeader(uint8_t* out, uint8_t type, uint32_t node_id) {
  std::memcpy(out, MAGIC, 4);
  uint8_t* p = out + 4;
  put8(p, PROTOCOL_VERSION);
  put8(p, type);
  put32(p, node_id);
  return p;
}

inline void putParams(uint8_t*& p, const RadioParams& r) {
  put32(p, r.frequency_hz);
  put32(p, r.bandwidth_hz);
  put8(p, r.spreading_factor);
  put8(p, r.coding_rate);
  put8(p, r.sync_word);
  put8(p, uint8_t(r.power_dbm));
  put16(p, r.preamble_symbols);
  put8(p, r.flags);
}

inline void getParams(const uint8_t*& p, RadioParams& r) {
  r.frequency_hz = get32(p);
  r.bandwidth_hz = get32(p);
  r.spreading_factor = get8(p);
  r.coding_rate = get8(p);
  r.sync_word = get8(p);
  r.power_dbm = int8_t(get8(p));
  r.preamble_symbols = get16(p);
  r.flags = get8(p);
}

inline bool paramsValid(const RadioParams& r) {
  return r.spreading_factor >= 5 && r.spreading_factor <= 12 && r.coding_rate >= 5 && r.coding_rate <= 8 &&
         r.bandwidth_hz > 0;
}

inline void putFrame(uint8_t*& p, const Frame& f) {
  putParams(p, f.params);
  put32(p, f.airtime_us);
  put8(p, f.payload_len);
  std::memcpy(p, f.payload, f.payload_len);
  p += f.payload_len;
}

// Reads a frame body that must fill exactly `len` bytes.
inline bool getFrame(const uint8_t* p, size_t len, Frame& f) {
  if (len < FRAME_FIXED_SIZE) return false;
  getParams(p, f.params);
  f.airtime_us = get32(p);
  f.payload_len = get8(p);
  if (len != FRAME_FIXED_SIZE + f.payload_len || !paramsValid(f.params)) return false;
  std::memcpy(f.payload, p, f.payload_len);
  return true;
}

} // namespace wire

// Reads the header; false for a short datagram, another magic or version, or an unknown type.
inline bool decodeHeader(const uint8_t* data, size_t len, Header& h) {
  if (len < HEADER_SIZE || std::memcmp(data, MAGIC, 4) != 0 || data[4] != PROTOCOL_VERSION) return false;
  if (data[5] < MSG_HELLO || data[5] > MSG_LINK) return false;
  const uint8_t* p = data + 6;
  h.type = data[5];
  h.node_id = wire::get32(p);
  return true;
}

inline size_t encodeHello(uint8_t* out, uint32_t node_id, uint8_t role) {
  uint8_t* p = wire::putHeader(out, MSG_HELLO, node_id);
  wire::put8(p, role);
  return size_t(p - out);
}

inline bool decodeHello(const uint8_t* data, size_t len, uint8_t& role) {
  if (len != HELLO_SIZE || data[HEADER_SIZE] > ROLE_MONITOR) return false;
  role = data[HEADER_SIZE];
  return true;
}

inline size_t encodeWelcome(uint8_t* out, uint32_t node_id, uint64_t server_time_us) {
  uint8_t* p = wire::putHeader(out, MSG_WELCOME, node_id);
  wire::put64(p, server_time_us);
  return size_t(p - out);
}

inline bool decodeWelcome(const uint8_t* data, size_t len, uint64_t& server_time_us) {
  if (len != WELCOME_SIZE) return false;
  const uint8_t* p = data + HEADER_SIZE;
  server_time_us = wire::get64(p);
  return true;
}

inline size_t encodeBye(uint8_t* out, uint32_t node_id) {
  return size_t(wire::putHeader(out, MSG_BYE, node_id) - out);
}

inline size_t encodeTx(uint8_t* out, uint32_t node_id, const Frame& f) {
  uint8_t* p = wire::putHeader(out, MSG_TX, node_id);
  wire::putFrame(p, f);
  return size_t(p - out);
}

inline bool decodeTx(const uint8_t* data, size_t len, Frame& f) {
  return len >= HEADER_SIZE && wire::getFrame(data + HEADER_SIZE, len - HEADER_SIZE, f);
}

inline size_t encodeRxStart(uint8_t* out, uint32_t node_id, const RxStart& m) {
  uint8_t* p = wire::putHeader(out, MSG_RX_START, node_id);
  wire::put32(p, m.frame_id);
  wire::put32(p, m.sender_id);
  wire::putParams(p, m.params);
  wire::put32(p, m.airtime_us);
  wire::put16(p, uint16_t(m.rssi_x10));
  wire::put16(p, uint16_t(m.snr_x10));
  wire::put8(p, m.payload_len);
  return size_t(p - out);
}

inline bool decodeRxStart(const uint8_t* data, size_t len, RxStart& m) {
  if (len != RX_START_SIZE) return false;
  const uint8_t* p = data + HEADER_SIZE;
  m.frame_id = wire::get32(p);
  m.sender_id = wire::get32(p);
  wire::getParams(p, m.params);
  m.airtime_us = wire::get32(p);
  m.rssi_x10 = int16_t(wire::get16(p));
  m.snr_x10 = int16_t(wire::get16(p));
  m.payload_len = wire::get8(p);
  return true;
}

inline size_t encodeRxEnd(uint8_t* out, uint32_t node_id, const RxEnd& m) {
  uint8_t* p = wire::putHeader(out, MSG_RX_END, node_id);
  wire::put32(p, m.frame_id);
  wire::put8(p, m.outcome);
  wire::put16(p, uint16_t(m.rssi_x10));
  wire::put16(p, uint16_t(m.snr_x10));
  wire::put8(p, m.payload_len);
  std::memcpy(p, m.payload, m.payload_len);
  p += m.payload_len;
  return size_t(p - out);
}

inline bool decodeRxEnd(const uint8_t* data, size_t len, RxEnd& m) {
  if (len < RX_END_FIXED_SIZE) return false;
  const uint8_t* p = data + HEADER_SIZE;
  m.frame_id = wire::get32(p);
  m.outcome = wire::get8(p);
  m.rssi_x10 = int16_t(wire::get16(p));
  m.snr_x10 = int16_t(wire::get16(p));
  m.payload_len = wire::get8(p);
  if (len != RX_END_FIXED_SIZE + m.payload_len || m.outcome > OUTCOME_CORRUPTED) return false;
  std::memcpy(m.payload, p, m.payload_len);
  return true;
}

// The header of TAP_TX carries the sender's node id.
inline size_t encodeTapTx(uint8_t* out, uint32_t sender_id, const TapTx& m) {
  uint8_t* p = wire::putHeader(out, MSG_TAP_TX, sender_id);
  wire::put64(p, m.time_us);
  wire::put32(p, m.frame_id);
  wire::putFrame(p, m.frame);
  return size_t(p - out);
}

inline bool decodeTapTx(const uint8_t* data, size_t len, TapTx& m) {
  if (len < TAP_TX_FIXED_SIZE) return false;
  const uint8_t* p = data + HEADER_SIZE;
  m.time_us = wire::get64(p);
  m.frame_id = wire::get32(p);
  return wire::getFrame(p, len - (TAP_TX_FIXED_SIZE - FRAME_FIXED_SIZE), m.frame);
}

inline size_t encodeTapRx(uint8_t* out, uint32_t monitor_id, const TapRx& m) {
  uint8_t* p = wire::putHeader(out, MSG_TAP_RX, monitor_id);
  wire::put64(p, m.time_us);
  wire::put32(p, m.frame_id);
  wire::put32(p, m.receiver_id);
  wire::put8(p, m.outcome);
  wire::put16(p, uint16_t(m.rssi_x10));
  wire::put16(p, uint16_t(m.snr_x10));
  return size_t(p - out);
}

inline bool decodeTapRx(const uint8_t* data, size_t len, TapRx& m) {
  if (len != TAP_RX_SIZE) return false;
  const uint8_t* p = data + HEADER_SIZE;
  m.time_us = wire::get64(p);
  m.frame_id = wire::get32(p);
  m.receiver_id = wire::get32(p);
  m.outcome = wire::get8(p);
  m.rssi_x10 = int16_t(wire::get16(p));
  m.snr_x10 = int16_t(wire::get16(p));
  return m.outcome <= OUTCOME_REFUSED;
}

inline size_t encodeLink(uint8_t* out, uint32_t node_id, const LinkChange& m) {
  uint8_t* p = wire::putHeader(out, MSG_LINK, node_id);
  wire::put32(p, m.a);
  wire::put32(p, m.b);
  wire::put8(p, m.flags);
  wire::put16(p, uint16_t(m.rssi_x10));
  wire::put16(p, uint16_t(m.snr_x10));
  wire::put16(p, m.loss_permille);
  return size_t(p - out);
}

inline bool decodeLink(const uint8_t* data, size_t len, LinkChange& m) {
  if (len != LINK_SIZE) return false;
  const uint8_t* p = data + HEADER_SIZE;
  m.a = wire::get32(p);
  m.b = wire::get32(p);
  m.flags = wire::get8(p);
  m.rssi_x10 = int16_t(wire::get16(p));
  m.snr_x10 = int16_t(wire::get16(p));
  m.loss_permille = wire::get16(p);
  return m.loss_permille <= 1000 && m.a != m.b;
}

} // namespace ether
