#include "SimConsole.h"

#include <cstdio>
#include <cstring>

namespace {
const char OVERSIZED_REPLY[] = "rpc: command over 4096 bytes";
} // namespace

void SimConsole::begin(unsigned long baud, uint16_t config) {
  if (started()) return;
  _framed = _executor != nullptr;
  // A frame is timed from its bytes' arrival, which the transport's own thread sees.
  if (_framed) watchPauses(FRAME_TIMEOUT_MS);
  PosixSerial::begin(baud, config);
  if (_framed) {
    char marker[sizeof(console_frame::MARKER_LINE) + 2];
    snprintf(marker, sizeof(marker), "%s\r\n", console_frame::MARKER_LINE);
    PosixSerial::write(reinterpret_cast<const uint8_t*>(marker), strlen(marker));
  }
}

int SimConsole::available() {
  if (!_framed) return PosixSerial::available();
  pump();
  return static_cast<int>(_pass.size());
}

int SimConsole::peek() {
  if (!_framed) return PosixSerial::peek();
  pump();
  return _pass.peek();
}

int SimConsole::read() {
  if (!_framed) return PosixSerial::read();
  pump();
  return _pass.pop();
}

void SimConsole::pump() {
  uint8_t chunk[256];
  for (;;) {
    if (takePause()) abandonFrame();
    const size_t n = PosixSerial::readSome(chunk, sizeof(chunk));
    if (n == 0) break;
    for (size_t i = 0; i < n; i++) take(chunk[i]);
  }
}

void SimConsole::abandonFrame() {
  // Partial magic turns back into text; anything after the magic is dropped.
  if (_state == MAGIC) passHeld();
  _state = IDLE;
}

bool SimConsole::newClient() {
  if (!PosixSerial::newClient()) return false;
  _state = IDLE;
  _matched = 0;
  _pass.clear();
  return true;
}

void SimConsole::passHeld() {
  _pass.push(_held, _matched);
  _matched = 0;
}

void SimConsole::take(uint8_t c) {
  switch (_state) {
  case IDLE:
    if (c == FRAME_MAGIC[0]) {
      _held[0] = c;
      _matched = 1;
      _state = MAGIC;
    } else {
      _pass.push(c);
    }
    break;
  case MAGIC:
    if (c == FRAME_MAGIC[_matched]) {
      _held[_matched++] = c;
      if (_matched == sizeof(FRAME_MAGIC)) {
        _matched = 0;
        _state = ID;
      }
    } else {
      passHeld();
      _state = IDLE;
      take(c); // it may start the next frame
    }
    break;
  case ID:
    _id = c;
    _state = LEN_HI;
    break;
  case LEN_HI:
    _len = static_cast<uint16_t>(c << 8);
    _state = LEN_LO;
    break;
  case LEN_LO:
    _len = static_cast<uint16_t>(_len | c);
    _got = 0;
    _payload_len = 0;
    if (_len == 0) {
      run();
    } else {
      _state = PAYLOAD;
    }
    break;
  case PAYLOAD:
    if (_payload_len < MAX_COMMAND) _payload[_payload_len++] = c;
    if (++_got == _len) run();
    break;
  }
}

void SimConsole::run() {
  _state = IDLE;
  _reply[0] = 0;
  if (_len <= MAX_COMMAND) {
    size_t n = _payload_len;
    while (n > 0 && (_payload[n - 1] == '\r' || _payload[n - 1] == '\n')) n--;
    memcpy(_line, _payload, n);
    _line[n] = 0;
    if (_executor != nullptr) _executor(_line, _reply);
  } else {
    strcpy(_reply, OVERSIZED_REPLY);
  }
  _reply[MAX_REPLY] = 0;

  const size_t reply_len = strlen(_reply);
  memcpy(_frame, FRAME_MAGIC, sizeof(FRAME_MAGIC));
  _frame[4] = _id;
  _frame[5] = static_cast<uint8_t>(reply_len >> 8);
  _frame[6] = static_cast<uint8_t>(reply_len & 0xFF);
  memcpy(_frame + 7, _reply, reply_len);
  // A reply cut in the middle would leave the peer unable to find the next frame.
  writeWhole(_frame, 7 + reply_len);
}
