#pragma once
// The LoRaTap header (link type 270), version 0: the 15 bytes in front of every captured LoRa frame,
// big-endian, that tell a capture reader the channel and the signal it was heard with.

#include "EtherWire.h"

#include <cstddef>
#include <cstdint>

namespace ether {

constexpr uint32_t LINKTYPE_LORATAP = 270;
constexpr size_t LORATAP_HEADER_SIZE = 15;

// The bandwidth in 125 kHz steps, the unit of the header: the nearest step, and at least 1, so that
// 62.5 kHz (no step of its own) is written as 125 kHz.
uint8_t loraTapBandwidth(uint32_t bandwidth_hz);

// Writes the header for a frame with these settings. `received` says whether rssi and snr are those
// of a reception; a frame as sent carries zero signal fields.
void writeLoraTapHeader(uint8_t* out, const RadioParams& params, bool received, int16_t rssi_x10,
                        int16_t snr_x10);

} // namespace ether
