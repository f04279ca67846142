#include "OrreryBoard.h"

#include "BoardField.h"

#include <NodeEnvironment.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The radio line is printed whole up to the length of one formatted console line; a longer one ends
// in "..." so that the cut shows.
constexpr size_t BANNER_LINE_MAX = 255;

// An environment variable, with an empty one counting as unset.
const char* envOr(const node_env::Variable& v, const char* fallback) {
  const char* value = node_env::raw(v);
  return value && value[0] ? value : fallback;
}

} // namespace

void OrreryBoard::printBanner() {
  PortduinoBoard::printBanner();
  printf("firmware: %s\n", envOr(node_env::SIM_FIRMWARE, node_env::SIM_FIRMWARE.fallback));
  printf("node: %s at %s, ether %s\n", envOr(node_env::NODE_ID, "?"), envOr(node_env::BIND_ADDR, "?"),
         envOr(node_env::ETHER, "?"));

  const char* desc = envOr(node_env::BOARD, nullptr);
  // A field longer than the line is cut here, and then the line shows the cut.
  char chip[BANNER_LINE_MAX + 1], max_dbm[BANNER_LINE_MAX + 1], fem_part[BANNER_LINE_MAX + 1];
  if (!boardField(desc, "chip", chip, sizeof(chip))) snprintf(chip, sizeof(chip), "sx1262");
  if (!boardField(desc, "max_dbm", max_dbm, sizeof(max_dbm))) snprintf(max_dbm, sizeof(max_dbm), "?");
  if (!boardField(desc, "fem_part", fem_part, sizeof(fem_part))) snprintf(fem_part, sizeof(fem_part), "none");
  char line[BANNER_LINE_MAX + 1];
  const int len = snprintf(line, sizeof(line), "radio: %s, max %s dBm at the connector, front end %s", chip,
                           max_dbm, fem_part);
  if (len > static_cast<int>(BANNER_LINE_MAX)) memcpy(line + BANNER_LINE_MAX - 3, "...", 3);
  printf("%s\n", line);
}
