#pragma once
// The application data an advert carries after its signature: node type, optional position, two
// optional values and a name, at most 32 bytes in all.

#include <cstddef>
#include <cstdint>

#define MAX_ADVERT_DATA_SIZE 32

#define ADV_TYPE_NONE 0
#define ADV_TYPE_CHAT 1
#define ADV_TYPE_REPEATER 2
#define ADV_TYPE_ROOM 3

#define ADV_TYPE_MASK 0x0F
#define ADV_LATLON_MASK 0x10
#define ADV_FEAT1_MASK 0x20
#define ADV_FEAT2_MASK 0x40
#define ADV_NAME_MASK 0x80

namespace mesh {

// True for the bytes 0x80 to 0xBF, which continue a multi-byte UTF-8 character.
bool isUtf8Continuation(uint8_t b);
// Length of the longest prefix of text, at most max_bytes long, made of whole well-formed UTF-8
// characters and ending before the terminator; 0 for a null text.
size_t validUtf8PrefixLength(const char* text, size_t max_bytes);

} // namespace mesh

class AdvertDataBuilder {
 public:
  AdvertDataBuilder(uint8_t adv_type, const char* name);
  // Position in degrees, kept in millionths of a degree.
  AdvertDataBuilder(uint8_t adv_type, const char* name, double lat, double lon);

  // Writes the app data (at most 32 bytes) and returns its length. The name must still be alive.
  uint8_t encodeTo(uint8_t* app_data);

 private:
  uint8_t _type;
  bool _has_loc;
  const char* _name;
  int32_t _lat, _lon;
  uint16_t _extra1, _extra2;
};

class AdvertDataParser {
 public:
  // app_data_len is at most 32.
  AdvertDataParser(const uint8_t* app_data, uint8_t app_data_len);

  bool isValid() const { return _valid; }
  uint8_t getType() const { return _flags & ADV_TYPE_MASK; }
  bool hasName() const { return _name[0] != 0; }
  const char* getName() const { return _name; }
  bool hasLatLon() const { return (_flags & ADV_LATLON_MASK) != 0; }
  int32_t getIntLat() const { return _lat; }
  int32_t getIntLon() const { return _lon; }

 private:
  uint8_t _flags;
  bool _valid;
  char _name[MAX_ADVERT_DATA_SIZE];
  int32_t _lat, _lon;
  uint16_t _extra1, _extra2;
};
