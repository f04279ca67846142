#pragma once
// LoRa symbol and frame timing from the modulation and packet settings, by the transceiver data
// sheet's formulas, and the SX126x bandwidth codes. The driver, the emulated chip, the medium server
// and the room client all time their frames with it, so that every party agrees on each frame's
// airtime to the microsecond.

#include <cstddef>
#include <cstdint>

namespace lora {

// One LoRa bandwidth of the SX126x: as a driver is given it, as SetModulationParams codes it, in Hz.
struct Bandwidth {
  float khz;
  uint8_t code;
  uint32_t hz;
};

// The bandwidth within 0.01 kHz of `khz`, or null when the chip has none there.
const Bandwidth* bandwidthForKhz(float khz);
// Bandwidth in Hz of a SetModulationParams bandwidth code, or 0 for an unknown code.
uint32_t bandwidthHz(uint8_t code);

struct Shape {
  uint8_t sf = 7;          // spreading factor 5..12
  uint32_t bw_hz = 125000; // bandwidth
  uint8_t cr = 5;          // coding-rate denominator 5..8
  uint16_t preamble = 8;   // programmed preamble symbols
  bool crc = true;         // payload CRC on
  bool implicit = false;   // implicit (fixed-length) header
  bool ldro = false;       // low-data-rate optimisation
};

// One symbol, in microseconds (fractional for the narrow bandwidths); 0 for a bandwidth of 0.
double symbolUs(uint8_t sf, uint32_t bw_hz);

// Low-data-rate optimisation is needed when a symbol lasts 16 ms or more.
bool needsLowDataRate(uint8_t sf, uint32_t bw_hz);

// Whole frame of `len` payload bytes, in microseconds, rounded to the nearest microsecond. Long
// preambles at narrow bandwidths exceed 32 bits.
uint64_t timeOnAirUs(const Shape& shape, size_t len);

// From the first preamble symbol to the end of the explicit header: preamble, sync word and start of
// frame delimiter, then the first 8-symbol block that carries the header.
uint32_t headerEndUs(uint8_t sf, uint32_t bw_hz, uint16_t preamble);

} // namespace lora
