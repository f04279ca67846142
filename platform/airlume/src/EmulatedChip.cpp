/*
 * Models the modes, timers, reception, interrupt flags and output pins of an emulated LoRa radio.
 * reset(), rxStart() and rxEnd() first run advance(), which fires the due deadlines earliest
 * first, so a new event always meets a chip that is up to date; the times given must not run
 * backwards. Frames of other stations sit in _on_air from rxStart() to rxEnd(), and _lock names
 * the one the receiver follows. When that frame ends, finishReception() fills the buffer and the
 * packet results. Interrupts pass through raise(), which filters them by mask, and updatePins(),
 * which tells the callback of level changes.
 */
#include "EmulatedChip.h"

#include <sys/random.h>

#include <cmath>
#include <cstring>

#include "Sx1262Codes.h"

namespace airlume {

using namespace sx;

namespace {

// A frame of another station is kept this long after its airtime, waiting for its end report.
constexpr uint64_t LATE_END_US = 1000000;
// A receiver switched on during a preamble still locks when this many preamble symbols remain.
constexpr double LOCK_SYMBOLS_NEEDED = 5.0;

// The register counts half-decibels below zero: -80 dBm becomes 160. Values above 0 dBm clamp to 0
// and values below -127.5 dBm to 255.
uint8_t encodeRssi(double dbm) {
  long v = lround(-2.0 * dbm);
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Tenths of a decibel become signed quarter-decibels: -75 (-7.5 dB) times 0.4 is -30, stored as
// 0xE2. Results outside -128..127 are clamped, since the narrowing cast would turn a strong signal
// into a weak one.
uint8_t encodeSnr(int16_t snr_x10) {
  long v = lround(snr_x10 * 0.4);
  return uint8_t(int8_t(v < -128 ? -128 : v > 127 ? 127 : v));
}

// Signal plus the noise floor, in dBm.
double withNoise(double signal_dbm) {
  // Powers add in milliwatts, not in decibels, hence the way there and back: a signal of -120 dBm
  // over the -120 dBm floor gives about -117 dBm.
  return 10.0 * log10(pow(10.0, signal_dbm / 10.0) + pow(10.0, EmulatedChip::NOISE_FLOOR_DBM / 10.0));
}

// Subtracting the larger unsigned value from the smaller would wrap to a huge difference.
uint32_t absDiff(uint32_t a, uint32_t b) {
  return a > b ? a - b : b - a;
}

} // namespace

// The register array covers the whole 16-bit address space, so a uint16_t address cannot index
// past its end.
EmulatedChip::EmulatedChip(Transmitter* air, PinCallback cb, void* user, ChipOptions options)
    : _air(air), _cb(cb), _user(user), _options(options), _regs(new uint8_t[0x10000]) {
  // No pin callback fires from here: powerOn() leaves the pins alone, and both start at level 0.
  powerOn();
}

EmulatedChip::~EmulatedChip() = default;

// Timers due by now fire before the state is wiped, so a frame whose start has come still reaches
// the medium. The pins are updated last, because clearing _irq or leaving sleep can change them.
void EmulatedChip::reset(uint64_t now_us) {
  advance(now_us);
  powerOn();
  updatePins();
}

// Leaves _on_air alone: those frames belong to the medium, and a receiver started after the reset
// can still catch one. The fresh Config has an interrupt mask of 0, so raise() records nothing
// until a mask is set.
void EmulatedChip::powerOn() {
  _cfg = Config{};
  _mode = Mode::StandbyRc;
  _warm_sleep = false;
  _irq = 0;
  _errors = 0;
  _rx_len = _rx_ptr = 0;
  _pkt_rssi = _pkt_snr = _pkt_signal_rssi = 0;
  memset(_stats, 0, sizeof(_stats));
  stopActivity();
  memset(_buffer, 0, sizeof(_buffer));
  resetRegisters();
}

void EmulatedChip::resetRegisters() {
  memset(_regs.get(), 0, 0x10000);
  // Fifteen characters and the terminating zero fill the 16 bytes exactly.
  static const char version[16] = "SX1261 V2D 2D02";
  memcpy(&_regs[REG_VERSION], version, sizeof(version));
  // The two sync-word registers together read as 0x12 through syncWord().
  _regs[REG_SYNC_WORD_MSB] = 0x14;
  _regs[REG_SYNC_WORD_LSB] = 0x24;
  _regs[REG_IQ_POLARITY] = 0x0D;
  _regs[REG_TX_MODULATION] = 0x04;
  _regs[REG_RX_GAIN] = RX_GAIN_POWER_SAVING;
  _regs[REG_ANA_LNA] = 0x01;
  _regs[REG_ANA_MIXER] = 0x80;
  _regs[REG_OCP] = 0x18;
}

// The first frame after sleep only wakes the chip. A cold start forgets everything; a warm start keeps
// the configuration, except the receive gain unless it is on the retention list.
void EmulatedChip::wake() {
  if (!_warm_sleep) {
    powerOn();
    return;
  }
  bool keep_gain = false;
  // The list is a count byte followed by big-endian addresses: entry 0 lies at offsets 1 and 2,
  // entry 3 at 7 and 8. The loop stops at four entries whatever the count byte says.
  uint8_t count = _regs[REG_RETENTION_LIST];
  for (uint8_t i = 0; i < count && i < 4; i++) {
    uint16_t addr =
        uint16_t(_regs[REG_RETENTION_LIST + 1 + 2 * i] << 8 | _regs[REG_RETENTION_LIST + 2 + 2 * i]);
    if (addr == REG_RX_GAIN) keep_gain = true;
  }
  if (!keep_gain) _regs[REG_RX_GAIN] = RX_GAIN_POWER_SAVING;
  _mode = Mode::StandbyRc;
}

bool EmulatedChip::oscillatorFails() const {
  return _cfg.tcxo && !_options.has_tcxo;
}

// Bit 7 is set, the mode sits from bit 4 up and the command status in bits 1 to 3. A CAD reports
// itself as receiving; sleep falls to the default and reads as RC standby.
uint8_t EmulatedChip::statusByte(uint8_t cmd_status) const {
  uint8_t mode = MODE_STDBY_RC;
  switch (_mode) {
  case Mode::StandbyXosc:
    mode = MODE_STDBY_XOSC;
    break;
  case Mode::Fs:
    mode = MODE_FS;
    break;
  case Mode::Rx:
  case Mode::Cad:
    mode = MODE_RX;
    break;
  case Mode::Tx:
    mode = MODE_TX;
    break;
  default:
    break;
  }
  return uint8_t(0x80 | mode << 4 | (cmd_status & 7) << 1);
}

// Translates the raw command bytes into timing settings. The coding-rate code is the denominator
// less 4, so code 1 becomes 5 (4/5), and the preamble length is big-endian. An unknown bandwidth
// code gives 0 Hz.
lora::Shape EmulatedChip::shape() const {
  lora::Shape s;
  s.sf = _cfg.mod[0];
  s.bw_hz = lora::bandwidthHz(_cfg.mod[1]);
  s.cr = uint8_t(_cfg.mod[2] + 4);
  s.ldro = _cfg.mod[3] != 0;
  s.preamble = uint16_t(_cfg.pkt[0] << 8 | _cfg.pkt[1]);
  s.implicit = _cfg.pkt[2] != 0;
  s.crc = _cfg.pkt[4] != 0;
  return s;
}

// One step is 32 MHz / 2^25, and adding half the divisor rounds to the nearest hertz: 910163968
// gives 868000000. The product needs 64 bits.
uint32_t EmulatedChip::frequencyHz() const {
  return uint32_t((uint64_t(_cfg.rf_freq) * 32000000u + (1u << 24)) >> 25);
}

// Joins the high nibbles of the two registers: 0x14 and 0x24 give 0x12. The low nibbles have no
// influence on matching.
uint8_t EmulatedChip::syncWord() const {
  return uint8_t((_regs[REG_SYNC_WORD_MSB] & 0xF0) | (_regs[REG_SYNC_WORD_LSB] >> 4));
}

RadioParams EmulatedChip::radioParams() const {
  lora::Shape s = shape();
  RadioParams r;
  r.frequency_hz = frequencyHz();
  r.bandwidth_hz = s.bw_hz;
  r.spreading_factor = s.sf;
  r.coding_rate = s.cr;
  r.sync_word = syncWord();
  r.power_dbm = _cfg.tx_power;
  r.preamble_symbols = s.preamble;
  r.flags = uint8_t((s.crc ? ether::FRAME_CRC_ON : 0) | (s.implicit ? ether::FRAME_IMPLICIT_HEADER : 0) |
                    (_cfg.pkt[5] ? ether::FRAME_INVERTED_IQ : 0));
  return r;
}

// Activity detection asks only for the same spreading factor, the same bandwidth and a carrier
// within a quarter of the bandwidth, which is 31250 Hz at 125 kHz. Outside LoRa mode nothing
// matches.
bool EmulatedChip::matchesCad(const RadioParams& r) const {
  uint32_t bw = lora::bandwidthHz(_cfg.mod[1]);
  return isLora() && r.spreading_factor == _cfg.mod[0] && r.bandwidth_hz == bw &&
         absDiff(r.frequency_hz, frequencyHz()) <= bw / 4;
}

// Reception also needs the same sync word and IQ polarity. Coding rate, preamble length and header
// mode are not compared.
bool EmulatedChip::matchesReceiver(const RadioParams& r) const {
  bool inverted = (r.flags & ether::FRAME_INVERTED_IQ) != 0;
  return matchesCad(r) && r.sync_word == syncWord() && inverted == (_cfg.pkt[5] != 0);
}

// The strongest frame now on the air in our channel, or the noise floor.
uint8_t EmulatedChip::rssiInst(uint64_t now) const {
  double best = NOISE_FLOOR_DBM;
  uint32_t my_bw = lora::bandwidthHz(_cfg.mod[1]), my_freq = frequencyHz();
  for (const OnAir& a : _on_air) {
    if (!a.used || now < a.start_us || now >= a.end_us) continue;
    // Two channels overlap when their centres are no further apart than half the sum of their
    // bandwidths: 125 kHz for two 125 kHz channels. The spreading factor does not matter, as
    // foreign LoRa energy counts too.
    if (absDiff(a.info.params.frequency_hz, my_freq) > (my_bw + a.info.params.bandwidth_hz) / 2) continue;
    best = std::fmax(best, a.info.rssi_x10 / 10.0);
  }
  return encodeRssi(best);
}

void EmulatedChip::stopActivity() {
  _tx_end = _tx_start = _rx_deadline = _cad_end = NO_DEADLINE;
  _lock = Lock{};
}

// Changes the mode only; the caller must have cleared the timer that brought it here.
void EmulatedChip::enterFallback() {
  _mode = _cfg.fallback == 0x30 ? Mode::StandbyXosc : _cfg.fallback == 0x40 ? Mode::Fs : Mode::StandbyRc;
}

// The old timers and lock go first, and the deadline is set before the search, because locking on
// may cancel it again. A timeout of 0 waits without limit for one frame; the continuous code also
// waits without limit but stays in receive mode after each frame.
void EmulatedChip::enterRx(uint32_t timeout, uint64_t now) {
  stopActivity();
  _mode = Mode::Rx;
  _rx_continuous = timeout == RX_CONTINUOUS;
  _rx_deadline = (timeout == 0 || _rx_continuous) ? NO_DEADLINE : now + ticksToUs(timeout);
  tryLockInProgress(now);
}

// A receiver that starts listening while a preamble is still on the air can catch that frame.
void EmulatedChip::tryLockInProgress(uint64_t now) {
  const OnAir* best = nullptr;
  for (const OnAir& a : _on_air) {
    if (!a.used || now >= a.end_us || !matchesReceiver(a.info.params)) continue;
    const RadioParams& r = a.info.params;
    double sym = lora::symbolUs(r.spreading_factor, r.bandwidth_hz);
    // With an 8-symbol preamble the receiver must be on within the first 3 symbols, which is 3072
    // us at SF7 and 125 kHz. Among several candidates the strongest wins.
    if (double(now - a.start_us) + LOCK_SYMBOLS_NEEDED * sym > r.preamble_symbols * sym) continue;
    if (best == nullptr || a.info.rssi_x10 > best->info.rssi_x10) best = &a;
  }
  if (best != nullptr) lockOn(*best);
}

void EmulatedChip::lockOn(const OnAir& a) {
  _lock.active = true;
  _lock.frame_id = a.info.frame_id;
  // Counted from the start of the frame, not from the moment of locking, so a late lock still sees
  // the header at the right time.
  _lock.header_at = a.start_us + lora::headerEndUs(a.info.params.spreading_factor, a.info.params.bandwidth_hz,
                                                   a.info.params.preamble_symbols);
  _lock.header_seen = false;
  raise(IRQ_PREAMBLE_DETECTED);
  if (_cfg.stop_on_preamble) _rx_deadline = NO_DEADLINE;
}

// Reached from advance() at header_at, or from finishReception() when the end report comes
// earlier. With an implicit header the timer stops as well, but no interrupt is raised.
void EmulatedChip::headerSeen() {
  _lock.header_seen = true;
  _rx_deadline = NO_DEADLINE; // the receive timer stops on a valid header
  if (explicitHeader()) raise(IRQ_HEADER_VALID);
}

EmulatedChip::OnAir* EmulatedChip::findOnAir(uint32_t frame_id) {
  for (OnAir& a : _on_air)
    if (a.used && a.info.frame_id == frame_id) return &a;
  return nullptr;
}

void EmulatedChip::rxStart(const RxStart& rx, uint64_t now_us) {
  advance(now_us);
  // A repeated start report for a known frame must not restart its timing or take a second slot.
  if (findOnAir(rx.frame_id) != nullptr) return;
  OnAir* slot = &_on_air[0];
  for (OnAir& a : _on_air) {
    if (!a.used) {
      slot = &a;
      break;
    }
    // With no free slot, the entry that would be forgotten first makes room. If the receiver was
    // locked on it, the lock goes too, since its frame can no longer be found.
    if (a.forget_us < slot->forget_us) slot = &a;
  }
  if (slot->used && _lock.active && _lock.frame_id == slot->info.frame_id) _lock = Lock{};
  slot->used = true;
  slot->info = rx;
  slot->start_us = now_us;
  slot->end_us = now_us + rx.airtime_us;
  slot->forget_us = slot->end_us + LATE_END_US;
  // A receiver that already follows a frame keeps it, even when the newcomer is stronger.
  if (_mode == Mode::Rx && !_lock.active && matchesReceiver(rx.params)) lockOn(*slot);
  if (_mode == Mode::Cad && matchesCad(rx.params)) _cad_detected = true;
  updatePins();
}

void EmulatedChip::rxEnd(const RxEnd& rx, uint64_t now_us) {
  advance(now_us);
  OnAir* a = findOnAir(rx.frame_id);
  if (a == nullptr) return;
  RxStart info = a->info;
  // Freed before the search below, which could otherwise lock onto the same lost frame again.
  a->used = false;
  if (_mode == Mode::Rx && _lock.active && _lock.frame_id == rx.frame_id) {
    if (rx.outcome == ether::OUTCOME_LOST) {
      // The medium says the receiver lost this frame in its preamble or never held it: nothing was
      // received, and the receiver searches on.
      _lock = Lock{};
      tryLockInProgress(now_us);
    } else {
      finishReception(info, rx, now_us);
    }
  }
  updatePins();
}

void EmulatedChip::finishReception(const RxStart& info, const RxEnd& end, uint64_t now) {
  // The end report can arrive before the computed header time; the header interrupt and the timer
  // stop must still happen.
  if (!_lock.header_seen) headerSeen();
  _lock = Lock{};
  // The cast wraps the address within the 256-byte buffer: with base 0xF0, a 32-byte payload fills
  // 0xF0 to 0xFF and then 0x00 to 0x0F.
  for (uint16_t i = 0; i < end.payload_len; i++) _buffer[uint8_t(_cfg.rx_base + i)] = end.payload[i];
  _rx_len = end.payload_len;
  _rx_ptr = _cfg.rx_base;
  _pkt_signal_rssi = encodeRssi(end.rssi_x10 / 10.0);
  _pkt_rssi = encodeRssi(withNoise(end.rssi_x10 / 10.0));
  _pkt_snr = encodeSnr(end.snr_x10);
  // An explicit header tells the receiver whether the sender appended a CRC.
  bool crc_checked = explicitHeader() ? (info.params.flags & ether::FRAME_CRC_ON) != 0 : _cfg.pkt[4] != 0;
  uint16_t bits = IRQ_RX_DONE;
  if (end.outcome != ether::OUTCOME_INTACT) {
    // A damaged frame still counts as received and still lands in the buffer. With a CRC it is
    // flagged and counted as an error; without one, the middle byte is altered so that the
    // firmware sees wrong data.
    if (crc_checked) {
      bits |= IRQ_CRC_ERR;
      _stats[1]++;
    } else if (end.payload_len > 0) {
      _buffer[uint8_t(_cfg.rx_base + end.payload_len / 2)] ^= 0x5A; // no CRC: the damage goes unnoticed
    }
  }
  _stats[0]++;
  // Raised after the buffer, length and counters are filled, so that a pin callback finds them
  // complete.
  raise(bits);
  if (_rx_continuous) {
    tryLockInProgress(now);
  } else {
    _rx_deadline = NO_DEADLINE;
    enterFallback();
  }
}

// On detection with exit mode 1 the chip goes on to receive, and enterRx() may lock onto the very
// frame just detected. The continuous code is replaced by 0, so that this reception ends after one
// frame. Otherwise the chip goes to RC standby, whatever fallback mode is set.
void EmulatedChip::endCad(uint64_t now) {
  _cad_end = NO_DEADLINE;
  raise(uint16_t(IRQ_CAD_DONE | (_cad_detected ? IRQ_CAD_DETECTED : 0)));
  if (_cfg.cad[3] == 1 && _cad_detected) {
    uint32_t timeout = uint32_t(_cfg.cad[4]) << 16 | uint32_t(_cfg.cad[5]) << 8 | _cfg.cad[6];
    enterRx(timeout == RX_CONTINUOUS ? 0 : timeout, now);
  } else {
    _mode = Mode::StandbyRc;
  }
}

uint64_t EmulatedChip::nextDeadline() const {
  uint64_t t = NO_DEADLINE;
  auto consider = [&t](uint64_t v) { t = v < t ? v : t; };
  consider(_tx_start);
  consider(_tx_end);
  consider(_rx_deadline);
  consider(_cad_end);
  if (_lock.active && !_lock.header_seen) consider(_lock.header_at);
  for (const OnAir& a : _on_air)
    if (a.used) consider(a.forget_us);
  return t;
}

uint64_t EmulatedChip::nextWakeDeadline() const {
  uint64_t t = NO_DEADLINE;
  auto consider = [&t](uint64_t v) { t = v < t ? v : t; };
  consider(_tx_start);
  consider(_tx_end);
  consider(_rx_deadline);
  consider(_cad_end);
  // The flag reaches the pin only if it passes both masks: irq_mask lets raise() record it, and
  // dio_mask[0] routes it to DIO1.
  const bool header_told = explicitHeader() && (IRQ_HEADER_VALID & _cfg.irq_mask & _cfg.dio_mask[0]) != 0;
  if (_lock.active && !_lock.header_seen && header_told) consider(_lock.header_at);
  return t;
}

// Handlers can set new deadlines, as endCad() does through enterRx(), so the earliest one is
// looked up afresh each round. Every branch must clear the deadline it served, or the loop would
// not end. On a tie the order of the branches decides: a header due in the same microsecond as the
// receive timeout is handled first and cancels the timeout.
void EmulatedChip::advance(uint64_t now_us) {
  for (;;) {
    uint64_t due = nextDeadline();
    if (due > now_us) break;
    if (due == _tx_start) {
      _tx_start = NO_DEADLINE;
      if (_air != nullptr) _air->transmit(_tx_pending);
    } else if (due == _tx_end) {
      _tx_end = NO_DEADLINE;
      // The mode changes before the interrupt is raised, so that a pin callback meets a chip that
      // has already left transmit.
      enterFallback();
      raise(_tx_times_out ? IRQ_TIMEOUT : IRQ_TX_DONE);
    } else if (due == _cad_end) {
      endCad(now_us);
    } else if (_lock.active && !_lock.header_seen && due == _lock.header_at) {
      headerSeen();
    } else if (due == _rx_deadline) {
      _rx_deadline = NO_DEADLINE;
      _lock = Lock{};
      enterFallback();
      raise(IRQ_TIMEOUT);
    } else {
      // The end report never came, so the slot is released and a lock on it dropped; the receiver
      // can then follow another frame.
      for (OnAir& a : _on_air) {
        if (!a.used || a.forget_us != due) continue;
        if (_lock.active && _lock.frame_id == a.info.frame_id) _lock = Lock{};
        a.used = false;
      }
    }
  }
  updatePins();
}

// Bits outside the mask are lost, not deferred: enabling them later does not bring them back.
void EmulatedChip::raise(uint16_t bits) {
  _irq = uint16_t(_irq | (bits & _cfg.irq_mask));
  updatePins();
}

// exchange() returns the previous level, so the callback hears of changes only. DIO1 follows the
// first DIO mask, and BUSY is high only in sleep.
void EmulatedChip::updatePins() {
  int dio1 = (_irq & _cfg.dio_mask[0]) != 0 ? 1 : 0;
  int busy = _mode == Mode::Sleep ? 1 : 0;
  if (_dio1.exchange(dio1) != dio1 && _cb != nullptr) _cb(_user, PIN_DIO1, dio1);
  if (_busy.exchange(busy) != busy && _cb != nullptr) _cb(_user, PIN_BUSY, busy);
}

int EmulatedChip::pin(int which) const {
  if (which == PIN_DIO1) return _dio1.load();
  if (which == PIN_BUSY) return _busy.load();
  return 0;
}

// Stays in force through reset() and cold starts, since powerOn() does not touch the random state.
void EmulatedChip::seedRandom(uint64_t seed) {
  _seeded = true;
  _random_state = seed;
  _random_left = 0;
}

void EmulatedChip::fillRandom(uint8_t* out, size_t n) {
  if (_seeded) {
    // splitmix64, one byte of each draw
    for (; n > 0; n--) {
      uint64_t z = (_random_state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      *out++ = uint8_t((z ^ (z >> 31)) >> 56);
    }
    return;
  }
  while (n > 0) {
    if (_random_left == 0) {
      ssize_t got = getrandom(_random_pool, sizeof(_random_pool), 0);
      // An error counts as no bytes. A short read is used as it is, and the pool is emptied from
      // its end before the next call.
      _random_left = got > 0 ? size_t(got) : 0;
      if (_random_left == 0) {
        memset(out, 0, n); // no entropy to be had: the registers read as zero
        return;
      }
    }
    *out++ = _random_pool[--_random_left];
    n--;
  }
}

} // namespace airlume
