/*
 * Answers link queries: an explicitly set pair first, then the default link.
 */
#include "medium/LinkTable.h"

namespace ether {

std::optional<LinkParams> LinkTable::lookup(uint32_t from, uint32_t to) const {
  if (from == to) return std::nullopt;
  if (const Row* r = row(from)) {
    auto it = r->find(to);
    // A removed pair returns nullopt here, never reaching the default.
    if (it != r->end()) return it->second;
  }
  return _default;
}

const LinkTable::Row* LinkTable::row(uint32_t from) const {
  auto it = _pairs.find(from);
  return it == _pairs.end() ? nullptr : &it->second;
}

} // namespace ether
