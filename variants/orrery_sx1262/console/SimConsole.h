#pragma once
// The program's console: the serial transport plus a small request protocol for the simulator's
// tooling. A peer may send a command inside a frame and gets its reply in a frame with the same
// identifier; every byte outside frames still reaches the line reader as typed text.
//
// The frame is that of ConsoleFrame.h, both directions. Output other than replies is not framed.

#include "ConsoleFrame.h"

#include <Idle.h>
#include <helpers/portduino/ByteQueue.h>
#include <helpers/portduino/PosixSerial.h>

#include <cstddef>
#include <cstdint>

class SimConsole : public PosixSerial {
 public:
  static constexpr const uint8_t (&FRAME_MAGIC)[4] = console_frame::MAGIC;
  static constexpr size_t MAX_COMMAND = 4096; // longer requests are refused, not run
  static constexpr size_t MAX_REPLY = 1023;   // longer replies are cut
  // A frame whose next byte does not arrive within this time is abandoned. The time runs from the
  // bytes' arrival (the transport watches it), not from when the main loop reads them.
  static constexpr unsigned long FRAME_TIMEOUT_MS = 1000;
  // Text outside frames waiting for the line reader is kept up to this many bytes; later bytes drop.
  static constexpr size_t PASS_CAPACITY = 64 * 1024;

  // Runs one request line and writes its reply, at most MAX_REPLY characters and terminated, into
  // reply (MAX_REPLY + 1 bytes); an empty reply when the command has nothing to report.
  using Executor = bool (*)(const char* line, char* reply);

  // Received bytes end the main loop's idle wait.
  explicit SimConsole(int in = 0, int out = 1, Wake wake = vollin_wake) : PosixSerial(in, out, wake) {}

  // The program's request executor; framing is on when one is given before begin().
  void setExecutor(Executor executor) { _executor = executor; }

  void begin(unsigned long baud) override { begin(baud, SERIAL_8N1); }
  // Starts the transport; with a request executor, turns framing on and announces it with the line
  // "serial: framed rpc v1".
  void begin(unsigned long baud, uint16_t config) override;
  // With framing on these first run every received byte through the frame receiver (framed requests
  // execute here, on the caller's thread) and then serve the text outside frames.
  int available() override;
  int peek() override;
  int read() override;

  // Moves every byte the transport holds through the frame receiver.
  void pump();
  // As the transport's, and a new client also starts with no partial frame and no text held.
  bool newClient() override;

 private:
  // What the frame decoder finds: text for the line reader, and the frames of requests.
  struct FrameSink {
    SimConsole& console;
    void text(uint8_t c) { console._pass.push(c); }
    void begin(uint8_t id, uint16_t len) { console.frameBegins(id, len); }
    void body(uint8_t c) { console.frameByte(c); }
    void end() { console.run(); }
  };

  void take(uint8_t c);
  // After a pause: a partial magic becomes text, a frame begun is dropped.
  void abandonFrame();
  void frameBegins(uint8_t id, uint16_t len);
  void frameByte(uint8_t c);
  // Runs the request whose frame is complete and writes its reply's frame.
  void run();

  Executor _executor = nullptr;
  bool _framed = false;
  console_frame::Decoder _decoder;
  uint8_t _id = 0;
  uint16_t _len = 0;
  uint8_t _payload[MAX_COMMAND];
  size_t _payload_len = 0;
  ByteQueue<PASS_CAPACITY> _pass;
  char _line[MAX_COMMAND + 1];
  char _reply[MAX_REPLY + 1];
  uint8_t _frame[console_frame::HEADER_SIZE + MAX_REPLY];
  static_assert(sizeof(_frame) <= MAX_WHOLE_WRITE, "a reply frame is written whole");
};
