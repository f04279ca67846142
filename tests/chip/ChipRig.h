#pragma once
// Test rig for the SX126x driver against emulated SX1262 chips in one process, on a clock the test
// moves. Each RigRadio is a driver (SX1262 on a Module) wired to its own emulated chip through its own
// SPI bus and four framework pins; FakeAir links the chips like a medium server would, deciding
// collisions, and delivers the end of every frame when the clock passes it. Nothing sleeps.

#include <RadioLib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "EmulatedChip.h"

namespace rig {

using airlume::AirFrame;
using airlume::ChipOptions;
using airlume::EmulatedChip;

class Bench;

// The medium between the rig's chips: every ordered pair is linked unless a link is set.
class FakeAir {
 public:
  struct Link {
    int16_t rssi_x10 = -700;
    int16_t snr_x10 = 100;
  };

  explicit FakeAir(Bench& bench) : _bench(bench) {}
  void setLink(uint32_t from, uint32_t to, Link link);
  void transmit(uint32_t sender, const AirFrame& frame);
  // Delivers the ends of frames due by `until`, each at its own time.
  void deliverUntil(uint64_t until);
  // Frames put on the air so far.
  const std::vector<AirFrame>& sent() const { return _sent; }

 private:
  struct Pending {
    uint64_t start_us, end_us;
    uint32_t receiver;
    uint32_t frame_id;
    AirFrame frame;
    Link link;
    bool corrupted;
  };
  Link linkFor(uint32_t from, uint32_t to) const;

  Bench& _bench;
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, Link>> _links;
  std::vector<Pending> _pending;
  std::vector<AirFrame> _sent;
  uint32_t _next_id = 1;
};

// Hardware layer on the rig's clock, sending each frame in one transfer.
class RigHal : public ArduinoHal {
 public:
  RigHal(SPIClass& spi, Bench& bench)
      : ArduinoHal(spi, SPISettings(2000000, MSBFIRST, SPI_MODE0)), _bench(bench) {}
  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override;
  void delay(unsigned long ms) override;
  void delayMicroseconds(unsigned long us) override;
  unsigned long millis() override;
  unsigned long micros() override;
  void yield() override;

 private:
  Bench& _bench;
};

struct PinEvent {
  int pin, level;
};

// One node: pins base+1 (chip select), +2 (reset), +3 (busy), +4 (DIO1).
class RigRadio : public airlume::Transmitter {
 public:
  RigRadio(Bench& bench, uint32_t id, uint32_t pin_base, ChipOptions options);
  ~RigRadio() override;

  void transmit(const AirFrame& frame) override;
  // Installs the chip on the bus, or takes it off (the bus then reads zeros).
  void plugChip(bool plugged);
  // begin() with the node's start-up values: 869.618 MHz, 62.5 kHz, SF8, 4/5, 0x12, 22 dBm, 16 symbols.
  int16_t beginDefault(float tcxo = 1.8f);
  // A raw frame on the bus: the bytes the chip clocked out.
  std::vector<uint8_t> exchange(std::vector<uint8_t> frame);
  uint8_t status() { return exchange({0xC0, 0x00})[1]; }
  int dio1(); // as the driver reads the pin
  int busy();

  uint32_t id;
  uint32_t cs, rst, busy_pin, dio1_pin;
  std::unique_ptr<EmulatedChip> chip;
  std::vector<PinEvent> events; // every level change the chip reported
  uint32_t dio1_rises = 0;
  SPIClass spi;
  RigHal hal;
  Module mod;
  SX1262 radio;

 private:
  Bench& _bench;
  std::shared_ptr<SPIChip> _on_bus;
  std::vector<std::unique_ptr<GPIOPin>> _pins;
};

class Bench {
 public:
  Bench();
  ~Bench();
  RigRadio& add(uint32_t id, ChipOptions options = {});
  RigRadio* find(uint32_t id);
  // Moves the clock on, delivering frame ends and firing chip timers on the way.
  void advance(uint64_t us);
  void advanceTo(uint64_t t);
  // Refreshes the interrupt pins as the main loop does between passes (twice: a rise that follows a
  // high reading shows as low, then high).
  void pump();
  uint64_t now() const { return _now; }

  FakeAir air;

 private:
  friend class FakeAir;
  void setNow(uint64_t t);

  uint64_t _now = 1000000;
  std::vector<std::unique_ptr<RigRadio>> _radios;
};

} // namespace rig
