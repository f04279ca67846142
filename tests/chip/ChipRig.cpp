/*
 * Joins the radio driver to emulated chips on a simulated clock. A driver call goes through RigHal
 * and the SPI bus to the radio's own chip, which reports pin changes to recordPin and passes
 * frames to send on to FakeAir. FakeAir queues a copy for each other radio, marks the copies that
 * collide and tells each chip when the frame starts. Bench's clock moves when a test or a driver
 * wait advances it: due frame ends are handed over in time order, and the chips are brought up to
 * each new time.
 */
#include "ChipRig.h"

#include <cstring>

namespace rig {
namespace {

// The chip as the SPI bus sees it.
class ChipOnBus : public SPIChip {
 public:
  ChipOnBus(RigRadio& radio, Bench& bench) : _radio(radio), _bench(bench) {}
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    _radio.chip->transfer(out, len, in, _bench.now());
    return 0;
  }

 private:
  RigRadio& _radio;
  Bench& _bench;
};

// BUSY or DIO1: the pin shows the chip's line.
class ChipLine : public GPIOPin {
 public:
  ChipLine(pin_size_t num, const char* name, EmulatedChip& chip, int line)
      : GPIOPin(num, name), _chip(chip), _line(line) {
    setSilent();
  }

 protected:
  PinStatus readPinHardware() override { return _chip.pin(_line) ? HIGH : LOW; }

 private:
  EmulatedChip& _chip;
  int _line;
};

// A rising edge on the reset line resets the chip.
class ChipReset : public GPIOPin {
 public:
  ChipReset(pin_size_t num, EmulatedChip& chip, Bench& bench)
      : GPIOPin(num, "RESET"), _chip(chip), _bench(bench) {
    setSilent();
    _status = HIGH;
  }
  void writePin(PinStatus s) override {
    // The old level is read before the base class takes the new one. Writing HIGH twice is no
    // reset, while LOW and then HIGH is one.
    bool rise = _status == LOW && s == HIGH;
    GPIOPin::writePin(s);
    if (rise) _chip.reset(_bench.now());
  }

 private:
  EmulatedChip& _chip;
  Bench& _bench;
};

// DIO1 as the simulator backend presents it: a rise the chip reported since the last read shows as a
// rising edge even when the line went low and high again in between (a read of low comes first when
// the pin last read high).
class Dio1Line : public GPIOPin {
 public:
  Dio1Line(pin_size_t num, RigRadio& radio) : GPIOPin(num, "DIO1"), _radio(radio) { setSilent(); }

 protected:
  PinStatus readPinHardware() override {
    PinStatus level = _radio.chip->pin(airlume::PIN_DIO1) ? HIGH : LOW;
    if (_radio.dio1_rises == _seen) return _last = level;
    // After a pulse with the last reading HIGH, this read gives LOW and leaves _seen alone, so the
    // next read still finds the rise and gives HIGH. Several rises between two reads count as one
    // edge.
    if (_last == HIGH) return _last = LOW;
    _seen = _radio.dio1_rises;
    return _last = HIGH;
  }

 private:
  RigRadio& _radio;
  uint32_t _seen = 0;
  PinStatus _last = LOW;
};

void recordPin(void* user, int pin, int level) {
  RigRadio* radio = static_cast<RigRadio*>(user);
  radio->events.push_back({pin, level});
  if (pin == airlume::PIN_DIO1 && level) radio->dio1_rises++;
}

// Frames interfere when spreading factor and bandwidth match and the carriers lie within a quarter
// of the bandwidth: at 62500 Hz that is 15625 Hz. The larger frequency comes first in the
// subtraction because the type is unsigned.
bool sameChannel(const airlume::RadioParams& a, const airlume::RadioParams& b) {
  uint32_t df =
      a.frequency_hz > b.frequency_hz ? a.frequency_hz - b.frequency_hz : b.frequency_hz - a.frequency_hz;
  return a.spreading_factor == b.spreading_factor && a.bandwidth_hz == b.bandwidth_hz &&
         df <= a.bandwidth_hz / 4;
}

} // namespace

void FakeAir::setLink(uint32_t from, uint32_t to, Link link) {
  for (auto& l : _links)
    if (l.first == std::make_pair(from, to)) {
      l.second = link;
      return;
    }
  _links.push_back({{from, to}, link});
}

FakeAir::Link FakeAir::linkFor(uint32_t from, uint32_t to) const {
  for (const auto& l : _links)
    if (l.first == std::make_pair(from, to)) return l.second;
  return Link{};
}

void FakeAir::transmit(uint32_t sender, const AirFrame& frame) {
  const uint64_t now = _bench.now();
  _sent.push_back(frame);
  const uint32_t id = _next_id++;
  // Half duplex: what the sender was receiving is lost to it.
  for (size_t i = 0; i < _pending.size();)
    if (_pending[i].receiver == sender)
      _pending.erase(_pending.begin() + long(i));
    else
      i++;
  for (auto& radio : _bench._radios) {
    if (radio->id == sender) continue;
    Pending p{now, now + frame.airtime_us, radio->id, id, frame, linkFor(sender, radio->id), false};
    for (Pending& other : _pending) {
      if (other.receiver != p.receiver || other.end_us <= now ||
          !sameChannel(other.frame.params, frame.params))
        continue;
      // Capture: a frame survives only an interferer at least 6 dB weaker.
      if (p.link.rssi_x10 > other.link.rssi_x10 - 60) other.corrupted = true;
      // With both at -70 dBm, -700 > -760 holds each way and both are lost. With this frame at -64
      // dBm against -70, -700 > -700 fails and it survives, while the other is corrupted.
      if (other.link.rssi_x10 > p.link.rssi_x10 - 60) p.corrupted = true;
    }
    _pending.push_back(p);
    airlume::RxStart rx;
    rx.frame_id = id;
    rx.sender_id = sender;
    rx.params = frame.params;
    rx.airtime_us = frame.airtime_us;
    rx.rssi_x10 = p.link.rssi_x10;
    rx.snr_x10 = p.link.snr_x10;
    rx.payload_len = frame.payload_len;
    // The chip is told of the frame even when it is on another channel or already corrupted;
    // sameChannel() decides collisions only.
    radio->chip->rxStart(rx, now);
  }
}

void FakeAir::deliverUntil(uint64_t until) {
  for (;;) {
    size_t best = _pending.size();
    for (size_t i = 0; i < _pending.size(); i++)
      if (_pending[i].end_us <= until &&
          (best == _pending.size() || _pending[i].end_us < _pending[best].end_us))
        best = i;
    if (best == _pending.size()) return;
    // Copied and erased before the clock moves: setNow() runs the chips, and a transmit() from
    // there would add or erase entries.
    Pending p = _pending[best];
    _pending.erase(_pending.begin() + long(best));
    _bench.setNow(p.end_us);
    airlume::RxEnd end;
    end.frame_id = p.frame_id;
    end.outcome = p.corrupted ? ether::OUTCOME_CORRUPTED : ether::OUTCOME_INTACT;
    end.rssi_x10 = p.link.rssi_x10;
    end.snr_x10 = p.link.snr_x10;
    end.payload_len = p.frame.payload_len;
    memcpy(end.payload, p.frame.payload, p.frame.payload_len);
    if (RigRadio* r = _bench.find(p.receiver)) r->chip->rxEnd(end, p.end_us);
  }
}

void RigHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  if (out != in) memcpy(in, out, len);
  spi->transfer(in, len);
}

void RigHal::delay(unsigned long ms) {
  _bench.advance(uint64_t(ms) * 1000u);
  gpioIdle();
}

void RigHal::delayMicroseconds(unsigned long us) {
  _bench.advance(us);
}

unsigned long RigHal::millis() {
  return static_cast<unsigned long>(_bench.now() / 1000u);
}

unsigned long RigHal::micros() {
  return static_cast<unsigned long>(_bench.now());
}

void RigHal::yield() {
  // Each yield costs 10 us, so a loop that polls a pin and yields reaches its timeout instead of
  // spinning on a still clock.
  _bench.advance(10);
}

RigRadio::RigRadio(Bench& bench, uint32_t id, uint32_t pin_base, ChipOptions options)
    : id(id), cs(pin_base + 1), rst(pin_base + 2), busy_pin(pin_base + 3), dio1_pin(pin_base + 4),
      chip(new EmulatedChip(this, recordPin, this, options)), hal(spi, bench),
      mod(&hal, cs, dio1_pin, rst, busy_pin), radio(&mod), _bench(bench),
      _on_bus(std::make_shared<ChipOnBus>(*this, bench)) {
  auto nss = std::make_unique<GPIOPin>(cs, "NSS");
  nss->setSilent();
  _pins.push_back(std::move(nss));
  _pins.push_back(std::make_unique<ChipReset>(rst, *chip, bench));
  _pins.push_back(std::make_unique<ChipLine>(busy_pin, "BUSY", *chip, airlume::PIN_BUSY));
  _pins.push_back(std::make_unique<Dio1Line>(dio1_pin, *this));
  for (auto& p : _pins) gpioBind(p.get());
  plugChip(true);
}

RigRadio::~RigRadio() = default;

void RigRadio::transmit(const AirFrame& frame) {
  _bench.air.transmit(id, frame);
}

void RigRadio::plugChip(bool plugged) {
  spi.setChip(plugged ? _on_bus : nullptr);
}

int16_t RigRadio::beginDefault(float tcxo) {
  return radio.begin(869.618f, 62.5f, 8, 5, 0x12, 22, 16, tcxo, false);
}

std::vector<uint8_t> RigRadio::exchange(std::vector<uint8_t> frame) {
  spi.transfer(frame.data(), frame.size());
  return frame;
}

int RigRadio::dio1() {
  return digitalRead(dio1_pin);
}

int RigRadio::busy() {
  return digitalRead(busy_pin);
}

Bench::Bench() : air(*this) {}

Bench::~Bench() {
  // Unbinding comes first because gpioBind() was given raw pointers to pins that the radios own.
  gpioUnbindAll();
  _radios.clear();
}

RigRadio& Bench::add(uint32_t id, ChipOptions options) {
  // Radios take pins in blocks of ten: the first gets 1 to 4, the second 11 to 14. The unique_ptr
  // keeps references from add() valid when the vector grows.
  _radios.push_back(std::make_unique<RigRadio>(*this, id, uint32_t(10 * _radios.size()), options));
  return *_radios.back();
}

RigRadio* Bench::find(uint32_t id) {
  for (auto& r : _radios)
    if (r->id == id) return r.get();
  return nullptr;
}

void Bench::pump() {
  gpioIdle();
  gpioIdle();
}

void Bench::advance(uint64_t us) {
  advanceTo(_now + us);
}

void Bench::advanceTo(uint64_t t) {
  air.deliverUntil(t);
  setNow(t);
}

void Bench::setNow(uint64_t t) {
  // A time in the past leaves the clock where it is; the chips are still brought up to the
  // present.
  if (t > _now) _now = t;
  for (auto& r : _radios) r->chip->advance(_now);
}

} // namespace rig
