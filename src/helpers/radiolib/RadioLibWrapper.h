#pragma once
// The dispatcher's radio on top of a LoRa transceiver driver.
//
// The wrapper keeps the chip listening, turns its single interrupt line into "frame received" and
// "transmission done", counts packets, estimates airtime, scores received frames, measures the noise
// floor between frames and decides before each transmission whether the channel is busy. The chip
// subclass supplies header detection, the instantaneous RSSI and the modem settings.

#include <Dispatcher.h>
#include <PhysicalLayer.h>
#include <Varnholt.h>
#include <helpers/RadioPolicy.h>

#include <cstdint>

class RadioLibWrapper : public mesh::Radio {
 public:
  // Samples that make one noise-floor measurement.
  static constexpr uint16_t NUM_NOISE_FLOOR_SAMPLES = 64;
  // A sample counts only when it is below the floor plus this many dB.
  static constexpr int SAMPLING_THRESHOLD = 14;
  static constexpr int16_t MIN_NOISE_FLOOR = -120;

  // Preamble milliseconds and the longest payload milliseconds at some modem settings.
  struct PacketMillis {
    uint32_t preamble_ms;
    uint32_t max_payload_ms;
  };

  RadioLibWrapper(PhysicalLayer& radio, mesh::MainBoard& board) : _radio(radio), _board(board) {}

  // mesh::Radio
  void begin() override;
  int recvRaw(uint8_t* bytes, int sz) override;
  uint32_t getEstAirtimeFor(int len_bytes) override;
  float packetScore(float snr, int packet_len) override { return packetScoreInt(snr, 10, packet_len); }
  bool startSendRaw(const uint8_t* bytes, int len) override;
  bool isSendComplete() override;
  void onSendFinished() override;
  void loop() override;
  int getNoiseFloor() override { return _noise_floor; }
  void triggerNoiseFloorCalibrate(int threshold) override;
  void setCADEnabled(bool enable) override { _cad_enabled = enable; }
  void resetAGC() override;
  bool isInRecvMode() override;
  int pollMillis() override;
  bool isReceiving() override { return isReceivingPacket() || isChannelActive(); }
  float getLastRSSI() override { return _radio.getRSSI(); }
  float getLastSNR() override { return _radio.getSNR(); }

  // True while the chip is picking up a frame (preamble or header seen).
  virtual bool isReceivingPacket() = 0;
  // Resets the receiver's automatic gain control; by default a sleep that keeps the configuration.
  virtual void doResetAGC() { _radio.sleep(); }
  virtual void powerOff() { _radio.sleep(); }
  // freq in MHz, bw in kHz, sf the spreading factor, cr the coding-rate denominator.
  virtual void setParams(float freq, float bw, uint8_t sf, uint8_t cr) = 0;
  // The channel's RSSI now, in dBm (not the last frame's).
  virtual float getCurrentRSSI() = 0;
  virtual uint8_t getSpreadingFactor() { return 8; }
  // Channel activity detection: the driver's status, RADIOLIB_CHANNEL_FREE when nothing is heard.
  virtual int16_t performChannelScan() { return _radio.scanChannel(); }
  virtual bool setRxBoostedGainMode(bool /*enable*/) { return false; }
  virtual bool getRxBoostedGainMode() { return false; }
  virtual bool configSideDetectors(const uint8_t* /*sideDetSFs*/, int /*num*/, float /*bw*/) { return false; }

  void idle();
  void startRecv();
  // Listen before talk: interference above the noise floor, or (when enabled) activity found by a scan.
  bool isChannelActive();
  // A random number from the chip, for seeding the fast random source once.
  int32_t getRngSeed() { return _radio.random(2147483647); }
  void setTxPower(int8_t dbm) { _radio.setOutputPower(dbm); }

  uint32_t getPacketsRecv() const { return n_recv; }
  uint32_t getPacketsSent() const { return n_sent; }
  uint32_t getPacketsRecvErrors() const { return n_recv_errors; }
  void resetStats() { n_recv = n_sent = n_recv_errors = 0; }

  // The preamble of the radio policy: 32 symbols up to spreading factor 8, 16 above.
  static uint16_t preambleLengthForSF(uint8_t sf) { return radio_policy::preambleSymbols(sf); }
  void updatePreamble(uint8_t sf);
  // How long a preamble (with the header) and the longest payload last at these settings; the payload
  // time comes from the driver's time on air at its current settings.
  PacketMillis calcMaxPacketMillis(uint8_t sf, float bw, uint8_t cr, uint16_t preambleSymbols);
  // The radio policy's score: 0 to 1, how far the SNR lies above the demodulation floor of sf, less
  // a penalty for long frames.
  static float packetScoreInt(float snr, uint8_t sf, int packet_len);

 protected:
  PhysicalLayer& _radio;
  mesh::MainBoard& _board;
  uint32_t n_recv = 0;
  uint32_t n_sent = 0;
  uint32_t n_recv_errors = 0;
  int16_t _noise_floor = 0;
  int16_t _threshold = 0;
  bool _cad_enabled = false;
  uint16_t _num_floor_samples = 0;
  int32_t _floor_sample_sum = 0;
  bool _sample_refused = false;
  uint8_t _preamble_sf = 0;
};
