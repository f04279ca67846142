#include "AdvertDataHelpers.h"

#include <cstdint>
#include <cstring>

namespace mesh {

bool isUtf8Continuation(uint8_t b) {
  return b >= 0x80 && b <= 0xBF;
}

namespace {

// Byte count of the character a lead byte starts, or 0 for a byte that cannot start one.
size_t utf8SequenceLength(uint8_t lead) {
  if (lead <= 0x7F) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Second-byte limits that rule out overlong forms, surrogates and code points above U+10FFFF.
bool secondByteAllowed(uint8_t lead, uint8_t second) {
  switch (lead) {
  case 0xE0:
    return second >= 0xA0;
  case 0xED:
    return second <= 0x9F;
  case 0xF0:
    return second >= 0x90;
  case 0xF4:
    return second <= 0x8F;
  default:
    return true;
  }
}

} // namespace

size_t validUtf8PrefixLength(const char* text, size_t max_bytes) {
  if (!text) return 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  size_t off = 0;
  while (off < max_bytes && s[off] != 0) {
    size_t n = utf8SequenceLength(s[off]);
    if (n == 0 || off + n > max_bytes) break;
    bool ok = true;
    // Stops at the terminator, which is no continuation byte, so nothing past it is read.
    for (size_t k = 1; k < n && ok; k++) ok = isUtf8Continuation(s[off + k]);
    if (!ok || (n > 2 && !secondByteAllowed(s[off], s[off + 1]))) break;
    off += n;
  }
  return off;
}

} // namespace mesh

namespace {

void putInt32(uint8_t* dest, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; i++) dest[i] = static_cast<uint8_t>(u >> (8 * i));
}

void putUint16(uint8_t* dest, uint16_t v) {
  dest[0] = static_cast<uint8_t>(v & 0xFF);
  dest[1] = static_cast<uint8_t>(v >> 8);
}

int32_t getInt32(const uint8_t* src) {
  return static_cast<int32_t>(static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
                              (static_cast<uint32_t>(src[2]) << 16) | (static_cast<uint32_t>(src[3]) << 24));
}

uint16_t getUint16(const uint8_t* src) {
  return static_cast<uint16_t>(src[0] | (src[1] << 8));
}

// Degrees in millionths, truncated toward zero; a value beyond what 32 bits hold stays at the
// nearest end instead of wrapping to the other hemisphere, and a value that is no number is 0.
int32_t microDegrees(double deg) {
  double v = deg * 1000000.0;
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

} // namespace

AdvertDataBuilder::AdvertDataBuilder(uint8_t adv_type, const char* name)
    : _type(adv_type), _has_loc(false), _name(name), _lat(0), _lon(0), _extra1(0), _extra2(0) {}

AdvertDataBuilder::AdvertDataBuilder(uint8_t adv_type, const char* name, double lat, double lon)
    : _type(adv_type), _has_loc(true), _name(name), _lat(microDegrees(lat)), _lon(microDegrees(lon)),
      _extra1(0), _extra2(0) {}

uint8_t AdvertDataBuilder::encodeTo(uint8_t* app_data) {
  uint8_t flags = _type & ADV_TYPE_MASK; // the upper bits say which fields follow
  size_t pos = 1;
  if (_has_loc) {
    flags |= ADV_LATLON_MASK;
    putInt32(&app_data[1], _lat);
    putInt32(&app_data[5], _lon);
    pos = 9;
  }
  if (_extra1) {
    flags |= ADV_FEAT1_MASK;
    putUint16(&app_data[pos], _extra1);
    pos += 2;
  }
  if (_extra2) {
    flags |= ADV_FEAT2_MASK;
    putUint16(&app_data[pos], _extra2);
    pos += 2;
  }
  if (_name && _name[0]) {
    size_t n = mesh::validUtf8PrefixLength(_name, MAX_ADVERT_DATA_SIZE - pos);
    if (n > 0) {
      flags |= ADV_NAME_MASK;
      memcpy(&app_data[pos], _name, n);
      pos += n;
    }
  }
  app_data[0] = flags;
  return static_cast<uint8_t>(pos);
}

AdvertDataParser::AdvertDataParser(const uint8_t* app_data, uint8_t app_data_len)
    : _flags(0), _valid(false), _lat(0), _lon(0), _extra1(0), _extra2(0) {
  _name[0] = 0;
  if (app_data_len == 0) return;
  _flags = app_data[0];

  // Where the name starts, from the flags alone; nothing is read before it is known to be there.
  size_t pos = 1;
  if (_flags & ADV_LATLON_MASK) pos += 8;
  if (_flags & ADV_FEAT1_MASK) pos += 2;
  if (_flags & ADV_FEAT2_MASK) pos += 2;
  if (pos > app_data_len) return;

  pos = 1;
  if (_flags & ADV_LATLON_MASK) {
    _lat = getInt32(&app_data[1]);
    _lon = getInt32(&app_data[5]);
    pos = 9;
  }
  if (_flags & ADV_FEAT1_MASK) {
    _extra1 = getUint16(&app_data[pos]);
    pos += 2;
  }
  if (_flags & ADV_FEAT2_MASK) {
    _extra2 = getUint16(&app_data[pos]);
    pos += 2;
  }
  if ((_flags & ADV_NAME_MASK) && app_data_len > pos) {
    size_t n = app_data_len - pos;
    if (n > sizeof(_name) - 1) n = sizeof(_name) - 1;
    memcpy(_name, &app_data[pos], n);
    _name[n] = 0;
  }
  _valid = true;
}
