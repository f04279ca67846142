#pragma once
// Small fakes and helpers shared by the core tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <Stream.h>
#include <Varnholt.h>

namespace coretest {

inline std::vector<uint8_t> unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A stream over memory: reads come from `input`, writes go to `output` up to `write_capacity` bytes.
class MemStream : public Stream {
 public:
  std::vector<uint8_t> input;
  size_t read_pos = 0;
  std::string output;
  size_t write_capacity = SIZE_MAX;

  MemStream() { setTimeout(0); } // a missing byte never comes: do not wait for it
  explicit MemStream(std::vector<uint8_t> in) : input(std::move(in)) { setTimeout(0); }

  int available() override { return static_cast<int>(input.size() - read_pos); }
  int read() override { return read_pos < input.size() ? input[read_pos++] : -1; }
  int peek() override { return read_pos < input.size() ? input[read_pos] : -1; }
  size_t write(uint8_t c) override {
    if (output.size() >= write_capacity) return 0;
    output.push_back(static_cast<char>(c));
    return 1;
  }
  using Print::write;
};

// Hands out a fixed byte sequence, repeating it as needed.
class ScriptedRNG : public mesh::RNG {
 public:
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  explicit ScriptedRNG(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) dest[i] = bytes[pos++ % bytes.size()];
  }
};

// Deterministic pseudo-random bytes (xorshift), so failures repeat.
class TestRNG : public mesh::RNG {
  uint64_t _s;

 public:
  explicit TestRNG(uint64_t seed = 0x9E3779B97F4A7C15ull) : _s(seed | 1) {}
  uint64_t next() {
    _s ^= _s << 13;
    _s ^= _s >> 7;
    _s ^= _s << 17;
    return _s;
  }
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) dest[i] = static_cast<uint8_t>(next() >> 32);
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    if (n > 0) random(v.data(), n);
    return v;
  }
};

} // namespace coretest
