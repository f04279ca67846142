/*
 * Turns readings into 4-byte records appended at _cursor: scaled() makes the integer and
 * addRecord() stores it high byte first.
 */
#include "helpers/CayenneLPP.h"

#include <cmath>

namespace {

// Scaled and rounded to the nearest step, held within what the record can carry.
long scaled(float value, float scale, long lo, long hi) {
  if (std::isnan(value)) return 0;
  // The limits apply after rounding, so the later cast to 16 bits cannot wrap.
  double v = std::round(double(value) * scale);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return long(v);
}

} // namespace

size_t CayenneLPP::addRecord(uint8_t channel, uint8_t type, uint16_t value) {
  if (_cursor + 4 > _max_size) return 0;
  _buffer[_cursor++] = channel;
  _buffer[_cursor++] = type;
  _buffer[_cursor++] = uint8_t(value >> 8);
  _buffer[_cursor++] = uint8_t(value);
  return _cursor;
}

size_t CayenneLPP::addVoltage(uint8_t channel, float volts) {
  return addRecord(channel, LPP_VOLTAGE, uint16_t(scaled(volts, 100.0f, 0, 0xFFFF)));
}

size_t CayenneLPP::addTemperature(uint8_t channel, float celsius) {
  // Two's complement carries the sign: -2.5 becomes -25, sent as FF E7.
  return addRecord(channel, LPP_TEMPERATURE, uint16_t(int16_t(scaled(celsius, 10.0f, -32768, 32767))));
}
