/*
 * Brings the radio up with the room channel's settings, keeps it receiving, and decides from the
 * chip's interrupt flags whether a frame is on its way. startReceive() lets the detection flags be
 * recorded, and isReceiving() polls them, so the answer is only as fresh as the last poll. Between
 * polls the state is a start time and whether a header was seen, and forgetActivity() drops both
 * together.
 */
#include "CustomSX1262.h"

#include <Arduino.h>
#include <helpers/RadioPolicy.h>

#include <cstdio>

namespace {

// Start-up modem settings, the room channel's; the node applies its own right after.
constexpr float INIT_FREQ_MHZ = float(radio_policy::ROOM_CHANNEL.freq_mhz);
constexpr float INIT_BW_KHZ = radio_policy::ROOM_CHANNEL.bw_khz;
constexpr uint8_t INIT_SF = radio_policy::ROOM_CHANNEL.sf;
constexpr uint8_t INIT_CR = radio_policy::ROOM_CHANNEL.cr;
constexpr uint8_t SYNC_WORD_PRIVATE = radio_policy::ROOM_CHANNEL.sync_word;
constexpr int8_t INIT_POWER_DBM = radio_policy::ROOM_CHANNEL.power_dbm;
constexpr uint16_t INIT_PREAMBLE = 16;
constexpr float TCXO_VOLTAGE = 1.8f;
constexpr float CURRENT_LIMIT_MA = 140.0f;

// These flags are recorded in the chip's status, while the mask below picks the one that also
// raises DIO1.
constexpr uint32_t RX_IRQ_FLAGS = RADIOLIB_SX126X_IRQ_RX_DONE | RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED |
                                  RADIOLIB_SX126X_IRQ_HEADER_VALID | RADIOLIB_SX126X_IRQ_HEADER_ERR |
                                  RADIOLIB_SX126X_IRQ_CRC_ERR | RADIOLIB_SX126X_IRQ_TIMEOUT;
constexpr uint32_t RX_DIO1_MASK = RADIOLIB_SX126X_IRQ_RX_DONE;
// Every flag of frame detection: preamble, sync word, header valid, header error.
constexpr uint32_t DETECTION_FLAGS = RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED |
                                     RADIOLIB_SX126X_IRQ_SYNC_WORD_VALID | RADIOLIB_SX126X_IRQ_HEADER_VALID |
                                     RADIOLIB_SX126X_IRQ_HEADER_ERR;

} // namespace

bool CustomSX1262::std_init(SPIClass* /*spi*/) {
  int16_t status = begin(INIT_FREQ_MHZ, INIT_BW_KHZ, INIT_SF, INIT_CR, SYNC_WORD_PRIVATE, INIT_POWER_DBM,
                         INIT_PREAMBLE, TCXO_VOLTAGE, false);
  // A board without a TCXO refuses the TCXO command or cannot start its oscillator.
  if (status == RADIOLIB_ERR_SPI_CMD_INVALID || status == RADIOLIB_ERR_SPI_CMD_FAILED) {
    // A TCXO voltage of 0 makes the driver leave the TCXO control alone and run from a plain
    // crystal.
    status = begin(INIT_FREQ_MHZ, INIT_BW_KHZ, INIT_SF, INIT_CR, SYNC_WORD_PRIVATE, INIT_POWER_DBM,
                   INIT_PREAMBLE, 0.0f, false);
  }
  if (status != RADIOLIB_ERR_NONE) {
    printf("ERROR: radio init failed: %d\n", status);
    fflush(stdout);
    return false;
  }
  setCRC(1, 0x1D0F, 0x1021, true);
  setCurrentLimit(CURRENT_LIMIT_MA);
  setDio2AsRfSwitch(true);
  setRxBoostedGainMode(true, true);
  return true;
}

int16_t CustomSX1262::startReceive() {
  return SX126x::startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, RX_IRQ_FLAGS, RX_DIO1_MASK, 0);
}

bool CustomSX1262::isReceiving() {
  const uint32_t now = static_cast<uint32_t>(millis());
  const uint32_t irq = getIrqFlags();

  // Tested first, so a broken header ends the detection at once even if other flags are set;
  // clearing them keeps the next poll from reporting the same frame.
  if (irq & RADIOLIB_SX126X_IRQ_HEADER_ERR) {
    clearIrqFlags(DETECTION_FLAGS);
    forgetActivity();
    return false;
  }
  if (irq & RADIOLIB_SX126X_IRQ_HEADER_VALID) {
    // The clock restarts at the first poll that sees the header, so time spent on the preamble
    // does not count against the payload.
    if (!_headerSeen) {
      _headerSeen = true;
      _activityAt = now;
    }
    // With the default limit, a header first seen at 10000 counts as receiving up to 13934. The
    // unsigned difference stays right when millis() wraps.
    if (now - _activityAt <= _maxPayloadMillis) return true;
    clearIrqFlags(DETECTION_FLAGS);
    forgetActivity();
    return false;
  }
  if (_headerSeen) { // the header flag went: that frame is over
    forgetActivity();
    return false;
  }
  if (irq & RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED) {
    if (_activityAt == 0) _activityAt = now;
    if (now - _activityAt <= _preambleMillis) return true;
    // Only this flag is cleared, so a header flag raised since the read above survives for the
    // next poll.
    clearIrqFlags(RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED);
    _activityAt = 0;
    return false;
  }
  // With no detection flag left the start time goes too, so the next preamble gets its full time.
  forgetActivity();
  return false;
}

bool CustomSX1262::getRxBoostedGainMode() {
  uint8_t gain = 0;
  readRegister(RADIOLIB_SX126X_REG_RX_GAIN, &gain, 1);
  return gain == RADIOLIB_SX126X_RX_GAIN_BOOSTED;
}
