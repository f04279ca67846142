// The simulated radio backend: the emulated SX1262 library joined to the framework's SPI bus and pins.

#include <Idle.h>
#include <NativeRadioBackend.h>
#include <NodeEnvironment.h>
#include <SimRadioChip.h>
#include <SimRadioSettings.h>
#include <SimTime.h>

#include <airlume.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr int LIB_PIN_DIO1 = 1;
constexpr int LIB_PIN_BUSY = 2;
// Larger than any SX1262 command frame, so transfers never allocate.
constexpr size_t TRANSFER_RESERVE = 512;

airlume_t* s_chip = nullptr;
// The library calls onPin on its own thread while it holds its station lock, and airlume_pin takes
// that lock too: s_mu is only ever taken inside the library's lock or with no library call under it.
std::mutex s_mu;            // guards s_rises, s_reported and the writes of s_dio1 and s_busy
uint32_t s_rises = 0;       // low-to-high transitions of DIO1 reported by the library
std::atomic<int> s_dio1{0}; // last DIO1 level reported
std::atomic<int> s_busy{0}; // last BUSY level reported
bool s_reported[3] = {};    // by library pin number: onPin has given a level since the chip opened

void resetChip() {
  airlume_reset(s_chip);
}

// Start-up failed; the line saying why is already on standard error.
[[noreturn]] void failStart() {
  fflush(stderr);
  exit(1);
}

template <class Pin> Pin* bindSilent(Pin* pin) {
  pin->setSilent(true);
  gpioBind(pin);
  return pin;
}

} // namespace

namespace sim_radio {

SimChip::SimChip() {
  out_.reserve(TRANSFER_RESERVE);
  in_.reserve(TRANSFER_RESERVE);
}

int SimChip::transfer(const uint8_t* outBuf, uint8_t* inBuf, size_t bufLen, bool /*deassertCS*/) {
  out_.assign(bufLen, 0);
  if (outBuf != nullptr && bufLen > 0) memcpy(out_.data(), outBuf, bufLen);
  in_.assign(bufLen, 0);
  airlume_transfer(s_chip, out_.data(), bufLen, in_.data());
  if (inBuf != nullptr && bufLen > 0) memcpy(inBuf, in_.data(), bufLen);
  return 0;
}

void ResetPin::writePin(PinStatus s) {
  const bool released = s == HIGH && level_ == LOW;
  level_ = s;
  GPIOPin::writePin(s);
  if (released && reset_ != nullptr) reset_();
}

PinStatus Dio1Pin::readPinHardware() {
  uint32_t rises;
  int level;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    rises = s_rises;
    level = s_dio1.load();
  }
  if (rises == seen_) {
    last_ = level != 0 ? HIGH : LOW;
    return last_;
  }
  if (last_ == HIGH) {
    last_ = LOW;
    if (wake_ != nullptr) wake_();
    return LOW;
  }
  seen_ = rises;
  last_ = HIGH;
  return HIGH;
}

void onPin(void* /*user*/, int pin, int level) {
  if (pin != LIB_PIN_BUSY && pin != LIB_PIN_DIO1) return;
  bool rose = false;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    s_reported[pin] = true;
    if (pin == LIB_PIN_BUSY) {
      s_busy.store(level);
      return;
    }
    if (level != 0 && s_dio1.load() == 0) {
      rose = true;
      s_rises++;
    }
    s_dio1.store(level);
  }
  if (rose) vollin_wake();
}

} // namespace sim_radio

void native_radio_backend_init() {
  using namespace sim_radio;
  const SimRadioSettings cfg = readSimRadioSettings();
  if (!cfg.node_id_ok) {
    fprintf(stderr, "[airlume] %s=%s is not a station number (%s)\n", node_env::NODE_ID.name,
            node_env::raw(node_env::NODE_ID), node_env::NODE_ID.accepts);
    failStart();
  }
  if (airlume_station_open(cfg.node_id, cfg.bind_addr, cfg.ether) != 0) {
    fprintf(stderr, "[airlume] could not open the link to the ether at %s\n", cfg.ether_shown);
    failStart();
  }
  s_chip = airlume_open(0, onPin, nullptr);
  if (s_chip == nullptr) {
    fprintf(stderr, "[airlume] could not open chip slot 0\n");
    failStart();
  }
  // The levels at open, read outside s_mu. The library reports every later change through onPin
  // before a read can see it, so a level reported meanwhile is at least as new as the one read here.
  const int busy = airlume_pin(s_chip, LIB_PIN_BUSY);
  const int dio1 = airlume_pin(s_chip, LIB_PIN_DIO1);
  {
    std::lock_guard<std::mutex> lock(s_mu);
    if (!s_reported[LIB_PIN_BUSY]) s_busy.store(busy);
    if (!s_reported[LIB_PIN_DIO1]) s_dio1.store(dio1);
  }

  SPI.setChip(std::make_shared<SimChip>());

  bindSilent(new NssPin(cfg.pin_nss));
  bindSilent(new ResetPin(cfg.pin_reset, resetChip));
  bindSilent(new LevelPin(cfg.pin_busy, "BUSY", &s_busy));
  bindSilent(new Dio1Pin(cfg.pin_dio1, vollin_wake));

  // A medium that keeps simulated time is the clock of the whole process from here on.
  sim_time::follow(cfg.node_id);
}
