/*
 * Turns the medium's messages into bytes and back. Each encoder runs a Writer over the caller's
 * buffer, header first, and returns the final position as the length. Each body decoder goes
 * through body(), which checks header, type and minimum size, and only then lets a Reader walk the
 * fields. Neither helper checks bounds, so the size constants must agree with the fields written
 * and read. Writer and Reader must also keep the same field order.
 */
#include "EtherCodec.h"

#include <cstring>

namespace airlume {
namespace {

constexpr uint8_t VERSION = 1;
// Two 32-bit fields, four single bytes, a 16-bit preamble and a flags byte: 8 + 4 + 2 + 1.
// Changing radio() in Writer or Reader means changing this too.
constexpr size_t RADIO_PARAMS_SIZE = 15;
constexpr size_t TX_FIXED = RADIO_PARAMS_SIZE + 4 + 1;
// Comes to 32 bytes. The message carries only the payload's length; the payload itself travels
// with the end message.
constexpr size_t RX_START_BODY = 4 + 4 + RADIO_PARAMS_SIZE + 4 + 2 + 2 + 1;
constexpr size_t RX_END_FIXED = 4 + 1 + 2 + 2 + 1;

// Does not check for room. The largest message here is a transmission with 255 payload bytes: 10 +
// 20 + 255 = 285 bytes, well within MAX_DATAGRAM.
class Writer {
 public:
  explicit Writer(uint8_t* buf) : _buf(buf) {}
  void u8(uint8_t v) { _buf[_pos++] = v; }
  void u16(uint16_t v) {
    // Low byte first whatever the host's byte order: 0x1424 goes out as 24 14.
    for (int i = 0; i < 2; i++) u8(uint8_t(v >> (8 * i)));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) u8(uint8_t(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; i++) u8(uint8_t(v >> (8 * i)));
  }
  void bytes(const uint8_t* p, size_t n) { memcpy(_buf + _pos, p, n), _pos += n; }
  void header(uint8_t type, uint32_t node) {
    bytes(reinterpret_cast<const uint8_t*>("AETH"), 4);
    u8(VERSION), u8(type), u32(node);
  }
  void radio(const RadioParams& r) {
    u32(r.freq_hz), u32(r.bw_hz), u8(r.sf), u8(r.cr), u8(r.sync_word), u8(uint8_t(r.power_dbm));
    u16(r.preamble), u8(r.flags);
  }
  size_t size() const { return _pos; }

 private:
  uint8_t* _buf;
  size_t _pos = 0;
};

// Reads from a body whose length the caller has already checked.
class Reader {
 public:
  explicit Reader(const uint8_t* p) : _p(p) {}
  uint8_t u8() { return _p[_pos++]; }
  uint16_t u16() {
    uint16_t v = _p[_pos] | uint16_t(_p[_pos + 1]) << 8;
    _pos += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(_p[_pos + i]) << (8 * i);
    _pos += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t(_p[_pos + i]) << (8 * i);
    _pos += 8;
    return v;
  }
  void bytes(uint8_t* out, size_t n) { memcpy(out, _p + _pos, n), _pos += n; }
  RadioParams radio() {
    RadioParams r;
    // The comma operator fixes the order of the reads from left to right, which a list of function
    // arguments would not.
    r.freq_hz = u32(), r.bw_hz = u32(), r.sf = u8(), r.cr = u8(), r.sync_word = u8();
    r.power_dbm = int8_t(u8()), r.preamble = u16(), r.flags = u8();
    return r;
  }

 private:
  const uint8_t* _p;
  size_t _pos = 0;
};

// The body of a message of the given type, or null when the datagram is not one.
const uint8_t* body(const uint8_t* msg, size_t len, uint8_t type, size_t min_body) {
  EtherHeader h;
  // The order of the tests matters: decodeHeader() has refused anything shorter than a header
  // before the unsigned subtraction runs. Longer bodies pass, and the extra bytes are ignored.
  if (!decodeHeader(msg, len, h) || h.type != type || len - ETHER_HEADER_SIZE < min_body) return nullptr;
  return msg + ETHER_HEADER_SIZE;
}

} // namespace

size_t encodeHello(uint8_t* buf, uint32_t node, uint8_t role) {
  Writer w(buf);
  w.header(MSG_HELLO, node), w.u8(role);
  return w.size();
}

size_t encodeBye(uint8_t* buf, uint32_t node) {
  Writer w(buf);
  w.header(MSG_BYE, node);
  return w.size();
}

size_t encodeTx(uint8_t* buf, uint32_t node, const AirFrame& f) {
  Writer w(buf);
  w.header(MSG_TX, node), w.radio(f.radio), w.u32(f.airtime_us), w.u8(f.len), w.bytes(f.payload, f.len);
  return w.size();
}

size_t encodeWelcome(uint8_t* buf, uint32_t node, uint64_t server_time_us) {
  Writer w(buf);
  w.header(MSG_WELCOME, node), w.u64(server_time_us);
  return w.size();
}

size_t encodeRxStart(uint8_t* buf, uint32_t node, const RxStart& rx) {
  Writer w(buf);
  w.header(MSG_RX_START, node), w.u32(rx.frame_id), w.u32(rx.sender), w.radio(rx.radio);
  // Signed tenths travel as their 16-bit pattern: -805 is sent as 0xFCDB, and the decoder's
  // int16_t cast restores it.
  w.u32(rx.airtime_us), w.u16(uint16_t(rx.rssi_x10)), w.u16(uint16_t(rx.snr_x10)), w.u8(rx.len);
  return w.size();
}

size_t encodeRxEnd(uint8_t* buf, uint32_t node, const RxEnd& rx) {
  Writer w(buf);
  w.header(MSG_RX_END, node), w.u32(rx.frame_id), w.u8(rx.outcome);
  w.u16(uint16_t(rx.rssi_x10)), w.u16(uint16_t(rx.snr_x10)), w.u8(rx.len), w.bytes(rx.payload, rx.len);
  return w.size();
}

bool decodeHeader(const uint8_t* msg, size_t len, EtherHeader& out) {
  if (msg == nullptr || len < ETHER_HEADER_SIZE || memcmp(msg, "AETH", 4) != 0 || msg[4] != VERSION)
    return false;
  // Accepts the whole range of message types, including those with no decoder here; picking the
  // right type is left to body() or the caller.
  if (msg[5] < MSG_HELLO || msg[5] > MSG_LINK) return false;
  Reader r(msg + 6);
  out.type = msg[5];
  out.node = r.u32();
  return true;
}

bool decodeWelcome(const uint8_t* msg, size_t len, uint64_t& server_time_us) {
  const uint8_t* b = body(msg, len, MSG_WELCOME, 8);
  if (b == nullptr) return false;
  server_time_us = Reader(b).u64();
  return true;
}

bool decodeTx(const uint8_t* msg, size_t len, AirFrame& out) {
  const uint8_t* b = body(msg, len, MSG_TX, TX_FIXED);
  if (b == nullptr) return false;
  Reader r(b);
  AirFrame f;
  f.radio = r.radio(), f.airtime_us = r.u32(), f.len = r.u8();
  // The length byte comes from the datagram, so it is checked against the bytes really present
  // before the copy. body() has guaranteed the fixed part, so the subtraction cannot wrap.
  if (len - ETHER_HEADER_SIZE - TX_FIXED < f.len) return false;
  r.bytes(f.payload, f.len);
  // Assigned only after every check, so a refused datagram leaves the caller's frame unchanged.
  out = f;
  return true;
}

bool decodeRxStart(const uint8_t* msg, size_t len, RxStart& out) {
  const uint8_t* b = body(msg, len, MSG_RX_START, RX_START_BODY);
  if (b == nullptr) return false;
  Reader r(b);
  RxStart s;
  s.frame_id = r.u32(), s.sender = r.u32(), s.radio = r.radio(), s.airtime_us = r.u32();
  s.rssi_x10 = int16_t(r.u16()), s.snr_x10 = int16_t(r.u16()), s.len = r.u8();
  out = s;
  return true;
}

bool decodeRxEnd(const uint8_t* msg, size_t len, RxEnd& out) {
  const uint8_t* b = body(msg, len, MSG_RX_END, RX_END_FIXED);
  if (b == nullptr) return false;
  Reader r(b);
  RxEnd e;
  e.frame_id = r.u32(), e.outcome = r.u8(), e.rssi_x10 = int16_t(r.u16()), e.snr_x10 = int16_t(r.u16());
  e.len = r.u8();
  // An outcome beyond the last known value refuses the whole message, as does a payload shorter
  // than its length byte claims.
  if (e.outcome > OUTCOME_CORRUPTED || len - ETHER_HEADER_SIZE - RX_END_FIXED < e.len) return false;
  r.bytes(e.payload, e.len);
  out = e;
  return true;
}

} // namespace airlume
