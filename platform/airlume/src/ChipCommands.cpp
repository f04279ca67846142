// The SPI command set of the emulated chip: frame layout, length and range checks, and each command.

#include "EmulatedChip.h"

#include <cstring>

#include "Sx1262Codes.h"

namespace airlume {

using namespace sx;

// One SPI exchange. Reads past the frame give 0 and writes past it are dropped, so no command can
// reach outside the caller's buffers whatever length it claims. The two buffers may be one: a command
// takes its parameters before it writes data, and data goes only where the host clocked NOPs.
class EmulatedChip::Frame {
 public:
  Frame(const uint8_t* out, uint8_t* in, size_t len) : _out(out), _in(in), _len(len) {}
  size_t len() const { return _len; }
  size_t params() const { return _len - 1; } // bytes after the opcode
  uint8_t at(size_t i) const { return (_out != nullptr && i < _len) ? _out[i] : 0; }
  uint16_t u16(size_t i) const { return uint16_t(at(i) << 8 | at(i + 1)); }
  uint32_t u24(size_t i) const { return uint32_t(at(i)) << 16 | uint32_t(at(i + 1)) << 8 | at(i + 2); }
  uint32_t u32(size_t i) const { return uint32_t(at(i)) << 24 | u24(i + 1); }
  // Data clocked out to the host.
  void put(size_t i, uint8_t v) {
    if (i >= _len) return;
    if (_in != nullptr) _in[i] = v;
    if (_data_end == 0) _data_begin = i;
    _data_end = i + 1;
  }
  // Every position that carries no data shows the status.
  void fillStatus(uint8_t status) {
    if (_in == nullptr) return;
    for (size_t i = 0; i < _len; i++)
      if (i < _data_begin || i >= _data_end) _in[i] = status;
  }
  void fill(uint8_t v) {
    if (_in != nullptr) memset(_in, v, _len);
  }

 private:
  const uint8_t* _out;
  uint8_t* _in;
  size_t _len;
  size_t _data_begin = 0, _data_end = 0;
};

void EmulatedChip::transfer(const uint8_t* out, size_t len, uint8_t* in, uint64_t now_us) {
  advance(now_us);
  if (len == 0) return;
  Frame f(out, in, len);
  if (_mode == Mode::Sleep) {
    f.fill(0); // asleep the chip drives nothing; NSS going low only wakes it
    wake();
    updatePins();
    return;
  }
  // The status clocked out during a frame shows the mode the command found.
  const uint8_t ok = statusByte(CMD_OK);
  uint8_t code = execute(f, now_us);
  if (code == CMD_OK)
    f.fillStatus(ok);
  else
    f.fill(uint8_t((ok & 0xF1) | code << 1)); // an answer that failed carries no data
  updatePins();
}

namespace {

bool validBandwidth(uint8_t code) {
  return lora::bandwidthHz(code) != 0;
}

} // namespace

uint8_t EmulatedChip::execute(Frame& f, uint64_t now) {
  const size_t n = f.params();
  auto exactly = [n](size_t want) { return n == want; };
  switch (f.at(0)) {
  case OP_NOP:
    if (n == 0) return CMD_OK;
    if (n != 6) return CMD_ERROR;
    memset(_stats, 0, sizeof(_stats));
    return CMD_OK;
  case OP_GET_STATUS:
  case OP_GET_PACKET_TYPE:
  case OP_GET_IRQ_STATUS:
  case OP_GET_RX_BUFFER_STATUS:
  case OP_GET_PACKET_STATUS:
  case OP_GET_RSSI_INST:
  case OP_GET_DEVICE_ERRORS:
  case OP_GET_STATS:
  case OP_READ_REGISTER:
  case OP_READ_BUFFER:
    return executeRead(f, now);
  case OP_WRITE_REGISTER: {
    if (n < 3) return CMD_ERROR;
    uint16_t addr = f.u16(1);
    for (size_t i = 3; i < f.len(); i++) writeRegister(uint16_t(addr + (i - 3)), f.at(i));
    return CMD_OK;
  }
  case OP_WRITE_BUFFER: {
    if (n < 2) return CMD_ERROR;
    uint8_t offset = f.at(1);
    for (size_t i = 2; i < f.len(); i++) _buffer[uint8_t(offset + (i - 2))] = f.at(i);
    return CMD_OK;
  }
  case OP_SET_STANDBY:
    return exactly(1) ? setStandby(f.at(1)) : CMD_ERROR;
  case OP_SET_SLEEP:
    return exactly(1) ? setSleep(f.at(1)) : CMD_ERROR;
  case OP_SET_FS:
    if (!exactly(0)) return CMD_ERROR;
    if (oscillatorFails()) return oscillatorFailure();
    stopActivity();
    _mode = Mode::Fs;
    return CMD_OK;
  case OP_SET_TX:
    return exactly(3) ? setTx(f.u24(1), now) : CMD_ERROR;
  case OP_SET_RX:
    return exactly(3) ? setRx(f.u24(1), now) : CMD_ERROR;
  case OP_SET_RX_DUTY_CYCLE:
    // Listening in bursts is modelled as listening all the time.
    return exactly(6) ? setRx(RX_CONTINUOUS, now) : CMD_ERROR;
  case OP_SET_CAD:
    return exactly(0) ? setCad(now) : CMD_ERROR;
  case OP_SET_TX_CONTINUOUS_WAVE:
  case OP_SET_TX_INFINITE_PREAMBLE:
    // A test tone has no end and carries no frame: the chip transmits until told otherwise.
    if (!exactly(0)) return CMD_ERROR;
    if (!isLora() || oscillatorFails()) return CMD_FAILURE;
    stopActivity();
    _mode = Mode::Tx;
    return CMD_OK;
  case OP_STOP_TIMER_ON_PREAMBLE:
    if (!exactly(1) || f.at(1) > 1) return CMD_ERROR;
    _cfg.stop_on_preamble = f.at(1);
    return CMD_OK;
  case OP_SET_REGULATOR_MODE:
    if (!exactly(1) || f.at(1) > 1) return CMD_ERROR;
    _cfg.regulator = f.at(1);
    return CMD_OK;
  case OP_CALIBRATE:
    return exactly(1) ? calibrate() : CMD_ERROR;
  case OP_CALIBRATE_IMAGE:
    if (!exactly(2)) return CMD_ERROR;
    if (oscillatorFails()) {
      _errors |= ERR_IMG_CALIB;
      return oscillatorFailure();
    }
    return CMD_OK;
  case OP_SET_PA_CONFIG:
    if (!exactly(4) || f.at(3) > 1) return CMD_ERROR;
    for (int i = 0; i < 4; i++) _cfg.pa[i] = f.at(size_t(1 + i));
    _regs[REG_OCP] = _cfg.pa[2] == 0 ? 0x38 : 0x18; // the PA choice rewrites the current limit
    return CMD_OK;
  case OP_SET_RX_TX_FALLBACK_MODE:
    if (!exactly(1) || (f.at(1) != 0x20 && f.at(1) != 0x30 && f.at(1) != 0x40)) return CMD_ERROR;
    _cfg.fallback = f.at(1);
    return CMD_OK;
  case OP_SET_DIO_IRQ_PARAMS:
    if (!exactly(8)) return CMD_ERROR;
    _cfg.irq_mask = f.u16(1);
    for (int i = 0; i < 3; i++) _cfg.dio_mask[i] = f.u16(size_t(3 + 2 * i));
    return CMD_OK;
  case OP_CLEAR_IRQ_STATUS:
    if (!exactly(2)) return CMD_ERROR;
    _irq = uint16_t(_irq & ~f.u16(1));
    return CMD_OK;
  case OP_SET_DIO2_AS_RF_SWITCH_CTRL:
    if (!exactly(1) || f.at(1) > 1) return CMD_ERROR;
    _cfg.dio2_rf_switch = f.at(1);
    return CMD_OK;
  case OP_SET_DIO3_AS_TCXO_CTRL:
    if (!exactly(4) || f.at(1) > 7) return CMD_ERROR;
    if (_mode != Mode::StandbyRc) return CMD_FAILURE;
    _cfg.tcxo = true;
    return CMD_OK;
  case OP_SET_RF_FREQUENCY:
    if (!exactly(4)) return CMD_ERROR;
    _cfg.rf_freq = f.u32(1);
    return CMD_OK;
  case OP_SET_PACKET_TYPE:
    return exactly(1) ? setPacketType(f.at(1)) : CMD_ERROR;
  case OP_SET_TX_PARAMS:
    return exactly(2) ? setTxParams(int8_t(f.at(1)), f.at(2)) : CMD_ERROR;
  case OP_SET_MODULATION_PARAMS:
    return setModulationParams(f);
  case OP_SET_PACKET_PARAMS:
    return setPacketParams(f);
  case OP_SET_CAD_PARAMS:
    if (!exactly(7) || f.at(1) > 4 || f.at(4) > 1) return CMD_ERROR;
    for (int i = 0; i < 7; i++) _cfg.cad[i] = f.at(size_t(1 + i));
    return CMD_OK;
  case OP_SET_BUFFER_BASE_ADDRESS:
    if (!exactly(2)) return CMD_ERROR;
    _cfg.tx_base = f.at(1);
    _cfg.rx_base = f.at(2);
    return CMD_OK;
  case OP_SET_LORA_SYMB_NUM_TIMEOUT:
    if (!exactly(1)) return CMD_ERROR;
    _cfg.symb_timeout = f.at(1);
    return CMD_OK;
  case OP_CLEAR_DEVICE_ERRORS:
    if (!exactly(2)) return CMD_ERROR;
    _errors = 0;
    return CMD_OK;
  default:
    return CMD_ERROR;
  }
}

// Read commands: opcode, fixed parameters, one status byte, then the data the host clocks out. Data
// positions past a fixed-size answer keep showing the status.
uint8_t EmulatedChip::executeRead(Frame& f, uint64_t now) {
  const uint8_t op = f.at(0);
  const size_t fixed = op == OP_READ_REGISTER ? 2 : op == OP_READ_BUFFER ? 1 : 0;
  if (f.params() < fixed + 1) return CMD_ERROR;
  const size_t data = 1 + fixed + 1;
  if (op == OP_READ_REGISTER) {
    uint16_t addr = f.u16(1);
    for (size_t i = data; i < f.len(); i++) f.put(i, readRegister(uint16_t(addr + (i - data))));
    return CMD_OK;
  }
  if (op == OP_READ_BUFFER) {
    uint8_t offset = f.at(1);
    for (size_t i = data; i < f.len(); i++) f.put(i, _buffer[uint8_t(offset + (i - data))]);
    return CMD_OK;
  }
  uint8_t reply[6];
  size_t n = 0;
  switch (op) {
  case OP_GET_STATUS:
    reply[n++] = statusByte(CMD_OK);
    break;
  case OP_GET_PACKET_TYPE:
    reply[n++] = _cfg.packet_type, reply[n++] = _cfg.packet_type;
    break;
  case OP_GET_IRQ_STATUS:
    reply[n++] = uint8_t(_irq >> 8), reply[n++] = uint8_t(_irq);
    break;
  case OP_GET_RX_BUFFER_STATUS:
    reply[n++] = _rx_len, reply[n++] = _rx_ptr;
    break;
  case OP_GET_PACKET_STATUS:
    reply[n++] = _pkt_rssi, reply[n++] = _pkt_snr, reply[n++] = _pkt_signal_rssi;
    break;
  case OP_GET_RSSI_INST:
    reply[n++] = rssiInst(now);
    break;
  case OP_GET_DEVICE_ERRORS:
    reply[n++] = uint8_t(_errors >> 8), reply[n++] = uint8_t(_errors);
    break;
  case OP_GET_STATS:
    for (uint16_t s : _stats) reply[n++] = uint8_t(s >> 8), reply[n++] = uint8_t(s);
    break;
  default:
    return CMD_ERROR;
  }
  for (size_t i = 0; i < n; i++) f.put(data + i, reply[i]);
  return CMD_OK;
}

// The oscillator does not start (a TCXO was switched on that the board does not have).
uint8_t EmulatedChip::oscillatorFailure() {
  _errors |= ERR_XOSC_START;
  return CMD_FAILURE;
}

uint8_t EmulatedChip::setStandby(uint8_t mode) {
  if (mode > 1) return CMD_ERROR;
  if (mode == 1 && oscillatorFails()) return oscillatorFailure();
  stopActivity();
  _mode = mode == 1 ? Mode::StandbyXosc : Mode::StandbyRc;
  return CMD_OK;
}

uint8_t EmulatedChip::setSleep(uint8_t cfg) {
  if (_mode != Mode::StandbyRc && _mode != Mode::StandbyXosc) return CMD_FAILURE;
  stopActivity();
  _warm_sleep = (cfg & SLEEP_WARM_START) != 0;
  _mode = Mode::Sleep;
  return CMD_OK;
}

uint8_t EmulatedChip::setTx(uint32_t timeout, uint64_t now) {
  if (!isLora()) return CMD_FAILURE;
  if (oscillatorFails()) return oscillatorFailure();
  stopActivity();
  AirFrame frame;
  frame.params = radioParams();
  frame.payload_len = _cfg.pkt[3];
  for (uint16_t i = 0; i < frame.payload_len; i++) frame.payload[i] = _buffer[uint8_t(_cfg.tx_base + i)];
  // The ether's airtime field holds 32 bits; a longer frame (which the medium refuses) is cut there.
  const uint64_t airtime = lora::timeOnAirUs(shape(), frame.payload_len);
  frame.airtime_us = airtime > UINT32_MAX ? UINT32_MAX : uint32_t(airtime);
  const uint64_t ramp = _options.tx_ramp ? txRampUs() : 0;
  _mode = Mode::Tx;
  uint64_t limit = ticksToUs(timeout);
  _tx_times_out = timeout != 0 && limit < frame.airtime_us;
  if (_tx_times_out) {
    _tx_end = now + limit; // the frame cannot be finished in time: nothing complete goes out
  } else if (ramp > 0) {
    _tx_pending = frame;
    _tx_start = now + ramp;
    _tx_end = _tx_start + frame.airtime_us;
  } else {
    _tx_end = now + frame.airtime_us;
    if (_air != nullptr) _air->transmit(frame);
  }
  return CMD_OK;
}

uint64_t EmulatedChip::txRampUs() const {
  static const uint16_t PA_RAMP_US[8] = {10, 20, 40, 80, 200, 800, 1700, 3400};
  return (_mode == Mode::Fs ? 76 : 126) + PA_RAMP_US[_cfg.ramp & 7];
}

uint8_t EmulatedChip::setRx(uint32_t timeout, uint64_t now) {
  if (!isLora()) return CMD_FAILURE;
  if (oscillatorFails()) return oscillatorFailure();
  enterRx(timeout, now);
  return CMD_OK;
}

uint8_t EmulatedChip::setCad(uint64_t now) {
  if (!isLora()) return CMD_FAILURE;
  if (oscillatorFails()) return oscillatorFailure();
  stopActivity();
  _mode = Mode::Cad;
  uint32_t symbols = 1u << _cfg.cad[0];
  _cad_end = now + uint64_t((symbols + 1) * lora::symbolUs(_cfg.mod[0], lora::bandwidthHz(_cfg.mod[1])));
  _cad_detected = false;
  for (const OnAir& a : _on_air)
    if (a.used && now < a.end_us && matchesCad(a.info.params)) _cad_detected = true;
  return CMD_OK;
}

uint8_t EmulatedChip::calibrate() {
  if (_mode != Mode::StandbyRc) return CMD_FAILURE;
  if (oscillatorFails()) {
    _errors |= ERR_XOSC_START | ERR_PLL_CALIB | ERR_ADC_CALIB | ERR_IMG_CALIB;
    return CMD_FAILURE;
  }
  return CMD_OK;
}

uint8_t EmulatedChip::setPacketType(uint8_t type) {
  if (type > PACKET_TYPE_LORA) return CMD_ERROR;
  if (_mode != Mode::StandbyRc && _mode != Mode::StandbyXosc) return CMD_FAILURE;
  // A new packet type drops the modem settings of the old one.
  _cfg.packet_type = type;
  memset(_cfg.mod, 0, sizeof(_cfg.mod));
  memset(_cfg.pkt, 0, sizeof(_cfg.pkt));
  if (type == PACKET_TYPE_LORA) {
    const uint8_t mod[4] = {7, 0x04, 0x01, 0x00};                // SF7, 125 kHz, 4/5
    const uint8_t pkt[6] = {0x00, 0x08, 0x00, 0xFF, 0x01, 0x00}; // 8 symbols, explicit, 255, CRC
    memcpy(_cfg.mod, mod, sizeof(mod));
    memcpy(_cfg.pkt, pkt, sizeof(pkt));
  }
  return CMD_OK;
}

uint8_t EmulatedChip::setModulationParams(const Frame& f) {
  const size_t n = f.params();
  if (!isLora()) {
    if (n < 1 || n > 8) return CMD_ERROR;
    for (size_t i = 0; i < n; i++) _cfg.mod[i] = f.at(1 + i);
    return CMD_OK;
  }
  if (n < 4 || n > 8) return CMD_ERROR;
  uint8_t sf = f.at(1), bw = f.at(2), cr = f.at(3), ldro = f.at(4);
  if (sf < 5 || sf > 12 || !validBandwidth(bw) || cr < 1 || cr > 4 || ldro > 1) return CMD_ERROR;
  _cfg.mod[0] = sf, _cfg.mod[1] = bw, _cfg.mod[2] = cr, _cfg.mod[3] = ldro;
  return CMD_OK;
}

uint8_t EmulatedChip::setPacketParams(const Frame& f) {
  const size_t n = f.params();
  if (!isLora()) {
    if (n < 1 || n > 9) return CMD_ERROR;
    for (size_t i = 0; i < n; i++) _cfg.pkt[i] = f.at(1 + i);
    return CMD_OK;
  }
  if (n < 6 || n > 9) return CMD_ERROR;
  if (f.u16(1) == 0 || f.at(3) > 1 || f.at(5) > 1 || f.at(6) > 1) return CMD_ERROR;
  for (size_t i = 0; i < 6; i++) _cfg.pkt[i] = f.at(1 + i);
  return CMD_OK;
}

uint8_t EmulatedChip::setTxParams(int8_t power, uint8_t ramp) {
  const bool high_power = _cfg.pa[2] == 0;
  if (ramp > 7 || power > (high_power ? 22 : 14) || power < (high_power ? -9 : -17)) return CMD_ERROR;
  _cfg.tx_power = power;
  _cfg.ramp = ramp;
  return CMD_OK;
}

// Registers behave like RAM, except the version string (read-only) and the random number, which
// gives fresh bits on every read.
void EmulatedChip::writeRegister(uint16_t addr, uint8_t value) {
  if (addr >= REG_RANDOM_0 && addr < REG_RANDOM_0 + 4) return;
  if (addr >= REG_VERSION && addr < REG_VERSION + 16) return;
  _regs[addr] = value;
}

uint8_t EmulatedChip::readRegister(uint16_t addr) {
  if (addr >= REG_RANDOM_0 && addr < REG_RANDOM_0 + 4) {
    uint8_t b;
    fillRandom(&b, 1);
    return b;
  }
  return _regs[addr];
}

} // namespace airlume
