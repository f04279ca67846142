#pragma once
// The medium server (airlume-ether) as a child process on a free loopback port, ready once it has
// said where it listens; stopped when the object goes.

#include "ChildProcess.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

class MediumServer {
 public:
  // `args` come after "--listen 127.0.0.1:0" (a seed, a topology file).
  explicit MediumServer(const std::vector<std::string>& args = {},
                        const std::string& program = programPath("airlume-ether"));

  // False when it did not say where it listens in time (its output tells why).
  bool up() const { return _port != 0; }
  uint16_t port() const { return _port; }
  // "127.0.0.1:PORT"
  std::string address() const { return "127.0.0.1:" + std::to_string(_port); }
  ChildProcess& process() { return _process; }

  // The line it prints when it listens, up to the port.
  static constexpr const char* LISTENING = "airlume-ether: listening on 127.0.0.1:";

 private:
  ChildProcess _process;
  uint16_t _port = 0;
};

} // namespace testkit
