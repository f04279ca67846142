#pragma once
// The client's radio settings, and the frame shape and time on air that follow from them (the
// timing itself is the shared LoRa library's, so the medium sees the same airtime as for the room's
// chip).

#include <LoraTiming.h>
#include <helpers/RadioPolicy.h>

#include <cstdint>

namespace roomclient {

struct LoraSettings {
  double freq_mhz = radio_policy::ROOM_CHANNEL.freq_mhz;
  double bw_khz = radio_policy::ROOM_CHANNEL.bw_khz;
  uint8_t sf = radio_policy::ROOM_CHANNEL.sf;              // spreading factor 5..12
  uint8_t cr = radio_policy::ROOM_CHANNEL.cr;              // coding-rate denominator 5..8
  int8_t power_dbm = radio_policy::ROOM_CHANNEL.power_dbm; // transmit power
  uint8_t sync_word = radio_policy::ROOM_CHANNEL.sync_word;
  bool crc = true;       // payload CRC on
  bool implicit = false; // implicit (fixed-length) header

  // The node's rule: 32 preamble symbols up to SF8, 16 above.
  uint16_t preambleSymbols() const { return radio_policy::preambleSymbols(sf); }
  // The frequency as the chip's register holds it, converted back to Hz.
  uint32_t frequencyHz() const;
  uint32_t bandwidthHz() const;
  bool valid() const;
  // Spreading factor, bandwidth, coding rate, preamble, header and CRC, with the low-data-rate
  // optimisation that the bandwidth and spreading factor call for.
  lora::Shape shape() const;
};

// Whole frame of len payload bytes, in microseconds, rounded to the nearest microsecond.
uint32_t timeOnAirMicros(const LoraSettings& s, int len);

} // namespace roomclient
