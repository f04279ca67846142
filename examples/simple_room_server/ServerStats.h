/*
 * Holds one snapshot of the room's counters and radio readings and turns it into the bytes a
 * client receives. The fields are written one at a time instead of copying the struct, so the
 * host's byte order and padding do not reach the wire.
 */
#pragma once
// The statistics a client fetches with a stats request: 52 bytes, little-endian, no padding.

#include <cstddef>
#include <cstdint>

struct ServerStats {
  // Four 16-bit fields, eight 32-bit and six 16-bit: 8 + 32 + 12 = 52. A field added here must be
  // added to writeTo as well.
  static constexpr size_t SIZE = 52;

  uint16_t batt_milli_volts = 0;
  uint16_t curr_tx_queue_len = 0;
  int16_t noise_floor = 0;
  int16_t last_rssi = 0;
  uint32_t n_packets_recv = 0;
  uint32_t n_packets_sent = 0;
  uint32_t total_air_time_secs = 0;
  uint32_t total_up_time_secs = 0;
  uint32_t n_sent_flood = 0;
  uint32_t n_sent_direct = 0;
  uint32_t n_recv_flood = 0;
  uint32_t n_recv_direct = 0;
  uint16_t err_events = 0;
  int16_t last_snr = 0; // quarter dB
  uint16_t n_direct_dups = 0;
  uint16_t n_flood_dups = 0;
  uint16_t n_posted = 0;
  uint16_t n_post_push = 0;

  // Writes the SIZE bytes of the wire form; returns SIZE.
  size_t writeTo(uint8_t* dest) const {
    size_t pos = 0;
    auto put16 = [&](uint16_t v) {
      dest[pos++] = uint8_t(v);
      dest[pos++] = uint8_t(v >> 8);
    };
    // Low half first, so 0x01020304 goes out as 04 03 02 01.
    auto put32 = [&](uint32_t v) {
      put16(uint16_t(v));
      put16(uint16_t(v >> 16));
    };
    put16(batt_milli_volts);
    put16(curr_tx_queue_len);
    // The cast keeps the two's complement bits: -90 travels as 0xFFA6.
    put16(uint16_t(noise_floor));
    put16(uint16_t(last_rssi));
    put32(n_packets_recv);
    put32(n_packets_sent);
    put32(total_air_time_secs);
    put32(total_up_time_secs);
    put32(n_sent_flood);
    put32(n_sent_direct);
    put32(n_recv_flood);
    put32(n_recv_direct);
    put16(err_events);
    put16(uint16_t(last_snr));
    put16(n_direct_dups);
    put16(n_flood_dups);
    put16(n_posted);
    put16(n_post_push);
    return pos;
  }
};
