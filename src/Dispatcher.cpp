#include "Dispatcher.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace mesh {

namespace {

// Longest time the engine holds a weakly heard flood back before handling it.
constexpr int MAX_RX_DELAY_MS = 32000;
// Receive delays this short are not worth a trip through the inbound queue.
constexpr int MIN_QUEUED_RX_DELAY_MS = 50;
// Out of receive mode for longer than this counts as a stalled receiver.
constexpr unsigned long RX_STALL_MS = 8000;
constexpr int FLOOR_CALIB_INTERVAL_MS = 2000;
// Budget the transmitter waits for after a frame: enough for a short frame.
constexpr unsigned long MIN_BUDGET_AFTER_TX_MS = 100;

// The radio's SNR in quarter dB, truncated toward zero and kept in 8 bits.
int8_t quarterDbOf(float snr) {
  float q = snr * 4.0f;
  if (!(q > -32768.0f)) q = -32768.0f; // also catches NaN
  if (q > 32767.0f) q = 32767.0f;
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<int>(q) & 0xFF));
}

// Milliseconds until deficit_ms of budget has refilled at the given duty cycle. A duty cycle so small
// that the wait does not fit an int (or zero) waits the longest an int holds.
int refillWaitMs(unsigned long deficit_ms, float duty) {
  float wait = static_cast<float>(deficit_ms) / duty;
  // INT_MAX as a float is 2^31: every float below it converts to an int.
  if (!(wait < static_cast<float>(INT_MAX))) return INT_MAX; // also catches NaN
  return static_cast<int>(wait);
}

} // namespace

Dispatcher::Dispatcher(Radio& radio, MillisecondClock& ms, PacketManager& mgr)
    : outbound(nullptr), outbound_expiry(0), outbound_start(0), total_air_time(0), rx_air_time(0),
      next_tx_time(ms.getMillis()), cad_busy_start(0), radio_nonrx_start(0), next_floor_calib_time(0),
      next_agc_reset_time(0), prev_isrecv_mode(true), n_sent_flood(0), n_sent_direct(0), n_recv_flood(0),
      n_recv_direct(0), tx_budget_ms(0), last_budget_update(0), duty_cycle_window_ms(3600000), due_at(0),
      due_set(false), _mgr(&mgr), _radio(&radio), _ms(&ms), _err_flags(0) {}

float Dispatcher::dutyCycle() {
  float factor = getAirtimeBudgetFactor();
  if (!(factor >= 0.0f)) factor = 0.0f; // negative or NaN: no limit beyond the whole window
  return 1.0f / (factor + 1.0f);        // an infinite factor gives 0: no budget at all
}

void Dispatcher::begin() {
  n_sent_flood = n_sent_direct = n_recv_flood = n_recv_direct = 0;
  _err_flags = 0;
  unsigned long now = _ms->getMillis();
  radio_nonrx_start = now;

  duty_cycle_window_ms = getDutyCycleWindowMs();
  tx_budget_ms = static_cast<unsigned long>(static_cast<float>(duty_cycle_window_ms) * dutyCycle());
  last_budget_update = now;

  _radio->begin();
  prev_isrecv_mode = _radio->isInRecvMode();
}

void Dispatcher::updateTxBudget() {
  unsigned long now = _ms->getMillis();
  unsigned long elapsed = now - last_budget_update;
  float duty = dutyCycle();
  unsigned long max_budget = static_cast<unsigned long>(static_cast<float>(getDutyCycleWindowMs()) * duty);
  unsigned long refill = static_cast<unsigned long>(static_cast<float>(elapsed) * duty);
  if (refill > 0) {
    tx_budget_ms += refill;
    if (tx_budget_ms > max_budget) tx_budget_ms = max_budget;
    last_budget_update = now;
  }
}

int Dispatcher::calcRxDelay(float score, uint32_t air_time) {
  return static_cast<int>((std::pow(10.0, 0.85 - score) - 1.0) * air_time);
}

int Dispatcher::outboundLogLength(const Packet* pkt) const {
  return 2 + pkt->getPathByteLen() + pkt->payload_len;
}

void Dispatcher::loop() {
  if (millisHasNowPassed(next_floor_calib_time)) {
    _radio->triggerNoiseFloorCalibrate(getInterferenceThreshold());
    _radio->setCADEnabled(getCADEnabled());
    next_floor_calib_time = futureMillis(FLOOR_CALIB_INTERVAL_MS);
  }
  _radio->loop();

  unsigned long now = _ms->getMillis();
  bool is_recv = _radio->isInRecvMode();
  if (is_recv != prev_isrecv_mode) {
    prev_isrecv_mode = is_recv;
    if (!is_recv) radio_nonrx_start = now;
  }
  if (!is_recv && now - radio_nonrx_start > RX_STALL_MS) _err_flags |= ERR_RX_STALLED;

  if (outbound) {
    if (_radio->isSendComplete()) {
      finishOutbound();
      _radio->onSendFinished();
      logTx(outbound, outboundLogLength(outbound));
      if (outbound->isRouteFlood()) {
        n_sent_flood++;
      } else {
        n_sent_direct++;
      }
    } else if (millisHasNowPassed(outbound_expiry)) {
      _radio->onSendFinished();
      logTxFail(outbound, outboundLogLength(outbound));
    } else {
      return; // still on the air: nothing else happens until it ends
    }
    _mgr->free(outbound);
    outbound = nullptr;
    next_agc_reset_time = futureMillis(getAGCResetInterval());
  }

  if (getAGCResetInterval() > 0 && millisHasNowPassed(next_agc_reset_time)) {
    _radio->resetAGC();
    next_agc_reset_time = futureMillis(getAGCResetInterval());
  }

  Packet* pkt = _mgr->getNextInbound(static_cast<uint32_t>(_ms->getMillis()));
  if (pkt) processRecvPacket(pkt);

  checkRecv();
  checkSend();
}

// Accounts for a transmission that has just ended: airtime, budget, and the earliest next one.
void Dispatcher::finishOutbound() {
  unsigned long now = _ms->getMillis();
  unsigned long t = now - outbound_start;
  total_air_time += t;
  updateTxBudget();
  tx_budget_ms = t > tx_budget_ms ? 0 : tx_budget_ms - t;
  if (tx_budget_ms < MIN_BUDGET_AFTER_TX_MS) {
    next_tx_time = futureMillis(refillWaitMs(MIN_BUDGET_AFTER_TX_MS - tx_budget_ms, dutyCycle()));
  } else {
    next_tx_time = now;
  }
}

bool Dispatcher::tryParsePacket(Packet* pkt, const uint8_t* raw, int len) {
  if (len < 1) return false;
  int i = 0;
  pkt->header = raw[i++];
  if (pkt->getPayloadVer() != PAYLOAD_VER_1) return false;

  if (pkt->hasTransportCodes()) {
    if (len < i + 4) return false;
    pkt->transport_codes[0] = static_cast<uint16_t>(raw[i] | (raw[i + 1] << 8));
    pkt->transport_codes[1] = static_cast<uint16_t>(raw[i + 2] | (raw[i + 3] << 8));
    i += 4;
  } else {
    pkt->transport_codes[0] = pkt->transport_codes[1] = 0;
  }

  if (len < i + 1) return false;
  uint8_t path_len_byte = raw[i++];
  if ((path_len_byte >> PATH_SIZE_SHIFT) == 3) return false;
  int path_bytes = Packet::byteLenOf(path_len_byte);
  if (path_bytes > MAX_PATH_SIZE || len < i + path_bytes) return false;
  pkt->path_len = path_len_byte;
  memcpy(pkt->path, &raw[i], path_bytes);
  i += path_bytes;

  int payload_len = len - i;
  if (payload_len > MAX_PACKET_PAYLOAD) return false;
  pkt->payload_len = static_cast<uint16_t>(payload_len);
  memcpy(pkt->payload, &raw[i], payload_len);
  return true;
}

void Dispatcher::checkRecv() {
  uint8_t raw[MAX_TRANS_UNIT + 1];
  int len = _radio->recvRaw(raw, MAX_TRANS_UNIT);
  if (len <= 0) return;
  if (len > MAX_TRANS_UNIT) len = MAX_TRANS_UNIT; // a radio never hands over more than asked

  float snr = _radio->getLastSNR();
  logRxRaw(snr, _radio->getLastRSSI(), raw, len);

  Packet* pkt = _mgr->allocNew(); // not obtainNewPacket: a full pool here is no error, the frame is lost
  if (!pkt) return;
  if (!tryParsePacket(pkt, raw, len)) {
    _mgr->free(pkt);
    return;
  }
  pkt->_snr = quarterDbOf(snr);
  float score = _radio->packetScore(snr, len);
  uint32_t air_time = _radio->getEstAirtimeFor(len);
  rx_air_time += air_time;
  logRx(pkt, pkt->getRawLength(), score);

  if (pkt->isRouteFlood()) {
    n_recv_flood++;
    int d = calcRxDelay(score, air_time);
    if (d < MIN_QUEUED_RX_DELAY_MS) {
      processRecvPacket(pkt);
    } else {
      if (d > MAX_RX_DELAY_MS) d = MAX_RX_DELAY_MS;
      _mgr->queueInbound(pkt, static_cast<uint32_t>(futureMillis(d)));
    }
  } else {
    n_recv_direct++;
    processRecvPacket(pkt);
  }
}

void Dispatcher::processRecvPacket(Packet* pkt) {
  DispatcherAction action = onRecvPacket(pkt);
  if (action == ACTION_RELEASE) {
    _mgr->free(pkt);
  } else if (action == ACTION_MANUAL_HOLD) {
    // the callee keeps it and releases it later
  } else if ((action >> 24) == 0) {
    // No priority given: such a packet would never leave the queue, so it goes back to the pool.
    _mgr->free(pkt);
  } else {
    uint8_t priority = static_cast<uint8_t>((action >> 24) - 1);
    int delay = static_cast<int>(action & 0xFFFFFF);
    _mgr->queueOutbound(pkt, priority, static_cast<uint32_t>(futureMillis(delay)));
  }
}

void Dispatcher::checkSend() {
  uint32_t now32 = static_cast<uint32_t>(_ms->getMillis());
  // At the one instant now32 is 0xFFFFFFFF this counts every queued packet; then nothing may be due
  // and the selection below simply finds none.
  if (_mgr->getOutboundCount(now32) == 0) return;

  updateTxBudget();
  float duty = dutyCycle();
  unsigned long half_max_frame = _radio->getEstAirtimeFor(MAX_TRANS_UNIT) / 2;
  if (tx_budget_ms < half_max_frame) {
    next_tx_time = futureMillis(refillWaitMs(half_max_frame - tx_budget_ms, duty));
    return;
  }
  if (!millisHasNowPassed(next_tx_time)) return;

  if (_radio->isReceiving()) {
    unsigned long now = _ms->getMillis();
    if (cad_busy_start == 0) cad_busy_start = now;
    if (now - cad_busy_start > getCADFailMaxDuration()) {
      _err_flags |= ERR_CHANNEL_BUSY; // waited long enough: send into the busy channel
    } else {
      next_tx_time = futureMillis(static_cast<int>(getCADFailRetryDelay()));
      return;
    }
  }
  cad_busy_start = 0;

  outbound = _mgr->getNextOutbound(now32);
  if (!outbound) return;

  uint8_t raw[MAX_TRANS_UNIT];
  int len = 0;
  raw[len++] = outbound->header;
  if (outbound->hasTransportCodes()) {
    for (int c = 0; c < 2; c++) {
      raw[len++] = static_cast<uint8_t>(outbound->transport_codes[c] & 0xFF);
      raw[len++] = static_cast<uint8_t>(outbound->transport_codes[c] >> 8);
    }
  }
  uint8_t path_len_byte = static_cast<uint8_t>(outbound->path_len);
  raw[len++] = path_len_byte;
  len += Packet::writePath(&raw[len], outbound->path, path_len_byte);
  if (len + outbound->payload_len > MAX_TRANS_UNIT) {
    _mgr->free(outbound);
    outbound = nullptr;
    return;
  }
  memcpy(&raw[len], outbound->payload, outbound->payload_len);
  len += outbound->payload_len;

  uint32_t max_airtime = _radio->getEstAirtimeFor(len) * 3 / 2;
  outbound_start = _ms->getMillis();
  if (!_radio->startSendRaw(raw, len)) {
    logTxFail(outbound, outbound->getRawLength());
    _mgr->free(outbound);
    outbound = nullptr;
    return;
  }
  outbound_expiry = futureMillis(static_cast<int>(max_airtime));
}

Packet* Dispatcher::obtainNewPacket() {
  Packet* pkt = _mgr->allocNew();
  if (!pkt) {
    _err_flags |= ERR_POOL_EMPTY;
    return nullptr;
  }
  pkt->path_len = 0;
  pkt->payload_len = 0;
  pkt->_snr = 0;
  return pkt;
}

void Dispatcher::releasePacket(Packet* packet) {
  _mgr->free(packet);
}

void Dispatcher::sendPacket(Packet* packet, uint8_t priority, uint32_t delay_millis) {
  if (!Packet::isValidPathLen(static_cast<uint8_t>(packet->path_len)) ||
      packet->payload_len > MAX_PACKET_PAYLOAD) {
    _mgr->free(packet);
    return;
  }
  _mgr->queueOutbound(packet, priority, static_cast<uint32_t>(futureMillis(static_cast<int>(delay_millis))));
}

void Dispatcher::resetStats() {
  n_sent_flood = n_sent_direct = n_recv_flood = n_recv_direct = 0;
  _err_flags = 0;
}

bool Dispatcher::millisHasNowPassed(unsigned long timestamp) {
  bool passed = static_cast<long>(_ms->getMillis() - timestamp) > 0;
  if (!passed) noteDue(timestamp + 1);
  return passed;
}

unsigned long Dispatcher::futureMillis(int millis_from_now) {
  unsigned long t = _ms->getMillis() + static_cast<long>(millis_from_now);
  noteDue(t);
  return t;
}

void Dispatcher::noteDue(unsigned long at) {
  if (!due_set || static_cast<long>(at - due_at) < 0) {
    due_at = at;
    due_set = true;
  }
}

unsigned long Dispatcher::restoreQueueTime(uint32_t at) const {
  unsigned long now = _ms->getMillis();
  return now + static_cast<long>(static_cast<int32_t>(at - static_cast<uint32_t>(now)));
}

unsigned long Dispatcher::millisUntilDue(unsigned long max_millis) {
  unsigned long now = _ms->getMillis();
  uint32_t at;
  if (_mgr->getNextOutboundAfter(static_cast<uint32_t>(now), at)) noteDue(restoreQueueTime(at));
  if (!outbound && _mgr->getNextInboundAt(at)) noteDue(restoreQueueTime(at));
  int poll = _radio->pollMillis();
  if (poll >= 0) noteDue(now + static_cast<unsigned long>(poll));

  unsigned long result = max_millis;
  if (due_set) {
    long until = static_cast<long>(due_at - now);
    if (until <= 0) {
      result = 0;
    } else if (static_cast<unsigned long>(until) < max_millis) {
      result = static_cast<unsigned long>(until);
    }
  }
  due_set = false;
  return result;
}

} // namespace mesh
