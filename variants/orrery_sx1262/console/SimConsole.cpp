/*
 * Reading drives the console: available(), peek() and read() first pump the transport's bytes
 * through the decoder, which calls back with text for _pass or with the parts of a frame. A framed
 * command therefore runs inside the read call that takes in its last byte, and its reply is
 * written before that call returns. Without an executor at begin() the three calls go straight to
 * the transport.
 */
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
    // The marker's size already counts its terminator, so 2 more bytes hold the line end.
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
    // Checked before each chunk, so a stale partial frame is gone before the bytes read next are
    // decoded.
    if (takePause()) abandonFrame();
    const size_t n = PosixSerial::readSome(chunk, sizeof(chunk));
    if (n == 0) break;
    for (size_t i = 0; i < n; i++) take(chunk[i]);
  }
}

void SimConsole::abandonFrame() {
  // Partial magic turns back into text; anything after the magic is dropped.
  FrameSink sink{*this};
  _decoder.abandon(sink);
}

bool SimConsole::newClient() {
  if (!PosixSerial::newClient()) return false;
  _decoder.reset();
  _pass.clear();
  return true;
}

void SimConsole::take(uint8_t c) {
  FrameSink sink{*this};
  _decoder.take(c, sink);
}

void SimConsole::frameBegins(uint8_t id, uint16_t len) {
  _id = id;
  _len = len;
  _payload_len = 0;
}

void SimConsole::frameByte(uint8_t c) {
  // Excess bytes are dropped while _len keeps the announced size: a 5000-byte request stores 4096
  // and run() refuses it by _len.
  if (_payload_len < MAX_COMMAND) _payload[_payload_len++] = c;
}

void SimConsole::run() {
  // Emptied first, so an executor that writes nothing does not send the previous reply again.
  _reply[0] = 0;
  if (_len <= MAX_COMMAND) {
    // Trailing line ends are stripped, so a 5-byte body "ver\r\n" runs as "ver".
    size_t n = _payload_len;
    while (n > 0 && (_payload[n - 1] == '\r' || _payload[n - 1] == '\n')) n--;
    memcpy(_line, _payload, n);
    _line[n] = 0;
    if (_executor != nullptr) _executor(_line, _reply);
  } else {
    strcpy(_reply, OVERSIZED_REPLY);
  }
  _reply[MAX_REPLY] = 0;

  // An empty reply still goes out, as a bare 7-byte header, so the peer sees its request answered.
  const size_t size =
      console_frame::encode(_frame, _id, reinterpret_cast<const uint8_t*>(_reply), strlen(_reply));
  // A reply cut in the middle would leave the peer unable to find the next frame.
  writeWhole(_frame, size);
}
