// Ether datagrams into the chip library's station, between SPI command frames of any bytes: the
// emulated chip takes receptions that start, end, overlap or never match, while the driver side
// keeps reading its flags and buffer. Nothing crashes or reads outside the chip's buffers.

#include "Station.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t NODE = 7;

void noPins(void*, int, int) {}

// The chip as the room's driver leaves it: LoRa at 869.525 MHz, SF8, 62.5 kHz, CR 4/5, 32 preamble
// symbols, explicit header, CRC on, every interrupt on DIO1, receiving continuously.
void listen(airlume::Station& s) {
  const uint32_t freq_reg = uint32_t((869'525'000ull << 25) / 32'000'000ull);
  const std::vector<std::vector<uint8_t>> frames = {
      {0x80, 0x00},
      {0x8A, 0x01},
      {0x86, uint8_t(freq_reg >> 24), uint8_t(freq_reg >> 16), uint8_t(freq_reg >> 8), uint8_t(freq_reg)},
      {0x8B, 0x08, 0x03, 0x01, 0x00},
      {0x8C, 0x00, 0x20, 0x00, 0xFF, 0x01, 0x00},
      {0x0D, 0x07, 0x40, 0x14, 0x24},
      {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},
      {0x82, 0xFF, 0xFF, 0xFF},
  };
  for (const auto& f : frames) {
    uint8_t in[16];
    s.transfer(f.data(), f.size(), in);
  }
}

// What a driver does after an interrupt: flags, buffer status, the payload, then clear and listen.
void readBack(airlume::Station& s) {
  uint8_t in[300];
  const uint8_t irq[] = {0x12, 0x00, 0x00, 0x00};
  s.transfer(irq, sizeof(irq), in);
  const uint8_t status[] = {0x13, 0x00, 0x00, 0x00};
  s.transfer(status, sizeof(status), in);
  const uint8_t len = in[2], start = in[3];
  uint8_t read[3 + 255] = {0x1E, start, 0x00};
  s.transfer(read, size_t(3) + len, in);
  const uint8_t packet[] = {0x14, 0x00, 0x00, 0x00, 0x00};
  s.transfer(packet, sizeof(packet), in);
  const uint8_t clear[] = {0x02, 0xFF, 0xFF};
  s.transfer(clear, sizeof(clear), in);
}

airlume::Station& station() {
  static airlume::Station* s = [] {
    auto* st = new airlume::Station();
    if (st->open(NODE, nullptr, nullptr) != 0 || !st->openChip(noPins, nullptr)) abort();
    return st;
  }();
  return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  airlume::Station& s = station();
  listen(s);
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 320));
    switch (op % 8) {
    case 7: { // an SPI frame of any bytes
      std::vector<uint8_t> reply(bytes.size());
      if (!bytes.empty()) s.transfer(bytes.data(), bytes.size(), reply.data());
      break;
    }
    case 6: // a datagram as it came
      s.handleDatagram(bytes.data(), bytes.size());
      break;
    default: // a datagram addressed to this station
      if (bytes.size() >= 10) {
        bytes[6] = uint8_t(NODE), bytes[7] = bytes[8] = bytes[9] = 0;
      }
      s.handleDatagram(bytes.data(), bytes.size());
      if (op & 0x80) readBack(s);
    }
  }
  readBack(s);
  return 0;
}
