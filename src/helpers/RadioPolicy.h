#pragma once
// The radio policy that a room server and its clients share: the channel a fresh room and its
// clients meet on, how many preamble symbols a frame has at a spreading factor, the SNR below which
// a frame cannot be demodulated, and the score a received frame gets from its SNR and length. The
// node's radio wrapper and the room client's radio both follow it.

#include <cstdint>

namespace radio_policy {

// A channel and the transmit power on it.
struct Channel {
  double freq_mhz;
  float bw_khz;
  uint8_t sf; // spreading factor
  uint8_t cr; // coding-rate denominator
  int8_t power_dbm;
  uint8_t sync_word;
};

// Where a room without preferences and its clients meet.
inline constexpr Channel ROOM_CHANNEL{869.618, 62.5f, 8, 5, 22, 0x12};

// 32 preamble symbols up to spreading factor 8, 16 above.
constexpr uint16_t preambleSymbols(uint8_t sf) {
  return sf <= 8 ? 32 : 16;
}

// The SNR, dB, below which a frame of spreading factor 7 to 12 is not demodulated.
inline constexpr float SNR_LIMITS[] = {-7.5f, -10.0f, -12.5f, -15.0f, -17.5f, -20.0f};
constexpr uint8_t MIN_SCORED_SF = 7;
constexpr uint8_t MAX_SCORED_SF = 12;

// 0 to 1: how far the SNR lies above the demodulation floor of sf, less a penalty for long frames;
// 0 for spreading factors outside 7 to 12.
float packetScore(float snr, uint8_t sf, int packet_len);

} // namespace radio_policy
