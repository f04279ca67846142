#include "SimRadioSettings.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

long envNumber(const char* name, long fallback) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  return end == text ? fallback : value;
}

pin_size_t envPin(const char* name, pin_size_t fallback) {
  long value = envNumber(name, long(fallback));
  // A negative number names no slot at all; binding reports slots that do not exist.
  return value < 0 || value > long(UINT32_MAX) ? NUM_GPIOS : pin_size_t(value);
}

// A station number: decimal digits only, at most 4294967295.
bool parseStation(const char* text, uint32_t& out) {
  uint64_t value = 0;
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + uint64_t(*p - '0');
    if (value > UINT32_MAX) return false;
  }
  out = uint32_t(value);
  return true;
}

} // namespace

SimRadioSettings readSimRadioSettings() {
  SimRadioSettings s;
  const char* node = getenv("ORRERY_NODE_ID");
  uint32_t station = 0;
  s.node_id_ok = node == nullptr || *node == '\0' || parseStation(node, station);
  s.node_id = int(station); // the library's int carries the station number's 32 bits
  const char* bind = getenv("ORRERY_BIND_ADDR");
  s.bind_addr = bind != nullptr ? bind : "127.0.0.1";
  const char* ether = getenv("ORRERY_ETHER");
  s.ether = ether != nullptr ? ether : "";
  s.ether_shown = ether != nullptr ? ether : "(none)";
  s.pin_nss = envPin("AIRLUME_PIN_NSS", 1);
  s.pin_reset = envPin("AIRLUME_PIN_RESET", 2);
  s.pin_busy = envPin("AIRLUME_PIN_BUSY", 3);
  s.pin_dio1 = envPin("AIRLUME_PIN_DIO1", 4);
  return s;
}
