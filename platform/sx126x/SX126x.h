#pragma once
// Driver of the Semtech SX126x LoRa transceivers through their SPI command set. LoRa only, explicit
// header. Every operation returns a status of RadioStatus.h unless it says otherwise.

#include <cstddef>
#include <cstdint>

#include "Module.h"
#include "PhysicalLayer.h"
#include "RadioStatus.h"
#include "SX126xCommands.h"

class SX126x : public PhysicalLayer {
 public:
  explicit SX126x(Module* mod);

  Module* getMod() { return _mod; }

  // Reset pulse, then waits until the chip takes commands and checks its version string.
  int16_t reset();

  int16_t standby() override;
  // wakeup: first a one-byte no-op frame, whose chip-select edge wakes a sleeping chip.
  int16_t standby(uint8_t mode, bool wakeup = true);
  int16_t sleep() override;
  // Warm sleep keeps the configuration; cold sleep loses it.
  int16_t sleep(bool retainConfig);

  int16_t startReceive() override;
  // timeout in 15.625 us steps (RADIOLIB_SX126X_RX_TIMEOUT_INF: continuous); irqFlags are the
  // interrupt register bits to enable and irqMask those routed to DIO1; len 0 accepts any length.
  int16_t startReceive(uint32_t timeout, uint32_t irqFlags, uint32_t irqMask, size_t len);
  int16_t startTransmit(const uint8_t* data, size_t len, uint8_t addr = 0) override;
  int16_t finishTransmit() override;
  int16_t readData(uint8_t* data, size_t len) override;
  size_t getPacketLength(bool update = true) override;
  int16_t scanChannel() override;

  // Interrupt register bits (0 when the chip cannot be read), and clearing some of them.
  uint32_t getIrqFlags();
  int16_t clearIrqFlags(uint32_t irq);

  // packet: the signal RSSI of the last frame; otherwise the instantaneous RSSI of the channel.
  float getRSSI() override;
  float getRSSI(bool packet);
  float getSNR() override;
  uint32_t getTimeOnAir(size_t len) override;

  // Settings. freq in MHz (150 to 960), bw in kHz (7.8 to 500), sf 5 to 12, cr the denominator 5 to 8.
  int16_t setFrequency(float freq);
  int16_t setBandwidth(float bw);
  int16_t setSpreadingFactor(uint8_t sf);
  int16_t setCodingRate(uint8_t cr, bool longInterleave = false);
  int16_t setSyncWord(uint8_t syncWord);
  int16_t setPreambleLength(size_t len) override;
  // LoRa has one CRC: on when len is not 0; the other arguments serve other modems.
  int16_t setCRC(uint8_t len, uint16_t initial = 0x1D0F, uint16_t polynomial = 0x1021, bool inverted = true);
  int16_t setCurrentLimit(float currentLimit);
  int16_t setDio2AsRfSwitch(bool enable = true);
  // persist: keep the setting through warm sleep (the register joins the retention list).
  int16_t setRxBoostedGainMode(bool rxbgm, bool persist = true);
  int16_t setTCXO(float voltage, uint32_t delayUs = 5000);
  int16_t calibrateImage(float freq);

  int16_t readRegister(uint16_t addr, uint8_t* data, size_t numBytes);
  int16_t writeRegister(uint16_t addr, const uint8_t* data, size_t numBytes);

  void setPacketReceivedAction(void (*func)(void)) override;

  float getFrequency() const { return _freq_mhz; }
  float getBandwidth() const { return _bw_khz; }
  uint8_t getSpreadingFactor() const { return _sf; }
  uint8_t getCodingRate() const { return _cr; }
  size_t getPreambleLength() const { return _preamble; }

 protected:
  // Everything of start-up that does not depend on the chip variant.
  int16_t beginLora(float bw, uint8_t sf, uint8_t cr, uint8_t syncWord, uint16_t preambleLength,
                    float tcxoVoltage, bool useRegulatorLDO);
  void randomBytes(uint8_t* out, size_t len) override;

  int16_t command(uint8_t cmd, const uint8_t* params, size_t len);
  int16_t query(uint8_t cmd, uint8_t* reply, size_t len);
  int16_t setModulationParams();
  int16_t setPacketParams(uint8_t payloadLen);
  int16_t setDioIrqParams(uint16_t irqFlags, uint16_t dio1Mask);
  int16_t setBufferBaseAddress();
  int16_t setRx(uint32_t timeout);
  int16_t updateBits(uint16_t addr, uint8_t mask, uint8_t value);

  Module* _mod;

 private:
  bool versionMatches();

  float _freq_mhz = 0;
  float _image_mhz = 0; // frequency of the last image calibration, 0 for none
  float _bw_khz = 125.0f;
  uint8_t _bw_code = 0x04;
  uint8_t _sf = 7;
  uint8_t _cr = 5;
  uint16_t _preamble = 8;
  bool _crc_on = true;
  size_t _rx_len = 0;
};
