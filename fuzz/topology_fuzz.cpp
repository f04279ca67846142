// The medium server's topology reader: any text is either a link table or an error that says what is
// wrong; nothing crashes, and a table that was read answers for any pair.

#include "medium/Topology.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ether::LinkTable links;
  std::string error;
  if (!ether::parseTopology(text, links, error)) {
    if (error.empty()) abort(); // a refusal always says why
    return 0;
  }
  for (uint32_t a = 0; a < 4; a++) {
    for (uint32_t b = 0; b < 4; b++) {
      std::optional<ether::LinkParams> l = links.lookup(a, b);
      if (l && !(l->loss >= 0.0 && l->loss <= 1.0)) abort();
    }
  }
  return 0;
}
