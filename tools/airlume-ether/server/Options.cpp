#include "server/Options.h"

#include <arpa/inet.h>
#include <cstring>

namespace ether {

namespace {

bool parseUnsigned(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

} // namespace

bool parseListenAddress(const std::string& text, std::string& host, uint16_t& port) {
  std::string s = text.rfind("udp://", 0) == 0 ? text.substr(6) : text;
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = s.substr(0, colon);
  in_addr addr;
  uint64_t p;
  if (inet_pton(AF_INET, h.c_str(), &addr) != 1 || !parseUnsigned(s.substr(colon + 1), 65535, p))
    return false;
  host = h;
  port = uint16_t(p);
  return true;
}

const char* usageText() {
  return "Usage: airlume-ether [--listen HOST:PORT] [--topology FILE] [--seed N] [--max-ids-per-address N]\n"
         "                     [--max-stations N] [--verbose]\n"
         "The medium server of the simulated ether: stations register over UDP, and every frame one\n"
         "of them transmits reaches the stations linked to it when its airtime ends.\n"
         "\n"
         "  --listen HOST:PORT  UDP address to serve, HOST a dotted IPv4 address (default\n"
         "                      127.0.0.1:47100); port 0 picks a free port\n"
         "  --topology FILE     JSON file with the default link and the links between node ids\n"
         "                      (default: every pair linked at -70 dBm, +10 dB, no loss)\n"
         "  --seed N            seed of the random loss draws (default 1); equal seeds repeat a run\n"
         "  --max-ids-per-address N\n"
         "                      station ids one source address (IP and port) may register\n"
         "                      (default 16); a HELLO beyond it gets no WELCOME\n"
         "  --max-stations N    stations registered in all (default 1024); a HELLO beyond it\n"
         "                      gets no WELCOME\n"
         "  --verbose           report registrations, forgotten stations and link changes on stderr,\n"
         "                      and a summary of frames, outcomes and refusals at the end\n"
         "  --help              show this text\n"
         "  --version           show the version\n";
}

OptionsResult parseOptions(int argc, const char* const* argv, ServerOptions& out, std::string& error) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto take = [&](std::string& v) {
      if (has_value) {
        v = value;
        return true;
      }
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    bool takes_value = arg == "--listen" || arg == "--topology" || arg == "--seed" ||
                       arg == "--max-ids-per-address" || arg == "--max-stations";
    if (has_value && !takes_value) {
      error = arg + " takes no value";
      return OptionsResult::BAD;
    }
    if (arg == "--help" || arg == "-h") return OptionsResult::SHOW_HELP;
    if (arg == "--version") return OptionsResult::SHOW_VERSION;
    if (arg == "--verbose" || arg == "-v") {
      out.verbose = true;
    } else if (arg == "--listen") {
      std::string v;
      if (!take(v)) return OptionsResult::BAD;
      if (!parseListenAddress(v, out.host, out.port)) {
        error = "--listen wants HOST:PORT with a dotted IPv4 address, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
    } else if (arg == "--topology") {
      if (!take(out.topology)) return OptionsResult::BAD;
      if (out.topology.empty()) {
        error = "--topology needs a file name";
        return OptionsResult::BAD;
      }
    } else if (arg == "--seed") {
      std::string v;
      if (!take(v)) return OptionsResult::BAD;
      if (!parseUnsigned(v, UINT64_MAX, out.seed)) {
        error = "--seed wants a non-negative integer, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
    } else if (arg == "--max-ids-per-address" || arg == "--max-stations") {
      std::string v;
      uint64_t n;
      if (!take(v)) return OptionsResult::BAD;
      if (!parseUnsigned(v, UINT32_MAX, n) || n == 0) {
        error = arg + " wants a positive integer, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      (arg == "--max-stations" ? out.limits.stations : out.limits.ids_per_address) = size_t(n);
    } else {
      error = "unknown option \"" + std::string(argv[i]) + "\"";
      return OptionsResult::BAD;
    }
  }
  return OptionsResult::RUN;
}

} // namespace ether
