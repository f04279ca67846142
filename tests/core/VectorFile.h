#pragma once
// Reads a test vector file: blocks of "key = value" lines separated by blank lines.

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace coretest {

using VectorBlock = std::map<std::string, std::string>;

inline std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

inline std::vector<VectorBlock> readVectorFile(const std::string& path) {
  std::vector<VectorBlock> blocks;
  std::ifstream in(path);
  VectorBlock cur;
  std::string line;
  auto flush = [&] {
    if (!cur.empty()) blocks.push_back(cur);
    cur.clear();
  };
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty()) {
      flush();
      continue;
    }
    if (t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      cur["!malformed"] += t + "\n"; // reported by the test rather than skipped
      continue;
    }
    cur[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
  flush();
  return blocks;
}

} // namespace coretest
