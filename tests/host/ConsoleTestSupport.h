#pragma once
// Helpers for the console tests: frames as byte strings, a console whose output lands in a pipe, and a
// clock the test moves by hand.

#include <Arduino.h>
#include <console/SimConsole.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace console_test {

// A frame as it travels in either direction.
inline std::string frame(uint8_t id, const std::string& body) {
  std::string f("\xF5\x53\x47\x01", 4);
  f += static_cast<char>(id);
  f += static_cast<char>(body.size() >> 8);
  f += static_cast<char>(body.size() & 0xFF);
  return f + body;
}

// A started console in standard I/O mode: its input has already ended (the test hands bytes in
// itself), its output goes into a pipe the test reads. Framed when given an executor.
struct PipedConsole {
  SimConsole* console;
  int out;

  explicit PipedConsole(SimConsole::Executor executor) {
    int in_fds[2], out_fds[2];
    if (pipe(in_fds) != 0 || pipe(out_fds) != 0) abort();
    close(in_fds[1]);
    fcntl(out_fds[0], F_SETFL, O_NONBLOCK);
    // Never freed: like the program's console, its reader thread is never joined.
    console = new SimConsole(in_fds[0], out_fds[1]);
    static auto* kept = new std::vector<SimConsole*>(); // never destroyed: the consoles stay reachable
    kept->push_back(console);
    console->setExecutor(executor);
    console->begin(115200);
    out = out_fds[0];
  }

  void feed(const std::string& bytes) {
    console->received(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Everything the line reader gets now.
  std::string text() {
    std::string s;
    while (console->available() > 0) s += static_cast<char>(console->read());
    return s;
  }
  // Everything written so far.
  std::string written() {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(out, buf, sizeof(buf))) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
  }
};

class ManualClock : public HostClock {
 public:
  uint64_t nowMicros() override { return _now_us; }
  void sleepMicros(uint64_t us) override { _now_us += us; }
  void advanceMillis(unsigned long ms) { _now_us += static_cast<uint64_t>(ms) * 1000; }

 private:
  uint64_t _now_us = 5000000;
};

} // namespace console_test
