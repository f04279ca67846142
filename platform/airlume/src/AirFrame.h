#pragma once
// A LoRa frame as it travels the simulated medium, and the two halves of its reception.

#include <cstdint>

namespace airlume {

constexpr uint8_t FRAME_CRC_ON = 0x01;
constexpr uint8_t FRAME_IMPLICIT_HEADER = 0x02;
constexpr uint8_t FRAME_INVERTED_IQ = 0x04;

constexpr uint8_t OUTCOME_INTACT = 0;
constexpr uint8_t OUTCOME_CORRUPTED = 1;

// The transmitter's settings that decide who can demodulate the frame.
struct RadioParams {
  uint32_t freq_hz = 0;
  uint32_t bw_hz = 0;
  uint8_t sf = 0;
  uint8_t cr = 0;        // coding-rate denominator 5..8
  uint8_t sync_word = 0; // one-byte form (0x12 private, 0x34 public)
  int8_t power_dbm = 0;
  uint16_t preamble = 0;
  uint8_t flags = 0; // FRAME_*
};

struct AirFrame {
  RadioParams radio;
  uint32_t airtime_us = 0;
  uint8_t len = 0;
  uint8_t payload[255] = {};
};

// A frame has begun to arrive; it ends airtime_us later.
struct RxStart {
  uint32_t frame_id = 0;
  uint32_t sender = 0;
  RadioParams radio;
  uint32_t airtime_us = 0;
  int16_t rssi_x10 = 0; // dBm x 10
  int16_t snr_x10 = 0;  // dB x 10
  uint8_t len = 0;
};

// The frame has ended, intact or corrupted by a collision.
struct RxEnd {
  uint32_t frame_id = 0;
  uint8_t outcome = OUTCOME_INTACT;
  int16_t rssi_x10 = 0;
  int16_t snr_x10 = 0;
  uint8_t len = 0;
  uint8_t payload[255] = {};
};

} // namespace airlume
