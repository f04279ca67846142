#include "OrreryBoard.h"

#include "BoardField.h"

#include <NodeEnvironment.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// An environment variable, with an empty one counting as unset.
const char* envOr(const node_env::Variable& v, const char* fallback) {
  const char* value = node_env::raw(v);
  return value && value[0] ? value : fallback;
}

// A field of the board description as it stands there, or the fallback when it is empty or missing.
struct Shown {
  const char* text;
  int len;
};
Shown fieldOr(const char* desc, const char* key, const char* fallback) {
  const char* value;
  size_t len;
  if (!boardFieldIn(desc, key, value, len) || len == 0) {
    value = fallback;
    len = strlen(fallback);
  }
  // The description is one environment variable: far shorter than an int counts.
  return {value, static_cast<int>(len)};
}

} // namespace

void OrreryBoard::printBanner() {
  PortduinoBoard::printBanner();
  printf("firmware: %s\n", envOr(node_env::SIM_FIRMWARE, node_env::SIM_FIRMWARE.fallback));
  printf("node: %s at %s, ether %s\n", envOr(node_env::NODE_ID, "?"), envOr(node_env::BIND_ADDR, "?"),
         envOr(node_env::ETHER, "?"));

  // Printed whole, however long the fields.
  const char* desc = envOr(node_env::BOARD, nullptr);
  const Shown chip = fieldOr(desc, "chip", "sx1262");
  const Shown max_dbm = fieldOr(desc, "max_dbm", "?");
  const Shown fem_part = fieldOr(desc, "fem_part", "none");
  printf("radio: %.*s, max %.*s dBm at the connector, front end %.*s\n", chip.len, chip.text, max_dbm.len,
         max_dbm.text, fem_part.len, fem_part.text);
}
