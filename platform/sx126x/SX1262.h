#pragma once
// The SX1262: the SX126x with the high-power amplifier (-9 to +22 dBm).

#include "SX126x.h"

class SX1262 : public SX126x {
 public:
  explicit SX1262(Module* mod);

  // Resets and configures the chip for LoRa: freq MHz, bw kHz, spreading factor, coding-rate
  // denominator, one-byte sync word, power dBm, preamble symbols, TCXO voltage on DIO3 (0: none) and
  // the regulator (LDO, or the DC-DC converter when false).
  int16_t begin(float freq, float bw, uint8_t sf, uint8_t cr, uint8_t syncWord, int8_t power,
                uint16_t preambleLength, float tcxoVoltage, bool useRegulatorLDO);

  int16_t setOutputPower(int8_t power) override;
};
