// SX126x: start-up, modes, transmission, reception, channel scan and the chip's readings.

#include "SX126x.h"

#include <LoraTiming.h>

#include <cstring>

namespace {

constexpr uint8_t PACKET_TYPE_LORA = 0x01;
constexpr uint8_t FALLBACK_STDBY_RC = 0x20;
constexpr uint8_t SLEEP_WARM_START = 0x04;
constexpr uint8_t REGULATOR_LDO = 0x00;
constexpr uint8_t REGULATOR_DC_DC = 0x01;
constexpr uint8_t CAD_ON_4_SYMB = 0x02;
constexpr uint8_t CAD_DET_MIN = 10;
constexpr uint8_t CAD_GOTO_STDBY = 0x00;
// A freshly reset chip takes this long at most before it accepts commands.
constexpr unsigned long RESET_READY_MS = 100;
constexpr int RESET_ATTEMPTS = 3;
// Calibrating every block keeps BUSY high for a while.
constexpr unsigned long CALIBRATION_WAIT_MS = 5;
constexpr unsigned long CALIBRATION_TIMEOUT_MS = 50;

} // namespace

SX126x::SX126x(Module* mod) : _mod(mod) {}

// Sends an opcode with its parameters. The result includes the status the chip clocked out, so a
// rejection can show up here as an error.
int16_t SX126x::command(uint8_t cmd, const uint8_t* params, size_t len) {
  return _mod->SPIwriteStream(cmd, params, len);
}

// The module strips the status byte, so reply[0] is the first byte of the answer proper.
int16_t SX126x::query(uint8_t cmd, uint8_t* reply, size_t len) {
  return _mod->SPIreadStream(cmd, reply, len);
}

int16_t SX126x::readRegister(uint16_t addr, uint8_t* data, size_t numBytes) {
  // The address goes out high byte first, so 0x1234 is sent as 0x12, 0x34.
  const uint8_t cmd[3] = {RADIOLIB_SX126X_CMD_READ_REGISTER, uint8_t(addr >> 8), uint8_t(addr)};
  return _mod->SPIreadStream(cmd, sizeof(cmd), data, numBytes);
}

int16_t SX126x::writeRegister(uint16_t addr, const uint8_t* data, size_t numBytes) {
  const uint8_t cmd[3] = {RADIOLIB_SX126X_CMD_WRITE_REGISTER, uint8_t(addr >> 8), uint8_t(addr)};
  return _mod->SPIwriteStream(cmd, sizeof(cmd), data, numBytes);
}

// Read, modify, write: bits outside the mask keep their value. With mask and value 0x1E, a
// register holding 0xC8 becomes 0xC0 | 0x1E = 0xDE.
int16_t SX126x::updateBits(uint16_t addr, uint8_t mask, uint8_t value) {
  uint8_t reg = 0;
  int16_t state = readRegister(addr, &reg, 1);
  if (state != RADIOLIB_ERR_NONE) return state;
  reg = uint8_t((reg & ~mask) | (value & mask));
  return writeRegister(addr, &reg, 1);
}

bool SX126x::versionMatches() {
  char version[16] = {};
  if (readRegister(RADIOLIB_SX126X_REG_VERSION_STRING, reinterpret_cast<uint8_t*>(version),
                   sizeof(version)) != RADIOLIB_ERR_NONE)
    return false;
  // Only the first five characters are compared, so the text needs no terminator and the rest of
  // the name may differ between family members.
  return strncmp(version, "SX126", 5) == 0;
}

// Each attempt pulses the reset line low for 1 ms, then repeats the standby command until the chip
// accepts it or the time is up. The version text must match as well, so a chip that merely answers
// is not enough. Whatever the last error was, the caller gets RADIOLIB_ERR_CHIP_NOT_FOUND after
// the final attempt.
int16_t SX126x::reset() {
  ArduinoHal* hal = _mod->hal;
  for (int attempt = 0; attempt < RESET_ATTEMPTS; attempt++) {
    hal->digitalWrite(_mod->getRst(), LOW);
    hal->delay(1);
    hal->digitalWrite(_mod->getRst(), HIGH);
    unsigned long start = hal->millis();
    int16_t state;
    // If BUSY is stuck high, standby itself waits 100 ms for it, so the attempt ends after a
    // single try.
    while ((state = standby(RADIOLIB_SX126X_STANDBY_RC, true)) != RADIOLIB_ERR_NONE &&
           hal->millis() - start < RESET_READY_MS)
      hal->delay(10);
    if (state == RADIOLIB_ERR_NONE && versionMatches()) return RADIOLIB_ERR_NONE;
  }
  return RADIOLIB_ERR_CHIP_NOT_FOUND;
}

int16_t SX126x::beginLora(float bw, uint8_t sf, uint8_t cr, uint8_t syncWord, uint16_t preambleLength,
                          float tcxoVoltage, bool useRegulatorLDO) {
  _mod->init();
  _image_mhz = 0;
  int16_t state = reset();
  if (state != RADIOLIB_ERR_NONE) return state;
  // The TCXO has to be configured before the calibration below, which needs a running reference
  // clock.
  if (tcxoVoltage > 0.0f && (state = setTCXO(tcxoVoltage)) != RADIOLIB_ERR_NONE) return state;

  const uint8_t lora = PACKET_TYPE_LORA, fallback = FALLBACK_STDBY_RC;
  // The detection peak rises with the spreading factor: 20 for SF7, 25 for SF12. The last three
  // bytes are the CAD timeout, unused when the chip returns to standby afterwards.
  const uint8_t cad[7] = {CAD_ON_4_SYMB, uint8_t(sf + 13), CAD_DET_MIN, CAD_GOTO_STDBY, 0, 0, 0};
  const uint8_t calibrate = RADIOLIB_SX126X_CALIBRATE_ALL;
  // The packet type is set before the modulation and packet settings further down, because the
  // chip interprets their parameters according to it. The chain stops at the first failure and
  // state keeps that error.
  if ((state = setBufferBaseAddress()) != RADIOLIB_ERR_NONE ||
      (state = command(RADIOLIB_SX126X_CMD_SET_PACKET_TYPE, &lora, 1)) != RADIOLIB_ERR_NONE ||
      (state = command(RADIOLIB_SX126X_CMD_SET_RX_TX_FALLBACK_MODE, &fallback, 1)) != RADIOLIB_ERR_NONE ||
      (state = command(RADIOLIB_SX126X_CMD_SET_CAD_PARAMS, cad, sizeof(cad))) != RADIOLIB_ERR_NONE ||
      (state = clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL)) != RADIOLIB_ERR_NONE ||
      (state = setDioIrqParams(0, 0)) != RADIOLIB_ERR_NONE ||
      (state = command(RADIOLIB_SX126X_CMD_CALIBRATE, &calibrate, 1)) != RADIOLIB_ERR_NONE)
    return state;
  _mod->hal->delay(CALIBRATION_WAIT_MS);
  if ((state = _mod->waitForBusyLow(CALIBRATION_TIMEOUT_MS)) != RADIOLIB_ERR_NONE) return state;
  uint8_t errors[2] = {};
  if ((state = query(RADIOLIB_SX126X_CMD_GET_DEVICE_ERRORS, errors, 2)) != RADIOLIB_ERR_NONE) return state;
  // The error word arrives high byte first, so the oscillator flag is in errors[1]. A TCXO that
  // did not start is caught here instead of at the first transmission.
  if (errors[1] & RADIOLIB_SX126X_XOSC_START_ERR) return RADIOLIB_ERR_SPI_CMD_FAILED;

  const uint8_t regulator = useRegulatorLDO ? REGULATOR_LDO : REGULATOR_DC_DC;
  if ((state = command(RADIOLIB_SX126X_CMD_SET_REGULATOR_MODE, &regulator, 1)) != RADIOLIB_ERR_NONE)
    return state;
  _crc_on = true;
  if ((state = setSpreadingFactor(sf)) != RADIOLIB_ERR_NONE ||
      (state = setBandwidth(bw)) != RADIOLIB_ERR_NONE || (state = setCodingRate(cr)) != RADIOLIB_ERR_NONE ||
      (state = setSyncWord(syncWord)) != RADIOLIB_ERR_NONE ||
      (state = setPreambleLength(preambleLength)) != RADIOLIB_ERR_NONE)
    return state;
  // Transmitter clamp: better tolerance of a mismatched antenna.
  return updateBits(RADIOLIB_SX126X_REG_TX_CLAMP_CONFIG, 0x1E, 0x1E);
}

int16_t SX126x::standby() {
  return standby(RADIOLIB_SX126X_STANDBY_RC, true);
}

// With wakeup set, this also works on a sleeping chip; without it, the chip must already be awake,
// or the wait for BUSY runs into its timeout.
int16_t SX126x::standby(uint8_t mode, bool wakeup) {
  if (wakeup) {
    const uint8_t nop = RADIOLIB_SX126X_CMD_NOP;
    // The falling chip select wakes the chip. BUSY is high during sleep, so this frame must not
    // wait for it, and its status means nothing yet. The SetStandby frame that follows does wait,
    // which gives the chip time to wake up.
    _mod->SPIwriteStream(&nop, 1, nullptr, 0, false, false);
  }
  return command(RADIOLIB_SX126X_CMD_SET_STANDBY, &mode, 1);
}

int16_t SX126x::sleep() {
  return sleep(true);
}

int16_t SX126x::sleep(bool retainConfig) {
  // The chip sleeps only from standby; one already asleep is woken first.
  standby(RADIOLIB_SX126X_STANDBY_RC, true);
  const uint8_t cfg = retainConfig ? SLEEP_WARM_START : 0x00;
  // BUSY stays high from here on. Call standby() before startReceive, startTransmit or
  // scanChannel, since those three enter standby without the wake-up frame.
  return command(RADIOLIB_SX126X_CMD_SET_SLEEP, &cfg, 1);
}

// irqFlags selects the events the chip records in its status, dio1Mask those that also raise DIO1.
// The last four bytes are the masks for DIO2 and DIO3, which stay unused as interrupt lines.
int16_t SX126x::setDioIrqParams(uint16_t irqFlags, uint16_t dio1Mask) {
  const uint8_t p[8] = {
      uint8_t(irqFlags >> 8), uint8_t(irqFlags), uint8_t(dio1Mask >> 8), uint8_t(dio1Mask), 0, 0, 0, 0};
  return command(RADIOLIB_SX126X_CMD_SET_DIO_IRQ_PARAMS, p, sizeof(p));
}

int16_t SX126x::setBufferBaseAddress() {
  const uint8_t base[2] = {0x00, 0x00};
  return command(RADIOLIB_SX126X_CMD_SET_BUFFER_BASE_ADDRESS, base, sizeof(base));
}

int16_t SX126x::setRx(uint32_t timeout) {
  // A 24-bit count of 15.625 us steps, high byte first: 64000 is one second. 0xFFFFFF means
  // continuous reception.
  const uint8_t t[3] = {uint8_t(timeout >> 16), uint8_t(timeout >> 8), uint8_t(timeout)};
  return command(RADIOLIB_SX126X_CMD_SET_RX, t, sizeof(t));
}

uint32_t SX126x::getIrqFlags() {
  uint8_t irq[2] = {};
  // A failed query looks the same as no flags set; scanChannel turns that into
  // RADIOLIB_ERR_UNKNOWN.
  if (query(RADIOLIB_SX126X_CMD_GET_IRQ_STATUS, irq, 2) != RADIOLIB_ERR_NONE) return 0;
  return uint32_t(irq[0]) << 8 | irq[1];
}

int16_t SX126x::clearIrqFlags(uint32_t irq) {
  const uint8_t mask[2] = {uint8_t(irq >> 8), uint8_t(irq)};
  return command(RADIOLIB_SX126X_CMD_CLEAR_IRQ_STATUS, mask, sizeof(mask));
}

int16_t SX126x::startReceive() {
  // Only RX_DONE raises DIO1. The error flags are recorded without an interrupt of their own, so
  // that readData can find them once the frame has ended.
  return startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF,
                      RADIOLIB_SX126X_IRQ_RX_DONE | RADIOLIB_SX126X_IRQ_TIMEOUT |
                          RADIOLIB_SX126X_IRQ_CRC_ERR | RADIOLIB_SX126X_IRQ_HEADER_ERR,
                      RADIOLIB_SX126X_IRQ_RX_DONE, 0);
}

// The packet parameters are written every time because startTransmit leaves its own frame length
// in them. A len of 0 becomes 255, the longest payload, so no frame is refused for its length. The
// flags are cleared before reception starts, which lets DIO1 fall and rise again for the next
// frame.
int16_t SX126x::startReceive(uint32_t timeout, uint32_t irqFlags, uint32_t irqMask, size_t len) {
  if (len > 255) return RADIOLIB_ERR_PACKET_TOO_LONG;
  int16_t state;
  if ((state = standby(RADIOLIB_SX126X_STANDBY_RC, false)) != RADIOLIB_ERR_NONE ||
      (state = setDioIrqParams(uint16_t(irqFlags), uint16_t(irqMask))) != RADIOLIB_ERR_NONE ||
      (state = setBufferBaseAddress()) != RADIOLIB_ERR_NONE ||
      (state = clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL)) != RADIOLIB_ERR_NONE ||
      (state = setPacketParams(len == 0 ? 0xFF : uint8_t(len))) != RADIOLIB_ERR_NONE)
    return state;
  return setRx(timeout & 0xFFFFFF);
}

// Returns as soon as the transmission has started; DIO1 rises when it is done, and finishTransmit
// should follow. The payload is written at offset 0, the base address set just before. Old flags
// are cleared before SetTx, since a DIO1 line still high would give no new rising edge.
int16_t SX126x::startTransmit(const uint8_t* data, size_t len, uint8_t /*addr*/) {
  if (len > 255) return RADIOLIB_ERR_PACKET_TOO_LONG;
  const uint8_t write_at_0[2] = {RADIOLIB_SX126X_CMD_WRITE_BUFFER, 0x00};
  const uint8_t no_timeout[3] = {0, 0, 0};
  int16_t state;
  if ((state = standby(RADIOLIB_SX126X_STANDBY_RC, false)) != RADIOLIB_ERR_NONE ||
      (state = setPacketParams(uint8_t(len))) != RADIOLIB_ERR_NONE ||
      (state = setDioIrqParams(RADIOLIB_SX126X_IRQ_TX_DONE | RADIOLIB_SX126X_IRQ_TIMEOUT,
                               RADIOLIB_SX126X_IRQ_TX_DONE)) != RADIOLIB_ERR_NONE ||
      (state = setBufferBaseAddress()) != RADIOLIB_ERR_NONE ||
      // An empty frame has nothing to write (and the chip refuses a buffer write without data).
      (len > 0 &&
       (state = _mod->SPIwriteStream(write_at_0, sizeof(write_at_0), data, len)) != RADIOLIB_ERR_NONE) ||
      (state = clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL)) != RADIOLIB_ERR_NONE)
    return state;
  // Modulation quality: bit 2 clear only at 500 kHz.
  if ((state = updateBits(RADIOLIB_SX126X_REG_SENSITIVITY_CONFIG, 0x04, _bw_code == 0x06 ? 0x00 : 0x04)) !=
      RADIOLIB_ERR_NONE)
    return state;
  // A timeout of 0 switches the chip's transmit timer off, so a long frame is not cut short.
  return command(RADIOLIB_SX126X_CMD_SET_TX, no_timeout, sizeof(no_timeout));
}

int16_t SX126x::finishTransmit() {
  clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL);
  return standby(RADIOLIB_SX126X_STANDBY_RC, false);
}

size_t SX126x::getPacketLength(bool update) {
  if (update) {
    uint8_t status[2] = {};
    // If the query fails, the length from the last successful one is returned.
    if (query(RADIOLIB_SX126X_CMD_GET_RX_BUFFER_STATUS, status, 2) == RADIOLIB_ERR_NONE) _rx_len = status[0];
  }
  return _rx_len;
}

int16_t SX126x::readData(uint8_t* data, size_t len) {
  // The flags must be read before they are cleared below, as they are the only record of damage.
  uint32_t irq = getIrqFlags();
  // A damaged payload, or a header that failed its own check.
  bool damaged = (irq & RADIOLIB_SX126X_IRQ_CRC_ERR) ||
                 ((irq & RADIOLIB_SX126X_IRQ_HEADER_ERR) && !(irq & RADIOLIB_SX126X_IRQ_HEADER_VALID));
  uint8_t status[2] = {};
  int16_t state = query(RADIOLIB_SX126X_CMD_GET_RX_BUFFER_STATUS, status, 2);
  if (state == RADIOLIB_ERR_NONE) {
    _rx_len = status[0];
    // With 20 bytes received, len 0 or 64 gives 20 and len 10 gives 10. A caller passing 0
    // therefore needs room for the whole frame, up to 255 bytes.
    size_t n = (len == 0 || len > _rx_len) ? _rx_len : len;
    const uint8_t cmd[2] = {RADIOLIB_SX126X_CMD_READ_BUFFER, status[1]};
    if (n > 0)
      state = data != nullptr ? _mod->SPIreadStream(cmd, sizeof(cmd), data, n) : RADIOLIB_ERR_UNKNOWN;
  }
  // Cleared even when the read failed, so that DIO1 drops and the next frame can raise it.
  int16_t cleared = clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL);
  if (state != RADIOLIB_ERR_NONE) return state;
  // The payload has already been copied by now, so the caller gets the damaged bytes along with
  // the error.
  if (damaged) return RADIOLIB_ERR_CRC_MISMATCH;
  return cleared;
}

int16_t SX126x::scanChannel() {
  const uint16_t cad_irq = RADIOLIB_SX126X_IRQ_CAD_DONE | RADIOLIB_SX126X_IRQ_CAD_DETECTED;
  // Sent again for each scan because the spreading factor may have changed since start-up.
  const uint8_t cad[7] = {CAD_ON_4_SYMB, uint8_t(_sf + 13), CAD_DET_MIN, CAD_GOTO_STDBY, 0, 0, 0};
  const uint8_t set_cad = RADIOLIB_SX126X_CMD_SET_CAD;
  int16_t state;
  if ((state = standby(RADIOLIB_SX126X_STANDBY_RC, false)) != RADIOLIB_ERR_NONE ||
      (state = setDioIrqParams(cad_irq, cad_irq)) != RADIOLIB_ERR_NONE ||
      (state = clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL)) != RADIOLIB_ERR_NONE ||
      (state = command(RADIOLIB_SX126X_CMD_SET_CAD_PARAMS, cad, sizeof(cad))) != RADIOLIB_ERR_NONE ||
      (state = _mod->SPIwriteStream(&set_cad, 1, nullptr, 0)) != RADIOLIB_ERR_NONE)
    return state;

  // Four symbols and some processing; allow twice that and a margin before giving up.
  unsigned long symbol_us = (unsigned long)lora::symbolUs(_sf, lora::bandwidthHz(_bw_code));
  // SF7 at 125 kHz has 1024 us symbols, so the limit is 10 + 10 = 20 ms; SF12 has 32768 us
  // symbols, giving 327 + 10 = 337 ms.
  unsigned long limit_ms = 2 * 5 * symbol_us / 1000 + 10;
  ArduinoHal* hal = _mod->hal;
  unsigned long start = hal->millis();
  // The scan blocks and polls the pin. A handler attached through setPacketReceivedAction sits on
  // the same line, so it runs at the end of a scan too.
  while (hal->digitalRead(_mod->getIrq()) != HIGH) {
    if (hal->millis() - start > limit_ms) {
      standby(RADIOLIB_SX126X_STANDBY_RC, false);
      return RADIOLIB_ERR_SCAN_TIMEOUT;
    }
    hal->delayMicroseconds(100);
  }
  uint32_t irq = getIrqFlags();
  clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL);
  // Tested first because a detection sets CAD_DONE as well; the other order would report a busy
  // channel as free.
  if (irq & RADIOLIB_SX126X_IRQ_CAD_DETECTED) return RADIOLIB_LORA_DETECTED;
  if (irq & RADIOLIB_SX126X_IRQ_CAD_DONE) return RADIOLIB_CHANNEL_FREE;
  return RADIOLIB_ERR_UNKNOWN;
}

float SX126x::getRSSI() {
  return getRSSI(true);
}

float SX126x::getRSSI(bool packet) {
  if (packet) {
    // RssiPkt, SnrPkt, SignalRssiPkt: the last is the frame's own signal after despreading, which is
    // what the link delivered; the first also counts the channel's noise.
    uint8_t status[3] = {};
    query(RADIOLIB_SX126X_CMD_GET_PACKET_STATUS, status, 3);
    // The chip counts in steps of -0.5 dBm: 180 stands for -90 dBm.
    return -float(status[2]) / 2.0f;
  }
  uint8_t rssi = 0;
  // The level on the channel at this moment, which means something only while the receiver is on.
  query(RADIOLIB_SX126X_CMD_GET_RSSI_INST, &rssi, 1);
  return -float(rssi) / 2.0f;
}

float SX126x::getSNR() {
  uint8_t status[3] = {};
  query(RADIOLIB_SX126X_CMD_GET_PACKET_STATUS, status, 3);
  // A signed byte in quarter decibels: 0xEC is -20, hence -5 dB. Without the int8_t cast it would
  // read as +59 dB.
  return float(int8_t(status[1])) / 4.0f;
}

void SX126x::setPacketReceivedAction(void (*func)(void)) {
  ArduinoHal* hal = _mod->hal;
  // func runs in interrupt context. It should only note the event and leave SPI work to the main
  // code, because a frame started here could overwrite the module's buffers in the middle of
  // another.
  hal->attachInterrupt(hal->pinToInterrupt(_mod->getIrq()), func, RISING);
}

// The receiver's noise, sampled through the random-number register while receiving with the LNA and
// mixer switched to their noise settings.
void SX126x::randomBytes(uint8_t* out, size_t len) {
  // The original register values are kept so that normal reception can be restored at the end.
  uint8_t lna = 0, mixer = 0;
  readRegister(RADIOLIB_SX126X_REG_ANA_LNA, &lna, 1);
  readRegister(RADIOLIB_SX126X_REG_ANA_MIXER, &mixer, 1);
  const uint8_t lna_noise = uint8_t(lna & ~0x01), mixer_noise = uint8_t(mixer & ~0x80);
  writeRegister(RADIOLIB_SX126X_REG_ANA_LNA, &lna_noise, 1);
  writeRegister(RADIOLIB_SX126X_REG_ANA_MIXER, &mixer_noise, 1);
  standby(RADIOLIB_SX126X_STANDBY_RC, false);
  setRx(RADIOLIB_SX126X_RX_TIMEOUT_INF);
  // Bytes that cannot be read because BUSY stays high are left at zero instead of undefined.
  memset(out, 0, len);
  // Each read takes up to four bytes from the random-number registers; a len of 6 is read as 4,
  // then 2.
  for (size_t done = 0; done < len; done += 4)
    readRegister(RADIOLIB_SX126X_REG_RANDOM_NUMBER_0, out + done, len - done < 4 ? len - done : 4);
  // Any reception in progress before the call has ended, and the chip is left in standby; the
  // caller must start receiving again.
  standby(RADIOLIB_SX126X_STANDBY_RC, false);
  writeRegister(RADIOLIB_SX126X_REG_ANA_LNA, &lna, 1);
  writeRegister(RADIOLIB_SX126X_REG_ANA_MIXER, &mixer, 1);
}
