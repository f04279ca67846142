/*
 * Runs the radio as a small state machine around one file-wide state, so a process can drive only
 * one wrapper. The interrupt action just sets a flag; recvRaw takes it as a frame and listens
 * again, while isSendComplete takes it as the end of a send. A send runs startSendRaw,
 * isSendComplete until true, then onSendFinished, with no recvRaw between, since that would start
 * listening. While listening, loop gathers the noise floor that isChannelActive compares against.
 */
#include "RadioLibWrapper.h"

#include <RadioStatus.h>

namespace {

constexpr uint8_t STATE_IDLE = 0;
constexpr uint8_t STATE_RX = 1;
constexpr uint8_t STATE_TX_WAIT = 3;
// A bit on top of the states above: 0x11 is listening with a frame waiting to be read.
constexpr uint8_t STATE_INT_READY = 0x10;

// The radio's state, shared by the wrapper and its interrupt action. Both run on the main thread: the
// framework delivers the chip's interrupt there.
uint8_t state = STATE_IDLE;

// The chip's interrupt: a frame arrived or a transmission ended.
void setFlag() {
  state |= STATE_INT_READY;
}

// Stands in for a time on air the driver could not give.
constexpr uint32_t FALLBACK_TOTAL_US = 4000000;

} // namespace

void RadioLibWrapper::begin() {
  _radio.setPacketReceivedAction(setFlag);
  updatePreamble(getSpreadingFactor());
  state = STATE_IDLE;
  // The first recvRaw then reads the frame that woke the node before it starts listening.
  if (_board.getStartupReason() == 1) state |= STATE_INT_READY; // woken by the radio
  _noise_floor = 0;
  _threshold = 0;
  _cad_enabled = false;
  _num_floor_samples = 0;
  _floor_sample_sum = 0;
  _sample_refused = false;
}

void RadioLibWrapper::idle() {
  _radio.standby();
  state = STATE_IDLE;
}

void RadioLibWrapper::startRecv() {
  if (_radio.startReceive() == RADIOLIB_ERR_NONE) state = STATE_RX;
}

bool RadioLibWrapper::isInRecvMode() {
  return (state & ~STATE_INT_READY) == STATE_RX;
}

int RadioLibWrapper::recvRaw(uint8_t* bytes, int sz) {
  int len = 0;
  if (state & STATE_INT_READY) {
    len = static_cast<int>(_radio.getPacketLength(true));
    if (len > sz) len = sz > 0 ? sz : 0;
    // A length of 0 would ask the driver for the whole frame, whatever the buffer.
    if (len > 0) {
      if (_radio.readData(bytes, static_cast<size_t>(len)) != RADIOLIB_ERR_NONE) {
        len = 0;
        n_recv_errors++;
      } else {
        n_recv++;
      }
    }
    state = STATE_IDLE;
  }
  // A failed start leaves the state unchanged, so the next call tries again.
  if (state != STATE_RX) startRecv();
  return len;
}

uint32_t RadioLibWrapper::getEstAirtimeFor(int len_bytes) {
  return _radio.getTimeOnAir(static_cast<size_t>(len_bytes < 0 ? 0 : len_bytes)) / 1000;
}

bool RadioLibWrapper::startSendRaw(const uint8_t* bytes, int len) {
  _board.onBeforeTransmit();
  if (len >= 0 && _radio.startTransmit(bytes, static_cast<size_t>(len), 0) == RADIOLIB_ERR_NONE) {
    state = STATE_TX_WAIT;
    return true;
  }
  // Undoes onBeforeTransmit and leaves the state idle, so the next recvRaw listens.
  idle();
  _board.onAfterTransmit();
  return false;
}

// True once per transmission, because it clears the flag.
bool RadioLibWrapper::isSendComplete() {
  if (!(state & STATE_INT_READY)) return false;
  state = STATE_IDLE;
  n_sent++;
  return true;
}

void RadioLibWrapper::onSendFinished() {
  _radio.finishTransmit();
  _board.onAfterTransmit();
  state = STATE_IDLE;
}

void RadioLibWrapper::loop() {
  if (state == STATE_RX && _num_floor_samples < NUM_NOISE_FLOOR_SAMPLES) {
    _sample_refused = true;
    if (isReceivingPacket()) return; // a frame's energy is not noise
    int rssi = static_cast<int>(getCurrentRSSI());
    // With a floor of -100, only samples below -86 count.
    if (rssi >= _noise_floor + SAMPLING_THRESHOLD) return;
    _num_floor_samples++;
    _floor_sample_sum += rssi;
    _sample_refused = false;
  } else if (_num_floor_samples >= NUM_NOISE_FLOOR_SAMPLES && _floor_sample_sum != 0) {
    // A sum of -6400 gives -100. Zeroing the sum afterwards marks the result as published, so
    // later passes do nothing until a new cycle starts.
    int32_t floor = _floor_sample_sum / NUM_NOISE_FLOOR_SAMPLES;
    _noise_floor = static_cast<int16_t>(floor < MIN_NOISE_FLOOR ? MIN_NOISE_FLOOR : floor);
    _floor_sample_sum = 0;
  }
}

// 0 when loop has work now, 20 after a refused sample, -1 when it has nothing to do.
int RadioLibWrapper::pollMillis() {
  if (_num_floor_samples >= NUM_NOISE_FLOOR_SAMPLES) return _floor_sample_sum != 0 ? 0 : -1;
  if (state != STATE_RX) return -1;
  return _sample_refused ? 20 : 0;
}

void RadioLibWrapper::triggerNoiseFloorCalibrate(int threshold) {
  _threshold = static_cast<int16_t>(threshold);
  if (_num_floor_samples >= NUM_NOISE_FLOOR_SAMPLES) { // a cycle under way runs to its end
    _num_floor_samples = 0;
    _floor_sample_sum = 0;
  }
}

void RadioLibWrapper::resetAGC() {
  // A sleep now would lose the frame waiting or arriving.
  if ((state & STATE_INT_READY) || isReceivingPacket()) return;
  doResetAGC();
  state = STATE_IDLE; // the next recvRaw listens again
  // Back at 0, the floor no longer holds out samples that lie well above the old one.
  _noise_floor = 0;
  _num_floor_samples = 0;
  _floor_sample_sum = 0;
}

bool RadioLibWrapper::isChannelActive() {
  // Floor -100 and threshold 10 make anything above -90 busy; threshold 0 turns this check off.
  if (_threshold != 0 && getCurrentRSSI() > static_cast<float>(_noise_floor + _threshold)) return true;
  if (!_cad_enabled) return false;
  int16_t result = performChannelScan();
  state = STATE_IDLE; // drops the interrupt the scan itself raised
  startRecv();
  // A scan that fails also counts as busy.
  return result != RADIOLIB_CHANNEL_FREE;
}

void RadioLibWrapper::updatePreamble(uint8_t sf) {
  _preamble_sf = sf;
  _radio.setPreambleLength(preambleLengthForSF(sf));
}

RadioLibWrapper::PacketMillis RadioLibWrapper::calcMaxPacketMillis(uint8_t sf, float bw, uint8_t cr,
                                                                   uint16_t preambleSymbols) {
  const uint32_t tsym_us = static_cast<uint32_t>(static_cast<float>(10000u << sf) / (bw * 10.0f));
  const uint32_t sf_coeff1_x4 = (sf == 5 || sf == 6) ? 25 : 17;
  // Counted in quarter symbols to stay in integers: SF 10 at 250 kHz has 4096 us symbols, so 16
  // preamble symbols give 113 quarters, 115712 us, returned as 116 ms.
  const uint32_t preamble_us = ((uint32_t(preambleSymbols) + 8) * 4 + sf_coeff1_x4) * tsym_us >> 2;
  uint32_t total_us = _radio.getTimeOnAir(255);
  if (total_us <= preamble_us) total_us = FALLBACK_TOTAL_US;
  uint32_t payload_us = total_us > preamble_us ? total_us - preamble_us : 0;
  // Stretches the payload to the slowest coding rate, 8: at 5, 1000 ms becomes 1600.
  if (cr >= 5 && cr <= 7) payload_us = payload_us * 8 / cr;
  return PacketMillis{(preamble_us + 999) / 1000, (payload_us + 999) / 1000};
}

float RadioLibWrapper::packetScoreInt(float snr, uint8_t sf, int packet_len) {
  return radio_policy::packetScore(snr, sf, packet_len);
}
