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

} // namespace

SimRadioSettings readSimRadioSettings() {
  SimRadioSettings s;
  long node = envNumber("ORRERY_NODE_ID", 0);
  s.node_id = node < INT_MIN ? INT_MIN : node > INT_MAX ? INT_MAX : int(node);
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
