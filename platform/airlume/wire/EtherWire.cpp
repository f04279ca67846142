/*
 * Translates between the medium protocol's message structs and their datagrams. Each datagram
 * starts with a header giving magic, version, type and node id, followed by a body in a fixed
 * field order with no padding. Encoders write through a cursor that the put helpers advance, and
 * return the bytes written; they check no bounds, so the caller's buffer must hold the whole
 * message. Decoders go through body(), which settles header and type, then test the length before
 * reading a field, since the get helpers check no bounds either. When a decoder returns false, its
 * output may already be partly overwritten. The functions share no state, but the two halves of a
 * pair must keep the same field order.
 */
#include "EtherWire.h"

#include <cstring>

namespace ether {

namespace {

// The cursor is a reference to the caller's pointer, so consecutive calls place fields back to
// back.
void put8(uint8_t*& p, uint8_t v) {
  *p++ = v;
}
// Low byte first whatever the host's byte order: 0x1234 goes out as 34 12.
void put16(uint8_t*& p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p += 2;
}
void put32(uint8_t*& p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
  p += 4;
}
void put64(uint8_t*& p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
  p += 8;
}
uint8_t get8(const uint8_t*& p) {
  return *p++;
}
uint16_t get16(const uint8_t*& p) {
  uint16_t v = uint16_t(p[0] | (p[1] << 8));
  p += 2;
  return v;
}
uint32_t get32(const uint8_t*& p) {
  uint32_t v = 0;
  // The cast comes before the shift because a byte promotes to signed int, where moving 0x80 or
  // more up by 24 bits would not fit.
  for (int i = 0; i < 4; i++) v |= uint32_t(p[i]) << (8 * i);
  p += 4;
  return v;
}
uint64_t get64(const uint8_t*& p) {
  uint64_t v = 0;
  // Widening to 64 bits first is essential here: from i = 4 on, the shift count reaches the width
  // of a 32-bit int, which is undefined.
  for (int i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
  p += 8;
  return v;
}

// Writes ten bytes and returns the position of the first body byte. decodeHeader reads the same
// offsets, with the version at 4, the type at 5 and the node id from 6.
uint8_t* putHeader(uint8_t* out, uint8_t type, uint32_t node_id) {
  std::memcpy(out, MAGIC, 4);
  uint8_t* p = out + 4;
  put8(p, PROTOCOL_VERSION);
  put8(p, type);
  put32(p, node_id);
  return p;
}

bool knownType(uint8_t t) {
  // Every value from MSG_HELLO to MSG_CLOCK counts as known; the other two are admitted by name. A
  // new type must pass here too, or decodeHeader turns its datagrams away before their decoder
  // sees them.
  return (t >= MSG_HELLO && t <= MSG_CLOCK) || t == MSG_TAP_CAUSE || t == MSG_DUTY;
}

// The body of a datagram whose header is valid and of the given type, or null.
const uint8_t* body(const uint8_t* data, size_t len, uint8_t type) {
  Header h;
  // The type is compared only after decodeHeader succeeds, because on failure it leaves h
  // unfilled. Null thus stands for both a bad header and another message's type.
  return decodeHeader(data, len, h) && h.type == type ? data + HEADER_SIZE : nullptr;
}

void putParams(uint8_t*& p, const RadioParams& r) {
  put32(p, r.frequency_hz);
  put32(p, r.bandwidth_hz);
  put8(p, r.spreading_factor);
  put8(p, r.coding_rate);
  put8(p, r.sync_word);
  // The signed power travels as its two's complement byte: -9 becomes 0xF7, and getParams casts it
  // back to int8_t.
  put8(p, uint8_t(r.power_dbm));
  put16(p, r.preamble_symbols);
  put8(p, r.flags);
}

void getParams(const uint8_t*& p, RadioParams& r) {
  r.frequency_hz = get32(p);
  r.bandwidth_hz = get32(p);
  r.spreading_factor = get8(p);
  r.coding_rate = get8(p);
  r.sync_word = get8(p);
  r.power_dbm = int8_t(get8(p));
  r.preamble_symbols = get16(p);
  r.flags = get8(p);
}

// Applied to whole frames by getFrame. Coding rates 5 to 8 are the denominators of LoRa's 4/5 to
// 4/8. Sync word, power, preamble and flags are not restricted.
bool paramsValid(const RadioParams& r) {
  return r.spreading_factor >= 5 && r.spreading_factor <= 12 && r.coding_rate >= 5 && r.coding_rate <= 8 &&
         r.bandwidth_hz > 0;
}

// The length precedes the payload and takes one byte, so a frame carries at most 255 payload
// bytes.
void putFrame(uint8_t*& p, const Frame& f) {
  putParams(p, f.params);
  put32(p, f.airtime_us);
  put8(p, f.payload_len);
  std::memcpy(p, f.payload, f.payload_len);
  p += f.payload_len;
}

// Reads a frame body that must fill exactly `len` bytes.
bool getFrame(const uint8_t* p, size_t len, Frame& f) {
  // The fixed part must be complete before the first read; the payload length is itself inside it.
  if (len < FRAME_FIXED_SIZE) return false;
  getParams(p, f.params);
  f.airtime_us = get32(p);
  f.payload_len = get8(p);
  // The length must match exactly, so both a truncated payload and trailing bytes are refused.
  // This has to precede the copy, which would otherwise read past the datagram when payload_len
  // claims more than arrived.
  if (len != FRAME_FIXED_SIZE + f.payload_len || !paramsValid(f.params)) return false;
  std::memcpy(f.payload, p, f.payload_len);
  return true;
}

} // namespace

bool decodeHeader(const uint8_t* data, size_t len, Header& h) {
  // The order matters: null and length are ruled out before memcmp and data[4] touch the bytes.
  // Only a minimum length is required here, as the message decoders judge the total.
  if (data == nullptr || len < HEADER_SIZE || std::memcmp(data, MAGIC, 4) != 0 || data[4] != PROTOCOL_VERSION)
    return false;
  if (!knownType(data[5])) return false;
  const uint8_t* p = data + 6;
  // h is written only once all checks have passed, so a refused datagram leaves it unchanged.
  h.type = data[5];
  h.node_id = get32(p);
  return true;
}

size_t encodeHello(uint8_t* out, uint32_t node_id, uint8_t role) {
  uint8_t* p = putHeader(out, MSG_HELLO, node_id);
  put8(p, role);
  return size_t(p - out);
}

bool decodeHello(const uint8_t* data, size_t len, uint8_t& role) {
  const uint8_t* p = body(data, len, MSG_HELLO);
  // The length test stands before p[0], since a datagram with a valid header may end right after
  // it.
  if (p == nullptr || len != HELLO_SIZE || p[0] > ROLE_MONITOR) return false;
  role = p[0];
  return true;
}

size_t encodeWelcome(uint8_t* out, uint32_t node_id, uint64_t server_time_us) {
  uint8_t* p = putHeader(out, MSG_WELCOME, node_id);
  put64(p, server_time_us);
  return size_t(p - out);
}

bool decodeWelcome(const uint8_t* data, size_t len, uint64_t& server_time_us) {
  const uint8_t* p = body(data, len, MSG_WELCOME);
  if (p == nullptr || len != WELCOME_SIZE) return false;
  server_time_us = get64(p);
  return true;
}

// BYE has no body, so decodeHeader is enough to recognise it.
size_t encodeBye(uint8_t* out, uint32_t node_id) {
  return size_t(putHeader(out, MSG_BYE, node_id) - out);
}

size_t encodeTx(uint8_t* out, uint32_t node_id, const Frame& f) {
  uint8_t* p = putHeader(out, MSG_TX, node_id);
  putFrame(p, f);
  return size_t(p - out);
}

bool decodeTx(const uint8_t* data, size_t len, Frame& f) {
  const uint8_t* p = body(data, len, MSG_TX);
  // A non-null body implies len is at least HEADER_SIZE, so the subtraction cannot wrap around.
  return p != nullptr && getFrame(p, len - HEADER_SIZE, f);
}

// Carries the payload's length but not its bytes; those travel in RX_END, which has a frame_id as
// well.
size_t encodeRxStart(uint8_t* out, uint32_t node_id, const RxStart& m) {
  uint8_t* p = putHeader(out, MSG_RX_START, node_id);
  put32(p, m.frame_id);
  put32(p, m.sender_id);
  putParams(p, m.params);
  put32(p, m.airtime_us);
  // Signed tenths are sent as two's complement: -1205 becomes 0xFB4B, bytes 4B FB, and the
  // decoder's int16_t cast restores it.
  put16(p, uint16_t(m.rssi_x10));
  put16(p, uint16_t(m.snr_x10));
  put8(p, m.payload_len);
  return size_t(p - out);
}

bool decodeRxStart(const uint8_t* data, size_t len, RxStart& m) {
  const uint8_t* p = body(data, len, MSG_RX_START);
  if (p == nullptr || len != RX_START_SIZE) return false;
  m.frame_id = get32(p);
  m.sender_id = get32(p);
  getParams(p, m.params);
  m.airtime_us = get32(p);
  m.rssi_x10 = int16_t(get16(p));
  m.snr_x10 = int16_t(get16(p));
  m.payload_len = get8(p);
  return true;
}

size_t encodeRxEnd(uint8_t* out, uint32_t node_id, const RxEnd& m) {
  uint8_t* p = putHeader(out, MSG_RX_END, node_id);
  put32(p, m.frame_id);
  put8(p, m.outcome);
  put16(p, uint16_t(m.rssi_x10));
  put16(p, uint16_t(m.snr_x10));
  put8(p, m.payload_len);
  std::memcpy(p, m.payload, m.payload_len);
  p += m.payload_len;
  return size_t(p - out);
}

bool decodeRxEnd(const uint8_t* data, size_t len, RxEnd& m) {
  const uint8_t* p = body(data, len, MSG_RX_END);
  // Only a minimum at first, because the full length depends on payload_len, which can be read
  // only once the fixed part is known to be there.
  if (p == nullptr || len < RX_END_FIXED_SIZE) return false;
  m.frame_id = get32(p);
  m.outcome = get8(p);
  m.rssi_x10 = int16_t(get16(p));
  m.snr_x10 = int16_t(get16(p));
  m.payload_len = get8(p);
  if (len != RX_END_FIXED_SIZE + m.payload_len) return false;
  if (m.outcome != OUTCOME_INTACT && m.outcome != OUTCOME_CORRUPTED && m.outcome != OUTCOME_LOST)
    return false;
  // A lost frame delivers no bytes, so a payload alongside that outcome is a contradiction and the
  // message is refused.
  if (m.outcome == OUTCOME_LOST && m.payload_len != 0) return false;
  std::memcpy(m.payload, p, m.payload_len);
  return true;
}

// The header's node id holds the frame's sender here, not the monitor as in encodeTapRx.
// decodeTapTx does not return it; a reader gets it from decodeHeader.
size_t encodeTapTx(uint8_t* out, uint32_t sender_id, const TapTx& m) {
  uint8_t* p = putHeader(out, MSG_TAP_TX, sender_id);
  put64(p, m.time_us);
  put32(p, m.frame_id);
  putFrame(p, m.frame);
  return size_t(p - out);
}

bool decodeTapTx(const uint8_t* data, size_t len, TapTx& m) {
  const uint8_t* p = body(data, len, MSG_TAP_TX);
  if (p == nullptr || len < TAP_TX_FIXED_SIZE) return false;
  m.time_us = get64(p);
  m.frame_id = get32(p);
  // TAP_TX_FIXED_SIZE includes the frame's fixed part, so the difference is just what precedes the
  // frame: header 10, time 8 and frame id 4, together 22. A 62-byte datagram leaves 40 for
  // getFrame, which then expects a 20-byte payload.
  return getFrame(p, len - (TAP_TX_FIXED_SIZE - FRAME_FIXED_SIZE), m.frame);
}

size_t encodeTapRx(uint8_t* out, uint32_t monitor_id, const TapRx& m) {
  uint8_t* p = putHeader(out, MSG_TAP_RX, monitor_id);
  put64(p, m.time_us);
  put32(p, m.frame_id);
  put32(p, m.receiver_id);
  put8(p, m.outcome);
  put16(p, uint16_t(m.rssi_x10));
  put16(p, uint16_t(m.snr_x10));
  return size_t(p - out);
}

bool decodeTapRx(const uint8_t* data, size_t len, TapRx& m) {
  const uint8_t* p = body(data, len, MSG_TAP_RX);
  if (p == nullptr || len != TAP_RX_SIZE) return false;
  m.time_us = get64(p);
  m.frame_id = get32(p);
  m.receiver_id = get32(p);
  m.outcome = get8(p);
  m.rssi_x10 = int16_t(get16(p));
  m.snr_x10 = int16_t(get16(p));
  // The verdict comes after the fields are stored, so m must not be used when this returns false.
  return m.outcome <= OUTCOME_LOST;
}

size_t encodeLink(uint8_t* out, uint32_t node_id, const LinkChange& m) {
  uint8_t* p = putHeader(out, MSG_LINK, node_id);
  put32(p, m.a);
  put32(p, m.b);
  put8(p, m.flags);
  put16(p, uint16_t(m.rssi_x10));
  put16(p, uint16_t(m.snr_x10));
  put16(p, m.loss_permille);
  return size_t(p - out);
}

bool decodeLink(const uint8_t* data, size_t len, LinkChange& m) {
  const uint8_t* p = body(data, len, MSG_LINK);
  if (p == nullptr || len != LINK_SIZE) return false;
  m.a = get32(p);
  m.b = get32(p);
  m.flags = get8(p);
  m.rssi_x10 = int16_t(get16(p));
  m.snr_x10 = int16_t(get16(p));
  m.loss_permille = get16(p);
  // Loss is in thousandths, so 1000 means everything is lost. A link needs two different ends.
  return m.loss_permille <= 1000 && m.a != m.b;
}

size_t encodeLate(uint8_t* out, uint32_t monitor_id, const LateReport& m) {
  uint8_t* p = putHeader(out, MSG_LATE, monitor_id);
  put64(p, m.time_us);
  put64(p, m.receptions);
  put64(p, m.late);
  put32(p, m.threshold_us);
  put32(p, m.largest_us);
  put64(p, m.dropped);
  return size_t(p - out);
}

bool decodeLate(const uint8_t* data, size_t len, LateReport& m) {
  const uint8_t* p = body(data, len, MSG_LATE);
  if (p == nullptr || len != LATE_SIZE) return false;
  m.time_us = get64(p);
  m.receptions = get64(p);
  m.late = get64(p);
  m.threshold_us = get32(p);
  m.largest_us = get32(p);
  m.dropped = get64(p);
  // Late receptions are part of all receptions, so a larger count cannot be right.
  return m.late <= m.receptions;
}

// Has its own type, so decodeWelcome refuses it and a station can tell simulated time by which of
// the two decoders succeeds.
size_t encodeSimWelcome(uint8_t* out, uint32_t node_id, const SimWelcome& m) {
  uint8_t* p = putHeader(out, MSG_SIM_WELCOME, node_id);
  put64(p, m.time_us);
  put64(p, m.start_epoch_s);
  put64(p, m.seed);
  return size_t(p - out);
}

bool decodeSimWelcome(const uint8_t* data, size_t len, SimWelcome& m) {
  const uint8_t* p = body(data, len, MSG_SIM_WELCOME);
  if (p == nullptr || len != SIM_WELCOME_SIZE) return false;
  m.time_us = get64(p);
  m.start_epoch_s = get64(p);
  m.seed = get64(p);
  return true;
}

size_t encodeTime(uint8_t* out, uint32_t node_id, const TimeTick& m) {
  uint8_t* p = putHeader(out, MSG_TIME, node_id);
  put64(p, m.time_us);
  put32(p, m.seq);
  return size_t(p - out);
}

bool decodeTime(const uint8_t* data, size_t len, TimeTick& m) {
  const uint8_t* p = body(data, len, MSG_TIME);
  if (p == nullptr || len != TIME_SIZE) return false;
  m.time_us = get64(p);
  m.seq = get32(p);
  return true;
}

// The sequence number leads here, whereas encodeTime puts it after the time; the two layouts are
// not interchangeable.
size_t encodeIdle(uint8_t* out, uint32_t node_id, const IdleReport& m) {
  uint8_t* p = putHeader(out, MSG_IDLE, node_id);
  put32(p, m.seq);
  put64(p, m.until_us);
  put64(p, m.console_bytes);
  return size_t(p - out);
}

bool decodeIdle(const uint8_t* data, size_t len, IdleReport& m) {
  const uint8_t* p = body(data, len, MSG_IDLE);
  if (p == nullptr || len != IDLE_SIZE) return false;
  m.seq = get32(p);
  m.until_us = get64(p);
  m.console_bytes = get64(p);
  return true;
}

size_t encodeCue(uint8_t* out, uint32_t node_id, const Cue& m) {
  uint8_t* p = putHeader(out, MSG_CUE, node_id);
  put32(p, m.station);
  put8(p, m.kind);
  put64(p, m.console_bytes);
  return size_t(p - out);
}

bool decodeCue(const uint8_t* data, size_t len, Cue& m) {
  const uint8_t* p = body(data, len, MSG_CUE);
  if (p == nullptr || len != CUE_SIZE) return false;
  m.station = get32(p);
  m.kind = get8(p);
  m.console_bytes = get64(p);
  // Relies on the cue kinds being consecutive; a kind added outside this range would be refused.
  return m.kind >= CUE_EXPECT && m.kind <= CUE_CONSOLE;
}

size_t encodeRefused(uint8_t* out, uint32_t node_id, uint8_t reason) {
  uint8_t* p = putHeader(out, MSG_REFUSED, node_id);
  put8(p, reason);
  return size_t(p - out);
}

bool decodeRefused(const uint8_t* data, size_t len, uint8_t& reason) {
  const uint8_t* p = body(data, len, MSG_REFUSED);
  // Just one reason is accepted, so a new one must be added to this test before any receiver can
  // see it.
  if (p == nullptr || len != REFUSED_SIZE || p[0] != REFUSED_NOT_SIMULATED) return false;
  reason = p[0];
  return true;
}

size_t encodeClock(uint8_t* out, uint32_t monitor_id, const ClockReport& m) {
  uint8_t* p = putHeader(out, MSG_CLOCK, monitor_id);
  put64(p, m.time_us);
  put64(p, m.real_us);
  put32(p, m.speed_limit_x1000);
  put32(p, m.stations);
  put32(p, m.waiting);
  return size_t(p - out);
}

bool decodeClock(const uint8_t* data, size_t len, ClockReport& m) {
  const uint8_t* p = body(data, len, MSG_CLOCK);
  if (p == nullptr || len != CLOCK_SIZE) return false;
  m.time_us = get64(p);
  m.real_us = get64(p);
  m.speed_limit_x1000 = get32(p);
  m.stations = get32(p);
  m.waiting = get32(p);
  // Waiting stations are counted among the stations, so equality is the limit.
  return m.waiting <= m.stations;
}

size_t encodeTapCause(uint8_t* out, uint32_t monitor_id, const TapCause& m) {
  uint8_t* p = putHeader(out, MSG_TAP_CAUSE, monitor_id);
  put64(p, m.time_us);
  put32(p, m.frame_id);
  put32(p, m.receiver_id);
  put8(p, m.cause);
  put32(p, m.other_frame);
  put8(p, m.other_sf);
  put16(p, uint16_t(m.margin_x10));
  return size_t(p - out);
}

bool decodeTapCause(const uint8_t* data, size_t len, TapCause& m) {
  const uint8_t* p = body(data, len, MSG_TAP_CAUSE);
  if (p == nullptr || len != TAP_CAUSE_SIZE) return false;
  m.time_us = get64(p);
  m.frame_id = get32(p);
  m.receiver_id = get32(p);
  m.cause = get8(p);
  m.other_frame = get32(p);
  m.other_sf = get8(p);
  m.margin_x10 = int16_t(get16(p));
  // The causes are checked as one consecutive range. other_sf has only an upper bound, so 0
  // passes.
  return m.cause >= CAUSE_COLLISION && m.cause <= CAUSE_SF_GOURSAUD && m.other_sf <= 12;
}

size_t encodeDuty(uint8_t* out, uint32_t monitor_id, const DutyReport& m) {
  uint8_t* p = putHeader(out, MSG_DUTY, monitor_id);
  put64(p, m.time_us);
  put32(p, m.station_id);
  put32(p, m.frame_id);
  put32(p, m.frequency_hz);
  put32(p, m.bandwidth_hz);
  put32(p, m.band_low_hz);
  put32(p, m.band_high_hz);
  put32(p, m.limit_ppm);
  put64(p, m.hour_airtime_us);
  put8(p, m.flags);
  put32(p, m.breaches);
  return size_t(p - out);
}

bool decodeDuty(const uint8_t* data, size_t len, DutyReport& m) {
  const uint8_t* p = body(data, len, MSG_DUTY);
  if (p == nullptr || len != DUTY_SIZE) return false;
  m.time_us = get64(p);
  m.station_id = get32(p);
  m.frame_id = get32(p);
  m.frequency_hz = get32(p);
  m.bandwidth_hz = get32(p);
  m.band_low_hz = get32(p);
  m.band_high_hz = get32(p);
  m.limit_ppm = get32(p);
  m.hour_airtime_us = get64(p);
  m.flags = get8(p);
  m.breaches = get32(p);
  // The limit is in parts per million: 10,000 is 1 % and 1,000,000 is the whole time. Any flag bit
  // besides DUTY_BREACH refuses the report, so a new flag must be added to this mask as well.
  return m.band_low_hz <= m.band_high_hz && m.limit_ppm <= 1'000'000 && (m.flags & ~DUTY_BREACH) == 0;
}

} // namespace ether
