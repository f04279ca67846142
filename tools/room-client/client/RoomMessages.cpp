/*
 * Turns message bytes into plain records. Login, text and statistics payloads go to shared
 * readers, while telemetry and the admin list are walked here by hand. Parsers report failure by
 * returning false, and the two list parsers empty their output first. They start after four
 * leading bytes and take zeros as the end of the list, because the data can be padded. No state is
 * kept between calls.
 */
#include "RoomMessages.h"

#include <Identity.h>
#include <Utils.h>

#include <cstring>

namespace roomclient {

namespace {

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Cayenne LPP types this client can read: values per record, bytes per value, sign and scale.
struct LppType {
  uint8_t type;
  const char* name;
  uint8_t count;
  uint8_t width;
  bool is_signed;
  double scale;
  double last_scale = 0; // when the last value has a scale of its own
};

const LppType LPP_TYPES[] = {
    {0, "digital_input", 1, 1, false, 1},   {1, "digital_output", 1, 1, false, 1},
    {2, "analog_input", 1, 2, true, 0.01},  {3, "analog_output", 1, 2, true, 0.01},
    {100, "generic", 1, 4, false, 1},       {101, "illuminance", 1, 2, false, 1},
    {102, "presence", 1, 1, false, 1},      {103, "temperature", 1, 2, true, 0.1},
    {104, "humidity", 1, 1, false, 0.5},    {113, "accelerometer", 3, 2, true, 0.001},
    {115, "barometer", 1, 2, false, 0.1},   {116, "voltage", 1, 2, false, 0.01},
    {117, "current", 1, 2, false, 0.001},   {118, "frequency", 1, 4, false, 1},
    {120, "percentage", 1, 1, false, 1},    {121, "altitude", 1, 2, true, 1},
    {125, "concentration", 1, 2, false, 1}, {128, "power", 1, 2, false, 1},
    {130, "distance", 1, 4, false, 0.001},  {131, "energy", 1, 4, false, 0.001},
    {132, "direction", 1, 2, false, 1},     {133, "unixtime", 1, 4, false, 1},
    {134, "gyrometer", 3, 2, true, 0.01},   {136, "gps", 3, 3, true, 0.0001, 0.01},
    {142, "switch", 1, 1, false, 1},
};

// Null means the size of the record is unknown too, so the caller cannot step over it.
const LppType* lppType(uint8_t type) {
  for (const LppType& t : LPP_TYPES)
    if (t.type == type) return &t;
  return nullptr;
}

// A big-endian value of `width` bytes, sign-extended when asked.
double readBigEndian(const uint8_t* p, uint8_t width, bool is_signed) {
  uint32_t v = 0;
  // Bytes FF 38 give 0xFF38 = 65336. When signed, the set top bit makes the next line subtract
  // 65536, giving -200, which a scale of 0.1 turns into -20 degrees.
  for (uint8_t i = 0; i < width; i++) v = (v << 8) | p[i];
  // The 64-bit arithmetic matters for a width of 4, where the shift is by 32 bits.
  if (is_signed && (p[0] & 0x80)) return double(int64_t(v) - (int64_t(1) << (8 * width)));
  return double(v);
}

} // namespace

bool parseLoginResponse(const uint8_t* data, size_t len, LoginResponse& out) {
  return readLoginResponse(data, len, out);
}

const char* roleName(uint8_t permissions) {
  // Only the low two bits choose the role, so 7 reads as 3, "admin".
  switch (permissions & 3) {
  case 3:
    return "admin";
  case 2:
    return "guest";
  case 1:
    return "member";
  default:
    return "read-only";
  }
}

bool parseTextMessage(const uint8_t* data, size_t len, TextMessage& out) {
  TextFields fields;
  if (!readText(data, len, fields)) return false;
  out.timestamp = fields.header.timestamp;
  out.kind = fields.header.kind;
  out.attempt = fields.header.attempt;
  // Other kinds leave the prefix in out as it was, which matters when a record is reused.
  if (out.kind == TEXT_KIND_SIGNED)
    memcpy(out.author_prefix, fields.author_prefix, sizeof(out.author_prefix));
  out.text.assign(reinterpret_cast<const char*>(fields.text), fields.text_len);
  return true;
}

bool parseStatsResponse(const uint8_t* data, size_t len, ServerStats& s) {
  // len is unsigned, so it is checked before the echo is subtracted from it.
  if (len < STATS_RESPONSE_SIZE) return false;
  return s.readFrom(data + RESPONSE_ECHO_SIZE, len - RESPONSE_ECHO_SIZE);
}

bool parseTelemetry(const uint8_t* data, size_t len, std::vector<TelemetryRecord>& out) {
  out.clear();
  if (len < 4) return false;
  size_t i = 4;
  while (i < len) {
    if (allZero(data + i, len - i)) return true; // the envelope's zero padding
    if (len - i < 2) return false;
    const LppType* t = lppType(data[i + 1]);
    size_t size = t ? size_t(t->count) * t->width : 0;
    // The two header bytes are known to be there, so the subtraction cannot wrap. On failure, the
    // records read so far stay in out.
    if (!t || len - i - 2 < size) return false;
    TelemetryRecord r;
    r.channel = data[i];
    r.type = t->type;
    r.name = t->name;
    for (uint8_t v = 0; v < t->count; v++) {
      // A gps record has three values of 3 bytes: the first two are scaled by 0.0001 and the third
      // by 0.01.
      double scale = (v + 1 == t->count && t->last_scale) ? t->last_scale : t->scale;
      r.values.push_back(readBigEndian(data + i + 2 + v * t->width, t->width, t->is_signed) * scale);
    }
    out.push_back(r);
    // Channel and type take two bytes, so a gps record advances by 2 + 9 = 11.
    i += 2 + size;
  }
  return true;
}

bool parseAdminList(const uint8_t* data, size_t len, std::vector<AdminEntry>& out) {
  out.clear();
  if (len < 4) return false;
  // A trailing piece shorter than 7 bytes is ignored: with len 20, entries are read at 4 and 11,
  // and the last two bytes are left.
  for (size_t i = 4; i + 7 <= len; i += 7) {
    if (allZero(data + i, 7)) break; // padding
    AdminEntry e;
    memcpy(e.key_prefix, data + i, 6);
    e.permissions = data[i + 6];
    out.push_back(e);
  }
  return true;
}

std::string toHex(const uint8_t* data, size_t len) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(len * 2);
  for (size_t i = 0; i < len; i++) {
    s += DIGITS[data[i] >> 4];
    s += DIGITS[data[i] & 15];
  }
  return s;
}

} // namespace roomclient
