/*
 * Collects what the monitor is told and reduces it to the intact share that can be set against the
 * ALOHA formula. The view gathers frames and outcomes separately, and cleanShare joins them by
 * frame id once the run is over, so the two may arrive in either order.
 */
#include "MediumView.h"

#include "LoadSettings.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace etherload {

void MediumView::take(const uint8_t* data, size_t len) {
  ether::Header h;
  if (!ether::decodeHeader(data, len, h)) return;
  if (h.type == ether::MSG_TAP_TX) {
    ether::TapTx m;
    uint32_t sequence = 0;
    if (ether::decodeTapTx(data, len, m) && readSequence(m.frame, sequence))
      frames[m.frame_id] = SeenFrame{h.node_id, m.time_us, sequence};
  } else if (h.type == ether::MSG_TAP_RX) {
    ether::TapRx m;
    if (ether::decodeTapRx(data, len, m)) outcomes.push_back({m.frame_id, m.receiver_id, m.outcome});
  }
}

ShareFigures cleanShare(const MediumView& view, uint32_t airtime_us, uint32_t stations) {
  ShareFigures f;
  f.frames = view.frames.size();
  std::map<uint32_t, std::vector<std::pair<uint64_t, uint32_t>>> by_sender; // start, frame id
  for (const auto& [id, seen] : view.frames) by_sender[seen.sender].push_back({seen.start_us, id});
  std::unordered_map<uint32_t, bool> clean;
  for (auto& [sender, list] : by_sender) {
    std::sort(list.begin(), list.end());
    for (size_t i = 0; i < list.size(); i++) {
      // Both gaps must exceed the airtime, not merely equal it. With airtime 100 and starts 0, 100
      // and 250, the first two spoil each other and only the third is clean.
      bool ok = (i == 0 || list[i - 1].first + airtime_us < list[i].first) &&
                (i + 1 == list.size() || list[i].first + airtime_us < list[i + 1].first);
      clean[list[i].second] = ok;
      f.clean_frames += ok;
    }
  }
  for (const SeenOutcome& o : view.outcomes) {
    auto it = clean.find(o.frame_id);
    if (it == clean.end() || !it->second) continue;
    f.pairs++;
    f.intact += o.outcome == ether::OUTCOME_INTACT;
    f.corrupted += o.outcome == ether::OUTCOME_CORRUPTED;
    f.missed += o.outcome == ether::OUTCOME_MISSED_TRANSMITTING;
  }
  // Each clean frame should have one outcome per other station: 50 clean frames among 10 stations
  // make 450, so 440 pairs leave 10 missing.
  uint64_t expected = f.clean_frames * (stations > 0 ? stations - 1 : 0);
  f.outcomes_missing = expected > f.pairs ? expected - f.pairs : 0;
  return f;
}

double alohaShare(uint32_t stations, double rate_per_s, uint32_t airtime_us) {
  // With 10 stations, rate 0.2 and an airtime of 100,000 us this is exp(-0.36), about 0.70.
  return std::exp(-(double(stations) - 1) * rate_per_s * 2 * (airtime_us / 1e6));
}

} // namespace etherload
