#pragma once
// LoRa symbol and frame timing from the chip's modulation and packet settings (data-sheet formulas).

#include <cstdint>

namespace airlume {

struct LoraShape {
  uint8_t sf = 7;          // spreading factor 5..12
  uint32_t bw_hz = 125000; // bandwidth
  uint8_t cr = 5;          // coding-rate denominator 5..8
  uint16_t preamble = 8;   // programmed preamble symbols
  bool crc = true;         // payload CRC on
  bool implicit = false;   // implicit (fixed-length) header
  bool ldro = false;       // low-data-rate optimisation
};

// Bandwidth in Hz of a SetModulationParams bandwidth code, or 0 for an unknown code.
uint32_t bandwidthHz(uint8_t code);

// One symbol, in microseconds (fractional for the narrow bandwidths).
double symbolUs(uint8_t sf, uint32_t bw_hz);

// Whole frame of `len` payload bytes, in microseconds, rounded to the nearest microsecond. Long
// preambles at narrow bandwidths exceed 32 bits.
uint64_t timeOnAirUs(const LoraShape& shape, uint8_t len);

// From the first preamble symbol to the end of the explicit header: preamble, sync word and start of
// frame delimiter, then the first 8-symbol block that carries the header.
uint32_t headerEndUs(uint8_t sf, uint32_t bw_hz, uint16_t preamble);

} // namespace airlume
