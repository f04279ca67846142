#pragma once
// Telemetry records in the Cayenne Low Power Payload format: a channel byte, a type byte and the
// value, big-endian. A fixed buffer; a record that does not fit is refused.

#include <cstddef>
#include <cstdint>

constexpr uint8_t LPP_VOLTAGE = 116;     // 2 bytes unsigned, 0.01 V
constexpr uint8_t LPP_TEMPERATURE = 103; // 2 bytes signed, 0.1 degree Celsius
constexpr size_t LPP_MAX_SIZE = 180;

class CayenneLPP {
 public:
  explicit CayenneLPP(size_t max_size = LPP_MAX_SIZE)
      : _max_size(max_size > LPP_MAX_SIZE ? LPP_MAX_SIZE : max_size) {}

  void reset() { _cursor = 0; }
  size_t getSize() const { return _cursor; }
  const uint8_t* getBuffer() const { return _buffer; }

  // Each returns the new size, or 0 when the record does not fit (nothing is written then).
  size_t addVoltage(uint8_t channel, float volts);
  size_t addTemperature(uint8_t channel, float celsius);

 private:
  size_t addRecord(uint8_t channel, uint8_t type, uint16_t value);

  uint8_t _buffer[LPP_MAX_SIZE] = {};
  size_t _max_size;
  size_t _cursor = 0;
};
