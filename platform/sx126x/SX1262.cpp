/*
 * Adds the high-power amplifier's set-up and the full start-up sequence to the common SX126x code.
 * The common part runs first because it resets the chip, which would discard a frequency or power
 * set earlier.
 */
#include "SX1262.h"

namespace {

constexpr uint8_t PA_DUTY_CYCLE = 0x04;
constexpr uint8_t PA_HP_MAX = 0x07;
constexpr uint8_t PA_DEVICE_SX1262 = 0x00;
constexpr uint8_t PA_LUT = 0x01;
constexpr uint8_t RAMP_200_US = 0x04;

} // namespace

SX1262::SX1262(Module* mod) : SX126x(mod) {}

int16_t SX1262::begin(float freq, float bw, uint8_t sf, uint8_t cr, uint8_t syncWord, int8_t power,
                      uint16_t preambleLength, float tcxoVoltage, bool useRegulatorLDO) {
  int16_t state = beginLora(bw, sf, cr, syncWord, preambleLength, tcxoVoltage, useRegulatorLDO);
  if (state != RADIOLIB_ERR_NONE) return state;
  if ((state = setFrequency(freq)) != RADIOLIB_ERR_NONE) return state;
  return setOutputPower(power);
}

int16_t SX1262::setOutputPower(int8_t power) {
  if (power < -9 || power > 22) return RADIOLIB_ERR_INVALID_OUTPUT_POWER;
  // Choosing the amplifier rewrites the current limit: keep the one that was set.
  uint8_t ocp = 0;
  // The limit has to be read before SetPaConfig goes out; the last line of this method writes it
  // back.
  int16_t state = readRegister(RADIOLIB_SX126X_REG_OCP_CONFIGURATION, &ocp, 1);
  if (state != RADIOLIB_ERR_NONE) return state;
  const uint8_t pa[4] = {PA_DUTY_CYCLE, PA_HP_MAX, PA_DEVICE_SX1262, PA_LUT};
  // The power travels as a two's complement byte: -9 dBm becomes 0xF7 and 22 dBm becomes 0x16.
  const uint8_t tx[2] = {uint8_t(power), RAMP_200_US};
  if ((state = command(RADIOLIB_SX126X_CMD_SET_PA_CONFIG, pa, sizeof(pa))) != RADIOLIB_ERR_NONE ||
      (state = command(RADIOLIB_SX126X_CMD_SET_TX_PARAMS, tx, sizeof(tx))) != RADIOLIB_ERR_NONE)
    return state;
  return writeRegister(RADIOLIB_SX126X_REG_OCP_CONFIGURATION, &ocp, 1);
}
