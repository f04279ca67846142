#pragma once
// An emulated SX1262 transceiver: it executes whole SPI command frames, keeps the interrupt flags, the
// 256-byte radio buffer, the registers and the modem settings, reports its DIO1 and BUSY lines, and
// meets the simulated medium through a Transmitter (its own frames) and rxStart/rxEnd (frames of
// others). It has no clock of its own: every call carries the present time in microseconds, and
// advance() fires what has fallen due. Not thread-safe; one owner serialises the calls.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <EtherWire.h>
#include <LoraTiming.h>

namespace airlume {

// A frame as it travels the medium, and the two halves of its reception at this chip.
using AirFrame = ether::Frame;
using ether::RadioParams;
using ether::RxEnd;
using ether::RxStart;

// Where the chip's transmissions go.
class Transmitter {
 public:
  virtual ~Transmitter() = default;
  virtual void transmit(const AirFrame& frame) = 0;
};

// Reports a change of an output line: PIN_DIO1 or PIN_BUSY, level 0 or 1.
using PinCallback = void (*)(void* user, int pin, int level);
constexpr int PIN_DIO1 = 1;
constexpr int PIN_BUSY = 2;

struct ChipOptions {
  // The board has a TCXO on DIO3. Without one, a chip told to power it cannot start its oscillator.
  bool has_tcxo = true;
  // A frame goes on the air only once the chip has switched to TX and its amplifier has ramped up, as
  // the data sheet times it: 126 us from standby (76 us from FS) plus the ramp time of SetTxParams.
  // On the wall clock the host's own latency is larger than that; in simulated time, where the
  // firmware answers in no time, it keeps a reply from starting the very moment the frame it answers
  // ends.
  bool tx_ramp = false;
};

class EmulatedChip {
 public:
  static constexpr uint64_t NO_DEADLINE = UINT64_MAX;
  static constexpr int NOISE_FLOOR_DBM = -120;

  EmulatedChip(Transmitter* air, PinCallback cb, void* user, ChipOptions options = {});
  ~EmulatedChip();
  EmulatedChip(const EmulatedChip&) = delete;
  EmulatedChip& operator=(const EmulatedChip&) = delete;

  // Power-on reset, as a pulse on the reset line gives.
  void reset(uint64_t now_us);
  // One SPI exchange of len bytes (NSS low to NSS high). `out` null clocks in zeros; `in` may be null.
  void transfer(const uint8_t* out, size_t len, uint8_t* in, uint64_t now_us);
  // A frame of another station begins, or ends.
  void rxStart(const RxStart& rx, uint64_t now_us);
  void rxEnd(const RxEnd& rx, uint64_t now_us);
  // Fires every timer that is due by now_us.
  void advance(uint64_t now_us);
  // When advance() next has something to do; NO_DEADLINE when nothing is pending.
  uint64_t nextDeadline() const;
  // The earliest of those deadlines whose moment matters: the end of a transmission, of a receive
  // window or of a CAD, and a valid header when it is routed to DIO1. The others (forgetting a frame
  // whose end never came, a header nobody is told of at once) come out the same whenever advance()
  // reaches them, as every call does first: a clock that jumps need not stop there.
  uint64_t nextWakeDeadline() const;
  // From now on the random-number registers give a fixed sequence drawn from `seed` instead of the
  // operating system's random bytes (a run in simulated time repeats exactly).
  void seedRandom(uint64_t seed);
  // Present level of PIN_DIO1 or PIN_BUSY (0 for other pins). Safe from any thread.
  int pin(int which) const;

 private:
  enum class Mode : uint8_t { Sleep, StandbyRc, StandbyXosc, Fs, Rx, Tx, Cad };

  // Everything a power-on reset or a cold sleep forgets.
  struct Config {
    uint8_t packet_type = 0;
    uint8_t mod[8] = {};
    uint8_t pkt[9] = {};
    uint32_t rf_freq = 0;
    int8_t tx_power = 0;
    uint8_t ramp = 0;
    uint8_t pa[4] = {};
    uint8_t tx_base = 0, rx_base = 0;
    uint16_t irq_mask = 0;
    uint16_t dio_mask[3] = {};
    uint8_t fallback = 0x20;
    uint8_t cad[7] = {};
    uint8_t regulator = 0, dio2_rf_switch = 0, stop_on_preamble = 0, symb_timeout = 0;
    bool tcxo = false;
  };

  // A frame of another station that is (or was lately) on the air here.
  struct OnAir {
    bool used = false;
    RxStart info;
    uint64_t start_us = 0, end_us = 0, forget_us = 0;
  };

  struct Lock {
    bool active = false;
    uint32_t frame_id = 0;
    uint64_t header_at = 0;
    bool header_seen = false;
  };

  class Frame;

  // Commands (ChipCommands.cpp).
  uint8_t execute(Frame& f, uint64_t now);
  uint8_t executeRead(Frame& f, uint64_t now);
  uint8_t oscillatorFailure();
  uint8_t setStandby(uint8_t mode);
  uint8_t setSleep(uint8_t cfg);
  uint8_t setTx(uint32_t timeout, uint64_t now);
  uint64_t txRampUs() const;
  uint8_t setRx(uint32_t timeout, uint64_t now);
  uint8_t setCad(uint64_t now);
  uint8_t calibrate();
  uint8_t setPacketType(uint8_t type);
  uint8_t setModulationParams(const Frame& f);
  uint8_t setPacketParams(const Frame& f);
  uint8_t setTxParams(int8_t power, uint8_t ramp);
  void writeRegister(uint16_t addr, uint8_t value);
  uint8_t readRegister(uint16_t addr);

  // Modes, timers and the medium (EmulatedChip.cpp).
  bool oscillatorFails() const;
  bool isLora() const { return _cfg.packet_type == 1; }
  bool explicitHeader() const { return _cfg.pkt[2] == 0; }
  uint8_t statusByte(uint8_t cmd_status) const;
  lora::Shape shape() const;
  RadioParams radioParams() const;
  uint32_t frequencyHz() const;
  uint8_t syncWord() const;
  bool matchesReceiver(const RadioParams& r) const;
  bool matchesCad(const RadioParams& r) const;
  uint8_t rssiInst(uint64_t now) const;
  void powerOn();
  void resetRegisters();
  void wake();
  void stopActivity();
  void enterFallback();
  void enterRx(uint32_t timeout, uint64_t now);
  void tryLockInProgress(uint64_t now);
  void lockOn(const OnAir& frame);
  void headerSeen();
  void finishReception(const RxStart& info, const RxEnd& end, uint64_t now);
  void endCad(uint64_t now);
  OnAir* findOnAir(uint32_t frame_id);
  void raise(uint16_t bits);
  void updatePins();
  void fillRandom(uint8_t* out, size_t n);

  Transmitter* _air;
  PinCallback _cb;
  void* _user;
  ChipOptions _options;

  Config _cfg;
  Mode _mode = Mode::StandbyRc;
  bool _warm_sleep = false;
  uint16_t _irq = 0;
  uint16_t _errors = 0;
  uint8_t _rx_len = 0, _rx_ptr = 0;
  uint8_t _pkt_rssi = 0, _pkt_snr = 0, _pkt_signal_rssi = 0;
  uint16_t _stats[3] = {}; // received, CRC errors, header errors

  uint64_t _tx_end = NO_DEADLINE;
  uint64_t _tx_start = NO_DEADLINE; // with tx_ramp: when the frame below goes on the air
  AirFrame _tx_pending;
  bool _tx_times_out = false;
  uint64_t _rx_deadline = NO_DEADLINE;
  bool _rx_continuous = false;
  uint64_t _cad_end = NO_DEADLINE;
  bool _cad_detected = false;
  Lock _lock;
  OnAir _on_air[16];

  uint8_t _buffer[256] = {};
  std::unique_ptr<uint8_t[]> _regs;
  uint8_t _random_pool[64] = {};
  size_t _random_left = 0;
  bool _seeded = false;
  uint64_t _random_state = 0;

  std::atomic<int> _dio1{0};
  std::atomic<int> _busy{0};
};

} // namespace airlume
