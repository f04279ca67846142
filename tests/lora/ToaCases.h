#pragma once
// The one table of time-on-air cases, explicit header, CRC on, run against the shared timing, the
// driver and chip, and the room client. The first seven rows are worked data-sheet examples
// (SF8/62.5 kHz/4:5 with 16 and 32 preamble symbols; SF9/125 kHz/8 symbols); the last two take the
// low-data-rate branch (SF10 at 62.5 kHz) and the SF5/SF6 branch.

#include <cstdint>

struct ToaCase {
  uint8_t sf;
  float bw_khz;
  uint32_t bw_hz;
  uint8_t bw_code;
  uint8_t cr;
  uint16_t preamble;
  uint8_t len;
  bool ldro;
  uint32_t us;
};

inline const ToaCase TOA_CASES[] = {
    {8, 62.5f, 62500, 0x03, 5, 16, 20, false, 238592},   {8, 62.5f, 62500, 0x03, 5, 16, 100, false, 648192},
    {8, 62.5f, 62500, 0x03, 5, 16, 255, false, 1446912}, {8, 62.5f, 62500, 0x03, 5, 32, 20, false, 304128},
    {8, 62.5f, 62500, 0x03, 5, 32, 100, false, 713728},  {8, 62.5f, 62500, 0x03, 5, 32, 255, false, 1512448},
    {9, 125.0f, 125000, 0x04, 5, 8, 13, false, 164864},  {10, 62.5f, 62500, 0x03, 5, 16, 20, true, 954368},
    {6, 125.0f, 125000, 0x04, 5, 12, 10, false, 23680},
};
