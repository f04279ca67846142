#pragma once
// The dispatcher's radio for this node's SX1262: header detection, the instantaneous RSSI, packet
// scores at the chip's real spreading factor, modem settings and the receiver gain reset.

#include <helpers/radiolib/RadioLibWrapper.h>

#include "CustomSX1262.h"

// Resets the receiver's automatic gain control: warm sleep, wake, full calibration, then the image
// calibration, the RF switch and the receive gain again. Reception restarts with the next read.
void sx126xResetAGC(SX126x& radio, bool rx_boost_gain);

class CustomSX1262Wrapper : public RadioLibWrapper {
 public:
  CustomSX1262Wrapper(CustomSX1262& radio, mesh::MainBoard& board) : RadioLibWrapper(radio, board) {}

  float packetScore(float snr, int packet_len) override {
    return packetScoreInt(snr, chip().getSpreadingFactor(), packet_len);
  }
  float getLastRSSI() override { return chip().getRSSI(true); }
  float getLastSNR() override { return chip().getSNR(); }
  bool isReceivingPacket() override { return chip().isReceiving(); }
  // Boosted gain is read before the reset and restored by it.
  void doResetAGC() override { sx126xResetAGC(chip(), getRxBoostedGainMode()); }
  void powerOff() override { chip().sleep(false); }
  // Applies the four settings; when the chip refuses any of them the previous four are applied again,
  // so the radio never runs half-configured.
  void setParams(float freq, float bw, uint8_t sf, uint8_t cr) override;
  float getCurrentRSSI() override { return chip().getRSSI(false); }
  uint8_t getSpreadingFactor() override { return chip().getSpreadingFactor(); }
  bool setRxBoostedGainMode(bool en) override {
    return chip().setRxBoostedGainMode(en, true) == RADIOLIB_ERR_NONE;
  }
  bool getRxBoostedGainMode() override { return chip().getRxBoostedGainMode(); }

 private:
  // The driver given to the constructor.
  CustomSX1262& chip() { return static_cast<CustomSX1262&>(_radio); }
  bool applyModem(float freq, float bw, uint8_t sf, uint8_t cr);
};
