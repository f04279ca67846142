/*
 * Lets code that prints to a Stream fill a character array instead; both write() forms end in the
 * single-byte one.
 */
#pragma once
// A write-only stream over a caller's character buffer, always NUL-terminated; writes beyond the
// buffer are refused.

#include <Stream.h>

#include <cstddef>
#include <cstdint>

class BufStream : public Stream {
 public:
  BufStream(char* buf, size_t max_len) : _buf(buf), _max_len(buf != nullptr ? max_len : 0) {
    if (_max_len > 0) _buf[0] = 0;
  }

  size_t write(uint8_t c) override {
    // One byte is held back for the terminator: with max_len 4, three characters fit and the
    // fourth write returns 0.
    if (_pos + 1 >= _max_len) return 0;
    _buf[_pos++] = static_cast<char>(c);
    _buf[_pos] = 0;
    return 1;
  }
  size_t write(const uint8_t* buf, size_t len) override {
    size_t n = 0;
    while (n < len && write(buf[n]) == 1) n++;
    return n;
  }
  using Print::write;
  void flush() override {}
  int available() override { return 0; }
  int read() override { return -1; }
  int peek() override { return -1; }

  size_t length() const { return _pos; }

 private:
  char* _buf;
  size_t _max_len;
  size_t _pos = 0;
};
