#pragma once
// The SPI bus. The chip on the other end is a replaceable object, so a backend can put an emulated
// chip there.

#include <cstddef>
#include <cstdint>
#include <memory>

enum BitOrder : uint8_t { LSBFIRST = 0, MSBFIRST = 1 };
enum SPIMode : uint8_t { SPI_MODE0 = 0, SPI_MODE1 = 1, SPI_MODE2 = 2, SPI_MODE3 = 3 };

class SPISettings {
 public:
  SPISettings() = default;
  SPISettings(uint32_t clock, uint8_t bit_order, uint8_t data_mode)
      : clock(clock), bit_order(bit_order), data_mode(data_mode) {}
  uint32_t clock = 4000000;
  uint8_t bit_order = MSBFIRST;
  uint8_t data_mode = SPI_MODE0;
};

// What sits on the bus. transfer() exchanges bufLen bytes: outBuf is sent (zeros when null), inBuf
// receives what the chip clocked out (may be null, or the same buffer as outBuf).
class SPIChip {
 public:
  virtual ~SPIChip() = default;
  virtual int transfer(const uint8_t* outBuf, uint8_t* inBuf, size_t bufLen, bool deassertCS = true) = 0;
  virtual bool isSimulated() { return true; }
  virtual void beginTransaction(uint32_t /*clockSpeed*/) {}
  virtual void endTransaction() {}
};

// The bus: every transfer goes whole to the installed chip. begin() and end() leave the chip in place.
class SPIClass {
 public:
  void begin() {}
  void end() {}
  void beginTransaction(const SPISettings& settings);
  void endTransaction();
  uint8_t transfer(uint8_t data);
  // Exchanges the buffer in place, in one transfer of the chip.
  void transfer(void* buf, size_t count);
  // Sends `out` (zeros when null) and receives into `in` (may be null), in one transfer of the chip.
  void transfer(const uint8_t* out, uint8_t* in, size_t count);
  void setChip(std::shared_ptr<SPIChip> chip) { _chip = std::move(chip); }
  SPIChip* chip() const { return _chip.get(); }

 private:
  std::shared_ptr<SPIChip> _chip; // none: every byte reads back as 0
};

extern SPIClass SPI;
