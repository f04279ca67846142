// The room server program: its global objects, start-up and the main loop.

#include <Arduino.h>
#include <Identity.h>
#include <Utils.h>
#include <helpers/ArduinoHelpers.h>
#include <helpers/portduino/PortduinoMeshFS.h>
#include <helpers/portduino/PortduinoRTCClock.h>
#include <helpers/portduino/RadioNewIdentity.h>

#include "ConsoleLine.h"

#include <poll.h>
#include <unistd.h>

namespace {

// A plain console on standard input and output, read without waiting.
class StdioConsole : public HardwareSerial {
 public:
  size_t write(uint8_t c) override { return write(&c, 1); }
  size_t write(const uint8_t* buf, size_t len) override {
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(1, buf + done, len - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return len;
  }
  using Print::write;
  void flush() override {}
  int available() override {
    if (_pos == _len && !_ended) {
      pollfd pfd{0, POLLIN, 0};
      if (poll(&pfd, 1, 0) > 0) {
        ssize_t n = ::read(0, _buf, sizeof(_buf));
        _ended = n <= 0;
        _pos = 0;
        _len = n > 0 ? static_cast<size_t>(n) : 0;
      }
    }
    return static_cast<int>(_len - _pos);
  }
  int read() override { return available() > 0 ? _buf[_pos++] : -1; }
  int peek() override { return available() > 0 ? _buf[_pos] : -1; }
  void begin(unsigned long) override {}
  void begin(unsigned long, uint16_t) override {}
  void end() override {}
  explicit operator bool() override { return true; }

 private:
  uint8_t _buf[256];
  size_t _pos = 0, _len = 0;
  bool _ended = false;
};

constexpr int MAX_IDENTITY_RETRIES = 10;

StdioConsole SimSerialPort;
mesh::LocalIdentity self_id;

// A first public-key byte of 0x00 or 0xFF is unfit for a node hash.
bool unfitHash(const mesh::LocalIdentity& id) {
  return id.pub_key[0] == 0x00 || id.pub_key[0] == 0xFF;
}

} // namespace

PortduinoMeshFS MeshFS;
PortduinoRTCClock rtc_clock;
StdRNG fast_rng;
mesh::MillisecondClock* ms_clock = nullptr;
char command[COMMAND_BUF_LEN];

void portduinoSetup() {}

void setup() {
  SimSerialPort.begin(115200);
  delay(1000);

  // Until the radio supplies the seed, the operating system does.
  GetrandomRNG seed_source;
  uint32_t seed;
  seed_source.random(reinterpret_cast<uint8_t*>(&seed), sizeof(seed));
  fast_rng.begin(static_cast<long>(seed));
  ms_clock = new ArduinoMillis();
  MeshFS.begin();

  self_id = radio_new_identity();
  for (int retries = 0; retries < MAX_IDENTITY_RETRIES && unfitHash(self_id); retries++) {
    self_id = radio_new_identity();
  }

  SimSerialPort.print("Room ID: ");
  mesh::Utils::printHex(SimSerialPort, self_id.pub_key, PUB_KEY_SIZE);
  SimSerialPort.println();
  command[0] = 0;
}

void loop() {
  if (gatherCommandLine(SimSerialPort, command)) {
    char reply[REPLY_BUF_LEN];
    reply[0] = 0; // no command interpreter yet: nothing to report
    printCommandReply(SimSerialPort, reply);
    command[0] = 0;
  }
  rtc_clock.tick();
}
