/*
 * Runs the server as a child with a listen address ahead of the caller's arguments, then learns
 * the chosen port from its output; the port stays 0 if none appears in time.
 */
#include "MediumServer.h"

#include <cstdlib>

namespace testkit {

namespace {

std::vector<std::string> withListen(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--listen", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The port of a whole "listening on" line in `out`, or 0.
uint16_t listeningPort(const std::string& out) {
  const std::string listening = MediumServer::LISTENING;
  size_t at = out.find(listening);
  // Output can arrive in pieces: without the newline, "41" of "41873" would pass for the port.
  if (at == std::string::npos || out.find('\n', at) == std::string::npos) return 0;
  long port = std::strtol(out.c_str() + at + listening.size(), nullptr, 10);
  return port > 0 && port < 65536 ? uint16_t(port) : 0;
}

} // namespace

MediumServer::MediumServer(const std::vector<std::string>& args, const std::string& program)
    : _process(program, withListen(args)) {
  _process.waitOut([](const std::string& out) { return listeningPort(out) != 0; }, std::chrono::seconds(15));
  _port = listeningPort(_process.out());
}

} // namespace testkit
