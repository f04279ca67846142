#pragma once
// Who hears whom: directed links between node ids, each with the RSSI and SNR a receiver sees and the
// chance that a frame is lost on the way. A link set for an ordered pair overrides the default link;
// a removed pair stays unlinked even when a default link exists.

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

namespace ether {

struct LinkParams {
  int16_t rssi_x10 = -700; // dBm x 10
  int16_t snr_x10 = 100;   // dB x 10
  double loss = 0.0;       // probability 0..1 that a frame does not arrive

  bool operator==(const LinkParams& o) const {
    return rssi_x10 == o.rssi_x10 && snr_x10 == o.snr_x10 && loss == o.loss;
  }
};

class LinkTable {
 public:
  // Without a topology every ordered pair of distinct stations is linked with these values.
  static LinkTable fullMesh() {
    LinkTable t;
    t.setDefault(LinkParams{});
    return t;
  }

  // nullopt: no link unless one is set for the pair.
  void setDefault(std::optional<LinkParams> d) { _default = d; }
  const std::optional<LinkParams>& defaultLink() const { return _default; }

  void set(uint32_t from, uint32_t to, const LinkParams& p) { _pairs[from][to] = p; }
  void remove(uint32_t from, uint32_t to) { _pairs[from][to] = std::nullopt; }

  std::optional<LinkParams> lookup(uint32_t from, uint32_t to) const;

  // Every pair set explicitly with `from` as the sender, in ascending receiver order (a removed pair
  // appears as nullopt).
  using Row = std::map<uint32_t, std::optional<LinkParams>>;
  const Row* row(uint32_t from) const;

 private:
  std::optional<LinkParams> _default;
  std::unordered_map<uint32_t, Row> _pairs;
};

} // namespace ether
