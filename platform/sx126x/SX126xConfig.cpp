// SX126x: modem settings, power-related settings and time on air.

#include <cmath>

#include "SX126x.h"

#include <LoraTiming.h>

namespace {

// Image calibration bands: the band edges in 4 MHz steps.
struct ImageBand {
  // Limits in MHz, both inclusive; f1 and f2 are the bytes sent to the chip. For 902 to 928 MHz,
  // 0xE1 (225) and 0xE9 (233) stand for 900 and 932 MHz, so the calibrated span encloses the band.
  float low, high;
  uint8_t f1, f2;
};

constexpr ImageBand IMAGE_BANDS[] = {
    {430.0f, 440.0f, 0x6B, 0x6F}, {470.0f, 510.0f, 0x75, 0x81}, {779.0f, 787.0f, 0xC1, 0xC5},
    {863.0f, 870.0f, 0xD7, 0xDB}, {902.0f, 928.0f, 0xE1, 0xE9},
};

// The index in this table is the code sent to the chip, so the order of the entries matters.
constexpr float TCXO_VOLTAGES[] = {1.6f, 1.7f, 1.8f, 2.2f, 2.4f, 2.7f, 3.0f, 3.3f};

// The low-data-rate optimisation, which both ends must agree on, follows the bandwidth and spreading factor.
bool needsLdro(uint8_t sf, uint8_t bw_code) {
  return lora::needsLowDataRate(sf, lora::bandwidthHz(bw_code));
}

} // namespace

// The setters for bandwidth, spreading factor and coding rate store their field first and then
// come here, because one command carries all the values together. A failed command therefore
// leaves the new value in the field, and the next successful call sends it.
int16_t SX126x::setModulationParams() {
  // Coding rate denominators 5 to 8 become codes 1 to 4. The low-data-rate flag is worked out anew
  // on each send, so changing only the bandwidth or only the spreading factor cannot leave it
  // stale.
  const uint8_t p[4] = {_sf, _bw_code, uint8_t(_cr - 4), uint8_t(needsLdro(_sf, _bw_code) ? 1 : 0)};
  return command(RADIOLIB_SX126X_CMD_SET_MODULATION_PARAMS, p, sizeof(p));
}

int16_t SX126x::setPacketParams(uint8_t payloadLen) {
  // Standard IQ wants bit 2 of the IQ register set (a known fault of the chip otherwise).
  int16_t state = updateBits(RADIOLIB_SX126X_REG_IQ_CONFIG, 0x04, 0x04);
  if (state != RADIOLIB_ERR_NONE) return state;
  const uint8_t p[6] = {uint8_t(_preamble >> 8),    uint8_t(_preamble),
                        0x00 /* explicit header */, payloadLen,
                        uint8_t(_crc_on ? 1 : 0),   0x00 /* standard IQ */};
  return command(RADIOLIB_SX126X_CMD_SET_PACKET_PARAMS, p, sizeof(p));
}

int16_t SX126x::setFrequency(float freq) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(freq >= 150.0f && freq <= 960.0f)) return RADIOLIB_ERR_INVALID_FREQUENCY;
  // Image calibration holds for nearby frequencies: going from 868 to 869 MHz skips it, going from
  // 868 to 915 MHz repeats it. If it fails, the old frequency stays set.
  if (_image_mhz == 0.0f || std::fabs(freq - _image_mhz) >= 20.0f) {
    int16_t state = calibrateImage(freq);
    if (state != RADIOLIB_ERR_NONE) return state;
  }
  // A float carries about 60 Hz at these frequencies: round to 100 Hz, then to the chip's steps of
  // 32 MHz / 2^25.
  uint64_t hundreds_hz = uint64_t(std::llround(double(freq) * 10000.0));
  // The product needs 64 bits. For 868 MHz, 8680000 * 2^25 / 320000 gives 910163968, or
  // 0x36400000, sent high byte first.
  uint32_t reg = uint32_t(hundreds_hz * (uint64_t(1) << 25) / 320000u);
  const uint8_t p[4] = {uint8_t(reg >> 24), uint8_t(reg >> 16), uint8_t(reg >> 8), uint8_t(reg)};
  int16_t state = command(RADIOLIB_SX126X_CMD_SET_RF_FREQUENCY, p, sizeof(p));
  if (state == RADIOLIB_ERR_NONE) _freq_mhz = freq;
  return state;
}

int16_t SX126x::calibrateImage(float freq) {
  // Fallback for a frequency outside the table: a span of at least 4 MHz to each side, widened to
  // whole steps. 600 MHz gives 149 and 151, that is 596 to 604 MHz.
  uint8_t band[2] = {uint8_t(std::floor((freq - 4.0f) / 4.0f)), uint8_t(std::ceil((freq + 4.0f) / 4.0f))};
  for (const ImageBand& b : IMAGE_BANDS) {
    if (freq >= b.low && freq <= b.high) {
      band[0] = b.f1;
      band[1] = b.f2;
    }
  }
  int16_t state = command(RADIOLIB_SX126X_CMD_CALIBRATE_IMAGE, band, sizeof(band));
  if (state == RADIOLIB_ERR_NONE) _image_mhz = freq;
  return state;
}

int16_t SX126x::setBandwidth(float bw) {
  const lora::Bandwidth* b = lora::bandwidthForKhz(bw);
  if (b == nullptr) return RADIOLIB_ERR_INVALID_BANDWIDTH;
  // Code and kHz value come from the same table entry, so the two fields always agree.
  _bw_code = b->code;
  _bw_khz = b->khz;
  return setModulationParams();
}

int16_t SX126x::setSpreadingFactor(uint8_t sf) {
  if (sf < 5 || sf > 12) return RADIOLIB_ERR_INVALID_SPREADING_FACTOR;
  _sf = sf;
  return setModulationParams();
}

// The chip has no long interleaver: only the four standard rates.
int16_t SX126x::setCodingRate(uint8_t cr, bool longInterleave) {
  if (cr < 5 || cr > 8 || longInterleave) return RADIOLIB_ERR_INVALID_CODING_RATE;
  _cr = cr;
  return setModulationParams();
}

int16_t SX126x::setSyncWord(uint8_t syncWord) {
  // Each nibble of the sync word goes into the high half of its own register, with 4 as the low
  // half: 0x12 becomes 0x14, 0x24.
  const uint8_t regs[2] = {uint8_t((syncWord & 0xF0) | 0x04), uint8_t((syncWord & 0x0F) << 4 | 0x04)};
  return writeRegister(RADIOLIB_SX126X_REG_LORA_SYNC_WORD_MSB, regs, sizeof(regs));
}

int16_t SX126x::setPreambleLength(size_t len) {
  if (len == 0 || len > 0xFFFF) return RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH;
  _preamble = uint16_t(len);
  // The command carries the payload length along with the preamble, and no frame is at hand here,
  // so the largest length is sent.
  return setPacketParams(0xFF);
}

int16_t SX126x::setCRC(uint8_t len, uint16_t /*initial*/, uint16_t /*polynomial*/, bool /*inverted*/) {
  _crc_on = len != 0;
  return setPacketParams(0xFF);
}

int16_t SX126x::setCurrentLimit(float currentLimit) {
  if (!(currentLimit >= 0.0f && currentLimit <= 140.0f)) return RADIOLIB_ERR_INVALID_CURRENT_LIMIT;
  // The register counts in steps of 2.5 mA and the cast rounds down: 140 gives 56, while 61 gives
  // 24, which is 60 mA.
  const uint8_t raw = uint8_t(currentLimit / 2.5f);
  return writeRegister(RADIOLIB_SX126X_REG_OCP_CONFIGURATION, &raw, 1);
}

int16_t SX126x::setDio2AsRfSwitch(bool enable) {
  const uint8_t en = enable ? 1 : 0;
  return command(RADIOLIB_SX126X_CMD_SET_DIO2_AS_RF_SWITCH_CTRL, &en, 1);
}

int16_t SX126x::setRxBoostedGainMode(bool rxbgm, bool persist) {
  int16_t state;
  if (persist) {
    // Retention list: a count, then up to four big-endian register addresses.
    uint8_t list[9] = {};
    if ((state = readRegister(RADIOLIB_SX126X_REG_RETENTION_LIST, list, sizeof(list))) != RADIOLIB_ERR_NONE)
      return state;
    // A count above four cannot be a valid list, so the list is treated as empty and rebuilt from
    // the first slot.
    uint8_t count = list[0] > 4 ? 0 : list[0];
    bool listed = false;
    for (uint8_t i = 0; i < count; i++)
      listed |= (list[1 + 2 * i] << 8 | list[2 + 2 * i]) == RADIOLIB_SX126X_REG_RX_GAIN;
    // Appends only when the register is missing, so repeated calls add no duplicates. With one
    // entry present, the address goes into bytes 3 and 4 and the count becomes 2.
    if (!listed && count < 4) {
      list[1 + 2 * count] = uint8_t(RADIOLIB_SX126X_REG_RX_GAIN >> 8);
      list[2 + 2 * count] = uint8_t(RADIOLIB_SX126X_REG_RX_GAIN);
      list[0] = uint8_t(count + 1);
      if ((state = writeRegister(RADIOLIB_SX126X_REG_RETENTION_LIST, list, sizeof(list))) !=
          RADIOLIB_ERR_NONE)
        return state;
    }
  }
  const uint8_t gain = rxbgm ? RADIOLIB_SX126X_RX_GAIN_BOOSTED : RADIOLIB_SX126X_RX_GAIN_POWER_SAVING;
  return writeRegister(RADIOLIB_SX126X_REG_RX_GAIN, &gain, 1);
}

int16_t SX126x::setTCXO(float voltage, uint32_t delayUs) {
  // 0xFF marks no match; the table's indexes stay far below it. The loop compares with a tolerance
  // because decimal voltages are not exact in a float.
  uint8_t code = 0xFF;
  for (uint8_t i = 0; i < sizeof(TCXO_VOLTAGES) / sizeof(TCXO_VOLTAGES[0]); i++)
    if (std::fabs(voltage - TCXO_VOLTAGES[i]) < 0.001f) code = i;
  if (code == 0xFF) return RADIOLIB_ERR_INVALID_TCXO_VOLTAGE;
  int16_t state = standby(RADIOLIB_SX126X_STANDBY_RC, false);
  if (state != RADIOLIB_ERR_NONE) return state;
  uint8_t errors[2] = {};
  query(RADIOLIB_SX126X_CMD_GET_DEVICE_ERRORS, errors, 2);
  if (errors[0] != 0 || errors[1] != 0) {
    const uint8_t none[2] = {0, 0};
    command(RADIOLIB_SX126X_CMD_CLEAR_DEVICE_ERRORS, none, 2);
  }
  // The default 5000 us gives 320 steps, sent as the three bytes 0x00, 0x01, 0x40. The 64-bit
  // product keeps long delays from overflowing before the division.
  const uint32_t ticks = uint32_t(uint64_t(delayUs) * 64u / 1000u); // steps of 15.625 us
  const uint8_t p[4] = {code, uint8_t(ticks >> 16), uint8_t(ticks >> 8), uint8_t(ticks)};
  return command(RADIOLIB_SX126X_CMD_SET_DIO3_AS_TCXO_CTRL, p, sizeof(p));
}

// Explicit header; a longer payload than the chip's buffer counts as a full one.
uint32_t SX126x::getTimeOnAir(size_t len) {
  // Computed from the stored settings without asking the chip, using the same low-data-rate rule
  // as setModulationParams(), so the estimate matches what is sent on air.
  lora::Shape shape;
  shape.sf = _sf;
  shape.bw_hz = lora::bandwidthHz(_bw_code);
  shape.cr = _cr;
  shape.preamble = _preamble;
  shape.crc = _crc_on;
  shape.ldro = needsLdro(_sf, _bw_code);
  return lora::timeOnAirUs(shape, len > 255 ? 255 : len);
}
