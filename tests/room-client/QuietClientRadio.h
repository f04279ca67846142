#pragma once
// The room client's radio without a medium behind it, and the two datagrams by which the medium
// hands it a frame, for the client's receive fuzzers.

#include "EtherRadio.h"
#include "EtherWire.h"
#include "LoraSettings.h"

#include <cstring>

namespace roomclient {

// Sends nothing: what the client transmits goes nowhere.
class SilentRadio : public EtherRadio {
 public:
  using EtherRadio::EtherRadio;

 protected:
  void sendDatagram(const uint8_t*, size_t) override {}
};

// A frame as the medium hands it over on the client's own settings: its start, then its end,
// intact or corrupted.
inline void deliverFrameToRadio(EtherRadio& radio, const LoraSettings& settings, uint32_t frame_id,
                                const uint8_t* frame, size_t len, int16_t snr_x10, bool corrupted) {
  ether::RxStart s;
  s.frame_id = frame_id;
  s.params.frequency_hz = settings.frequencyHz();
  s.params.bandwidth_hz = settings.bandwidthHz();
  s.params.spreading_factor = settings.sf;
  s.params.coding_rate = settings.cr;
  s.params.sync_word = settings.sync_word;
  s.params.preamble_symbols = settings.preambleSymbols();
  s.params.flags = ether::FRAME_CRC_ON;
  s.airtime_us = 100000;
  s.payload_len = uint8_t(len);
  s.snr_x10 = snr_x10;
  uint8_t buf[ether::MAX_MESSAGE_SIZE];
  radio.handleDatagram(buf, ether::encodeRxStart(buf, radio.nodeId(), s));
  ether::RxEnd e;
  e.frame_id = frame_id;
  e.outcome = corrupted ? ether::OUTCOME_CORRUPTED : ether::OUTCOME_INTACT;
  e.snr_x10 = snr_x10;
  e.payload_len = uint8_t(len);
  std::memcpy(e.payload, frame, len);
  radio.handleDatagram(buf, ether::encodeRxEnd(buf, radio.nodeId(), e));
}

} // namespace roomclient
