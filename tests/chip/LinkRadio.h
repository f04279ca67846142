#pragma once
// The SX126x driver on real time, reaching an emulated chip that lives behind a station of the
// simulated medium: either the library's own C interface (one per process) or a Station object (any
// number). The wiring follows the simulator backend: each frame in one SPI transfer, BUSY and DIO1
// read from the chip's reported levels, DIO1 rises never lost between two refreshes of the pin.

#include <RadioLib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Station.h"
#include "airlume.h"

namespace chiptest {

class ChipLink {
 public:
  virtual ~ChipLink() = default;
  virtual void transfer(const uint8_t* out, size_t len, uint8_t* in) = 0;
  virtual int pin(int which) = 0;
  virtual void reset() = 0;

  static void onPin(void* user, int pin, int level) {
    if (pin == airlume::PIN_DIO1 && level) static_cast<ChipLink*>(user)->rises++;
  }
  std::atomic<uint32_t> rises{0};
};

class StationLink : public ChipLink {
 public:
  // `hello_flags`: ether::HELLO_WHOLE_FRAMES asks the medium for whole frames.
  bool join(uint32_t node, const std::string& ether, uint8_t hello_flags = 0) {
    return station.open(node, "127.0.0.1", ether.c_str(), hello_flags) == 0 && station.openChip(onPin, this);
  }
  void transfer(const uint8_t* out, size_t len, uint8_t* in) override { station.transfer(out, len, in); }
  int pin(int which) override { return station.pin(which); }
  void reset() override { station.reset(); }
  airlume::Station station;
};

class ApiLink : public ChipLink {
 public:
  bool join(int node, const std::string& ether) {
    if (airlume_station_open(node, "127.0.0.1", ether.c_str()) != 0) return false;
    chip = airlume_open(0, onPin, this);
    return chip != nullptr;
  }
  void transfer(const uint8_t* out, size_t len, uint8_t* in) override {
    airlume_transfer(chip, out, len, in);
  }
  int pin(int which) override { return airlume_pin(chip, which); }
  void reset() override { airlume_reset(chip); }
  airlume_t* chip = nullptr;
};

class LinkRadio {
 public:
  // Pins base+1 (chip select), +2 (reset), +3 (busy), +4 (DIO1).
  LinkRadio(ChipLink& link, uint32_t pin_base);

  ChipLink& link;
  SPIClass spi;
  std::unique_ptr<ArduinoHal> hal;
  std::unique_ptr<Module> mod;
  std::unique_ptr<SX1262> radio;

 private:
  std::vector<std::unique_ptr<GPIOPin>> _pins;
};

namespace detail {

class WholeFrames : public ArduinoHal {
 public:
  explicit WholeFrames(SPIClass& bus) : ArduinoHal(bus, SPISettings(2000000, MSBFIRST, SPI_MODE0)) {}
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override {
    if (out != in) memcpy(in, out, len);
    spi->transfer(in, len);
  }
};

class OnBus : public SPIChip {
 public:
  explicit OnBus(ChipLink& link) : _link(link) {}
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    _link.transfer(out, len, in); // the chip takes in and out being one buffer
    return 0;
  }

 private:
  ChipLink& _link;
};

class Busy : public GPIOPin {
 public:
  Busy(pin_size_t n, ChipLink& link) : GPIOPin(n, "BUSY"), _link(link) { setSilent(); }

 protected:
  PinStatus readPinHardware() override { return _link.pin(airlume::PIN_BUSY) ? HIGH : LOW; }

 private:
  ChipLink& _link;
};

class Dio1 : public GPIOPin {
 public:
  Dio1(pin_size_t n, ChipLink& link) : GPIOPin(n, "DIO1"), _link(link) { setSilent(); }

 protected:
  PinStatus readPinHardware() override {
    uint32_t rises = _link.rises;
    PinStatus level = _link.pin(airlume::PIN_DIO1) ? HIGH : LOW;
    if (rises == _seen) return _last = level;
    if (_last == HIGH) return _last = LOW;
    _seen = rises;
    return _last = HIGH;
  }

 private:
  ChipLink& _link;
  uint32_t _seen = 0;
  PinStatus _last = LOW;
};

class Reset : public GPIOPin {
 public:
  Reset(pin_size_t n, ChipLink& link) : GPIOPin(n, "RESET"), _link(link) {
    setSilent();
    _status = HIGH;
  }
  void writePin(PinStatus s) override {
    bool rise = _status == LOW && s == HIGH;
    GPIOPin::writePin(s);
    if (rise) _link.reset();
  }

 private:
  ChipLink& _link;
};

} // namespace detail

inline LinkRadio::LinkRadio(ChipLink& link, uint32_t pin_base) : link(link) {
  spi.setChip(std::make_shared<detail::OnBus>(link));
  hal.reset(new detail::WholeFrames(spi));
  mod.reset(new Module(hal.get(), pin_base + 1, pin_base + 4, pin_base + 2, pin_base + 3));
  radio.reset(new SX1262(mod.get()));
  auto nss = std::make_unique<GPIOPin>(pin_base + 1, "NSS");
  nss->setSilent();
  _pins.push_back(std::move(nss));
  _pins.push_back(std::make_unique<detail::Reset>(pin_base + 2, link));
  _pins.push_back(std::make_unique<detail::Busy>(pin_base + 3, link));
  _pins.push_back(std::make_unique<detail::Dio1>(pin_base + 4, link));
  for (auto& p : _pins) gpioBind(p.get());
}

} // namespace chiptest
