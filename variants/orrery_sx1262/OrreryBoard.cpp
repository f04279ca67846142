#include "OrreryBoard.h"

#include "BoardField.h"

#include <cstdio>
#include <cstdlib>

namespace {

// An environment variable, with an empty one counting as unset.
const char* envOr(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value && value[0] ? value : fallback;
}

} // namespace

void OrreryBoard::printBanner() {
  PortduinoBoard::printBanner();
  printf("firmware: %s\n", envOr("VARNHOLT_SIM_FIRMWARE", "(unpackaged)"));
  printf("node: %s at %s, ether %s\n", envOr("ORRERY_NODE_ID", "?"), envOr("ORRERY_BIND_ADDR", "?"),
         envOr("ORRERY_ETHER", "?"));

  const char* desc = envOr("ORRERY_BOARD", nullptr);
  char chip[64], max_dbm[64], fem_part[64];
  if (!boardField(desc, "chip", chip, sizeof(chip))) snprintf(chip, sizeof(chip), "sx1262");
  if (!boardField(desc, "max_dbm", max_dbm, sizeof(max_dbm))) snprintf(max_dbm, sizeof(max_dbm), "?");
  if (!boardField(desc, "fem_part", fem_part, sizeof(fem_part))) snprintf(fem_part, sizeof(fem_part), "none");
  printf("radio: %s, max %s dBm at the connector, front end %s\n", chip, max_dbm, fem_part);
}
