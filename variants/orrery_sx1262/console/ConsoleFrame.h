#pragma once
// The console's request frames, as the node and the operator's console tool both read and write
// them: F5 53 47 01, an identifier (1 byte), the body's length (2 bytes, most significant first),
// the body (a command, or its reply; no terminator). A reply carries its request's identifier.
// Everything outside frames is text. tests/data/console-frames.json holds golden streams that this
// codec and its Python twin both take apart the same way.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace console_frame {

inline constexpr uint8_t MAGIC[4] = {0xF5, 0x53, 0x47, 0x01};
inline constexpr size_t HEADER_SIZE = sizeof(MAGIC) + 3;
inline constexpr size_t MAX_BODY = 0xFFFF;
// The line the node prints when it takes frames.
inline constexpr char MARKER_LINE[] = "serial: framed rpc v1";

// Writes the frame of a body (cut to MAX_BODY bytes) into out, which holds HEADER_SIZE + len bytes;
// returns the frame's size.
inline size_t encode(uint8_t* out, uint8_t id, const uint8_t* body, size_t len) {
  if (len > MAX_BODY) len = MAX_BODY;
  memcpy(out, MAGIC, sizeof(MAGIC));
  out[4] = id;
  out[5] = uint8_t(len >> 8);
  out[6] = uint8_t(len & 0xFF);
  if (len > 0) memcpy(out + HEADER_SIZE, body, len);
  return HEADER_SIZE + len;
}

// Takes a stream apart into text and frames, one byte at a time; the bytes may arrive cut anywhere.
// It tells a sink what each byte is: text(c) for a byte outside frames (the bytes of a partial
// magic come out as text once they turn out not to start a frame), begin(id, len) once a frame's
// header is complete, body(c) for each byte of its body, and end() after the last one (at once for
// an empty body).
class Decoder {
 public:
  template <class Sink> void take(uint8_t c, Sink& sink) {
    switch (_state) {
    case IDLE:
      if (c == MAGIC[0]) {
        _matched = 1;
        _state = IN_MAGIC;
      } else {
        sink.text(c);
      }
      break;
    case IN_MAGIC:
      if (c == MAGIC[_matched]) {
        if (++_matched == sizeof(MAGIC)) {
          _matched = 0;
          _state = ID;
        }
      } else {
        passHeld(sink);
        take(c, sink); // it may start the next frame
      }
      break;
    case ID:
      _id = c;
      _state = LEN_HI;
      break;
    case LEN_HI:
      _len = uint16_t(c << 8);
      _state = LEN_LO;
      break;
    case LEN_LO:
      _len = uint16_t(_len | c);
      _got = 0;
      sink.begin(_id, _len);
      if (_len == 0) {
        _state = IDLE;
        sink.end();
      } else {
        _state = BODY;
      }
      break;
    case BODY:
      sink.body(c);
      if (++_got == _len) {
        _state = IDLE;
        sink.end();
      }
      break;
    }
  }

  // The frame under way is given up: a partial magic turns back into text, a header or body
  // begun is dropped.
  template <class Sink> void abandon(Sink& sink) {
    if (_state == IN_MAGIC) passHeld(sink);
    _state = IDLE;
  }
  // Back to the start, dropping whatever was under way.
  void reset() {
    _state = IDLE;
    _matched = 0;
  }
  // Whether a frame (or what may start one) is under way.
  bool busy() const { return _state != IDLE; }

 private:
  enum State : uint8_t { IDLE, IN_MAGIC, ID, LEN_HI, LEN_LO, BODY };

  template <class Sink> void passHeld(Sink& sink) {
    for (uint8_t i = 0; i < _matched; i++) sink.text(MAGIC[i]);
    _matched = 0;
    _state = IDLE;
  }

  State _state = IDLE;
  uint8_t _matched = 0; // bytes of the magic matched so far
  uint8_t _id = 0;
  uint16_t _len = 0;
  uint16_t _got = 0;
};

} // namespace console_frame
