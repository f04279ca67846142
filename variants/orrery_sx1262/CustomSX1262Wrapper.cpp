/*
 * Recalibrates the receiver and changes modem settings as a unit. setParams() remembers the
 * settings in force, tries the new ones through applyModem() and goes back on a refusal. Either
 * way it then derives the time limits that isReceiving() works with, so they match what the chip
 * runs.
 */
#include "CustomSX1262Wrapper.h"

#include <Arduino.h>

namespace {

constexpr unsigned long CALIBRATION_WAIT_MS = 5;
constexpr unsigned long BUSY_TIMEOUT_MS = 50;

} // namespace

void sx126xResetAGC(SX126x& radio, bool rx_boost_gain) {
  Module* mod = radio.getMod();
  ArduinoHal* hal = mod->hal;
  radio.sleep(true);
  radio.standby(RADIOLIB_SX126X_STANDBY_RC, true);
  const uint8_t all_blocks = RADIOLIB_SX126X_CALIBRATE_ALL;
  mod->SPIwriteStream(RADIOLIB_SX126X_CMD_CALIBRATE, &all_blocks, 1, true, false);
  hal->delay(CALIBRATION_WAIT_MS);
  // The chip holds its busy line high while it calibrates; the limit keeps a line stuck high from
  // hanging the caller.
  const unsigned long start = hal->millis();
  while (hal->digitalRead(mod->getGpio()) == HIGH && hal->millis() - start < BUSY_TIMEOUT_MS) hal->yield();
  // Image calibration depends on the frequency band, so it is done for the current frequency after
  // the full one.
  radio.calibrateImage(radio.getFrequency());
  radio.setDio2AsRfSwitch(true);
  radio.setRxBoostedGainMode(rx_boost_gain, true);
}

bool CustomSX1262Wrapper::applyModem(float freq, float bw, uint8_t sf, uint8_t cr) {
  CustomSX1262& sx = chip();
  bool ok = sx.setFrequency(freq) == RADIOLIB_ERR_NONE;
  // "ok" stands last so that each setter still runs after an earlier refusal.
  ok = sx.setSpreadingFactor(sf) == RADIOLIB_ERR_NONE && ok;
  ok = sx.setBandwidth(bw) == RADIOLIB_ERR_NONE && ok;
  ok = sx.setCodingRate(cr, false) == RADIOLIB_ERR_NONE && ok;
  return ok;
}

void CustomSX1262Wrapper::setParams(float freq, float bw, uint8_t sf, uint8_t cr) {
  CustomSX1262& sx = chip();
  // Read before applyModem(), whose setters replace these values.
  const float old_freq = sx.getFrequency(), old_bw = sx.getBandwidth();
  const uint8_t old_sf = sx.getSpreadingFactor(), old_cr = sx.getCodingRate();
  if (!applyModem(freq, bw, sf, cr)) {
    portduinoError(
        "radio: settings %.3f MHz, %.2f kHz, SF%u, CR 4/%u refused; keeping %.3f MHz, %.2f kHz, SF%u, "
        "CR 4/%u",
        double(freq), double(bw), unsigned(sf), unsigned(cr), double(old_freq), double(old_bw),
        unsigned(old_sf), unsigned(old_cr));
    applyModem(old_freq, old_bw, old_sf, old_cr);
    // From here on the arguments hold the settings in force, for the preamble and the limits
    // below.
    freq = old_freq;
    bw = old_bw;
    sf = old_sf;
    cr = old_cr;
  }
  updatePreamble(sf);
  PacketMillis limits = calcMaxPacketMillis(sf, bw, cr, preambleLengthForSF(sf));
  sx.setPreambleMillis(limits.preamble_ms);
  sx.setMaxPayloadMillis(limits.max_payload_ms);
}
