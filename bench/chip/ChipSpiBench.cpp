// Cost of one emulated SPI command: the chip alone, the chip behind the library's C interface (lock,
// clock, timer check), and a driver call on the framework's bus and pins (frame building, BUSY check,
// status check).

#include <benchmark/benchmark.h>

#include <vector>

#include "ChipRig.h"
#include "EmulatedChip.h"
#include "airlume.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes command(int which) {
  switch (which) {
  case 0:
    return {0xC0, 0x00}; // GetStatus
  case 1:
    return {0x12, 0x00, 0x00, 0x00}; // GetIrqStatus
  case 2:
    return {0x8B, 0x08, 0x03, 0x01, 0x00}; // SetModulationParams
  case 3: {                                // ReadRegister, 16 bytes
    Bytes f = {0x1D, 0x03, 0x20, 0x00};
    f.resize(f.size() + 16);
    return f;
  }
  case 4: { // WriteBuffer, 255 bytes
    Bytes f = {0x0E, 0x00};
    f.resize(f.size() + 255, 0x5A);
    return f;
  }
  default: { // ReadBuffer, 255 bytes
    Bytes f = {0x1E, 0x00, 0x00};
    f.resize(f.size() + 255);
    return f;
  }
  }
}

const char* NAMES[] = {"GetStatus",      "GetIrqStatus",   "SetModulationParams",
                       "ReadRegister16", "WriteBuffer255", "ReadBuffer255"};

void BM_ChipCommand(benchmark::State& state) {
  airlume::EmulatedChip chip(nullptr, nullptr, nullptr);
  Bytes lora = {0x8A, 0x01};
  chip.transfer(lora.data(), lora.size(), lora.data(), 0);
  Bytes out = command(int(state.range(0))), in(out.size());
  uint64_t now = 1;
  for (auto _ : state) {
    chip.transfer(out.data(), out.size(), in.data(), now++);
    benchmark::DoNotOptimize(in.data());
  }
  state.SetLabel(NAMES[state.range(0)]);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_ChipCommand)->DenseRange(0, 5);

void BM_LibraryTransfer(benchmark::State& state) {
  static airlume_t* chip = [] {
    airlume_station_open(0, "", "");
    return airlume_open(0, nullptr, nullptr);
  }();
  Bytes out = command(int(state.range(0))), in(out.size());
  for (auto _ : state) {
    airlume_transfer(chip, out.data(), out.size(), in.data());
    benchmark::DoNotOptimize(in.data());
  }
  state.SetLabel(NAMES[state.range(0)]);
}
BENCHMARK(BM_LibraryTransfer)->Arg(0)->Arg(5);

void BM_DriverGetIrqFlags(benchmark::State& state) {
  rig::Bench bench;
  rig::RigRadio& radio = bench.add(1);
  if (radio.beginDefault() != RADIOLIB_ERR_NONE) state.SkipWithError("begin failed");
  for (auto _ : state) benchmark::DoNotOptimize(radio.radio.getIrqFlags());
}
BENCHMARK(BM_DriverGetIrqFlags);

// A received 255-byte frame read again and again: interrupt status, buffer status, the buffer, clear.
void BM_DriverReadData255(benchmark::State& state) {
  rig::Bench bench;
  rig::RigRadio& a = bench.add(1);
  rig::RigRadio& b = bench.add(2);
  uint8_t data[255] = {};
  if (a.beginDefault() != RADIOLIB_ERR_NONE || b.beginDefault() != RADIOLIB_ERR_NONE ||
      b.radio.startReceive() != RADIOLIB_ERR_NONE ||
      a.radio.startTransmit(data, sizeof(data)) != RADIOLIB_ERR_NONE)
    state.SkipWithError("set-up failed");
  bench.advance(2000000);
  if (b.radio.getPacketLength() != sizeof(data)) state.SkipWithError("nothing received");
  for (auto _ : state) benchmark::DoNotOptimize(b.radio.readData(data, sizeof(data)));
}
BENCHMARK(BM_DriverReadData255);

} // namespace
