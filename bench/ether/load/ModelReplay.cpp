/*
 * Feeds a schedule straight into the in-process medium, using the send times as the clock, and
 * returns what the monitor was sent. Hellos and frames go in as encoded datagrams in time order,
 * and the outbox passes on only what is addressed to the monitor.
 */
#include "ModelReplay.h"

#include "medium/Medium.h"

namespace etherload {

namespace {

constexpr uint64_t START_US = 1'000'000;
constexpr uint64_t HELLO_EVERY_US = 2'000'000;

// Addresses only tell the stations apart here.
ether::Peer peerOf(uint32_t id) {
  // The high half of the id moves the address and the low half is the port, so no two ids share a
  // peer: id 65537 becomes 0x7F000002, port 1.
  return ether::Peer{0x7F000001 + (id >> 16), uint16_t(id & 0xFFFF)};
}

class MonitorOutbox : public ether::Outbox {
 public:
  MonitorOutbox(MediumView& view, uint32_t monitor_id) : _view(view), _monitor(peerOf(monitor_id)) {}
  void send(const ether::Peer& to, const uint8_t* data, size_t len) override {
    if (to == _monitor) _view.take(data, len);
  }

 private:
  MediumView& _view;
  ether::Peer _monitor;
};

} // namespace

MediumView replayInModel(const LoadSettings& s, const std::vector<Send>& schedule) {
  MediumView view;
  const uint32_t monitor_id = s.first_id + s.stations;
  MonitorOutbox out(view, monitor_id);
  ether::MediumLimits poisson; // as the server started with --overlapping-tx
  poisson.one_frame_at_a_time = false;
  ether::Medium medium(out, ether::LinkTable::fullMesh(), 1, poisson);
  uint8_t b[ether::MAX_MESSAGE_SIZE];
  auto helloAll = [&](uint64_t now) {
    for (uint32_t i = 0; i < s.stations; i++)
      medium.handleDatagram(now, peerOf(s.first_id + i), true, b,
                            ether::encodeHello(b, s.first_id + i, ether::ROLE_RADIO));
    medium.handleDatagram(now, peerOf(monitor_id), true, b,
                          ether::encodeHello(b, monitor_id, ether::ROLE_MONITOR));
  };
  ether::Frame frame = loadFrame(s);
  uint64_t next_hello = START_US;
  for (size_t k = 0; k < schedule.size(); k++) {
    uint64_t t = START_US + schedule[k].at_us;
    // Hellos due by t go in first, so the stations are registered before the first frame. A first
    // send at 5,000,000 has t = 6,000,000 and is preceded by hellos at 1,000,000, 3,000,000 and
    // 5,000,000.
    for (; next_hello <= t; next_hello += HELLO_EVERY_US) helloAll(next_hello);
    uint32_t id = s.first_id + schedule[k].station;
    stampSequence(frame, uint32_t(k));
    medium.handleDatagram(t, peerOf(id), true, b, ether::encodeTx(b, id, frame));
  }
  uint64_t last = schedule.empty() ? START_US : START_US + schedule.back().at_us;
  // Moves the clock just past the end of the last frame, so that its outcomes can still reach the
  // view. This takes the last entry as the latest, so the schedule must be in time order.
  medium.advance(last + frame.airtime_us + 1);
  return view;
}

} // namespace etherload
