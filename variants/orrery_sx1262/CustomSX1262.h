#pragma once
// This node's SX1262: its start-up configuration, continuous reception that also reports preamble and
// header detection, and the detection itself, bounded in time so that a preamble without a header or a
// header flag that is never cleared cannot make the channel look busy for ever.

#include <SPI.h>
#include <SX1262.h>

#include <cstdint>

class CustomSX1262 : public SX1262 {
 public:
  explicit CustomSX1262(Module* mod) : SX1262(mod) {}

  // Start-up configuration; false (after one line on standard output) when the chip does not come up.
  // spi is not used: the hardware layer is given its bus ready-made.
  bool std_init(SPIClass* spi = nullptr);

  using SX126x::startReceive;
  // Continuous reception; only "frame received" reaches the interrupt line, the detection flags are
  // polled by isReceiving().
  int16_t startReceive() override;

  // True while a frame is arriving: a preamble for at most the preamble time, a valid header for at
  // most the longest payload time.
  bool isReceiving();
  bool getRxBoostedGainMode();

  void setPreambleMillis(uint32_t preambleMillis) { _preambleMillis = preambleMillis; }
  void setMaxPayloadMillis(uint32_t payloadMillis) { _maxPayloadMillis = payloadMillis; }

 private:
  void forgetActivity() {
    _activityAt = 0;
    _headerSeen = false;
  }

  uint32_t _preambleMillis = 66;
  uint32_t _maxPayloadMillis = 3934;
  uint32_t _activityAt = 0; // millis() when the preamble or header was first seen; 0 for none
  bool _headerSeen = false;
};
