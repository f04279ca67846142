#include "SimRadioSettings.h"

#include <NodeEnvironment.h>

#include <cstdint>

namespace {

pin_size_t pinOf(const node_env::Variable& v) {
  int64_t n = node_env::parsePin(v);
  // A negative number names no slot at all; binding reports slots that do not exist.
  return n < 0 ? NUM_GPIOS : pin_size_t(n);
}

} // namespace

SimRadioSettings readSimRadioSettings() {
  SimRadioSettings s;
  uint32_t station = 0;
  s.node_id_ok = !node_env::isSet(node_env::NODE_ID) ||
                 node_env::parseStation(node_env::raw(node_env::NODE_ID), station);
  s.node_id = int(station); // the library's int carries the station number's 32 bits
  s.bind_addr = node_env::value(node_env::BIND_ADDR);
  const char* ether = node_env::raw(node_env::ETHER);
  s.ether = ether != nullptr ? ether : "";
  s.ether_shown = ether != nullptr ? ether : "(none)";
  s.pin_nss = pinOf(node_env::PIN_NSS);
  s.pin_reset = pinOf(node_env::PIN_RESET);
  s.pin_busy = pinOf(node_env::PIN_BUSY);
  s.pin_dio1 = pinOf(node_env::PIN_DIO1);
  return s;
}
