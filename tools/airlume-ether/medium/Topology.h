#pragma once
// The topology file: a JSON object with an optional "default_link" (an object with "rssi" in dBm,
// "snr" in dB and "loss" from 0 to 1, or null for "no link unless listed") and an optional "links"
// list of {"a": ID, "b": ID, "rssi": dBm, "snr": dB, "loss": 0..1, "oneway": false}. A link is both
// ways unless "oneway" is true (then it is a to b only); fields left out take the default link's
// values, or -70 dBm, +10 dB and no loss. A later entry for the same direction replaces an earlier one.

#include "medium/LinkTable.h"

#include <string>

namespace ether {

// On failure `error` says what is wrong and where; `out` is then unspecified.
bool parseTopology(const std::string& text, LinkTable& out, std::string& error);
bool loadTopologyFile(const std::string& path, LinkTable& out, std::string& error);

} // namespace ether
