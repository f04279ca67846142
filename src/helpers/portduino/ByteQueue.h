#pragma once
// A first-in first-out queue of bytes with a fixed capacity, for data handed from a sender that must
// not be held up to a reader that takes it later. Bytes pushed into a full queue are dropped.

#include <cstddef>
#include <cstdint>

template <size_t CAPACITY> class ByteQueue {
 public:
  size_t size() const { return _count; }
  bool empty() const { return _count == 0; }
  void clear() { _head = _count = 0; }

  // Appends what fits; returns how many bytes were kept.
  size_t push(const uint8_t* data, size_t len) {
    size_t kept = 0;
    while (kept < len && _count < CAPACITY) {
      _buf[(_head + _count) % CAPACITY] = data[kept++];
      _count++;
    }
    return kept;
  }
  bool push(uint8_t c) { return push(&c, 1) == 1; }

  // Removes up to max bytes into out; returns how many.
  size_t pop(uint8_t* out, size_t max) {
    size_t n = 0;
    while (n < max && _count) {
      out[n++] = _buf[_head];
      _head = (_head + 1) % CAPACITY;
      _count--;
    }
    return n;
  }

  // The first byte (0 to 255), or -1 when empty.
  int peek() const { return _count ? _buf[_head] : -1; }
  // Removes and returns the first byte, or -1 when empty.
  int pop() {
    if (!_count) return -1;
    const uint8_t c = _buf[_head];
    _head = (_head + 1) % CAPACITY;
    _count--;
    return c;
  }

 private:
  uint8_t _buf[CAPACITY];
  size_t _head = 0;
  size_t _count = 0;
};
