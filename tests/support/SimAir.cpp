/*
 * Passes frames between fake radios in memory, timed by a test clock. A send works out when its
 * airtime ends and at once queues a copy, stamped with that end, in the inbox of each linked
 * radio, which can't read it until the clock gets there. Running the air alternates a pass over
 * the nodes with a jump to the earliest moment one is due; settling repeats this until nothing is
 * queued or on the air. Frames on the air are listed apart from the optional history, so the busy
 * check works without it.
 */
#include "SimAir.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace sim {

// ---- radio ----------------------------------------------------------------------------------------

void SimRadio::enqueue(Pending p) {
  if (_air._keep_history) _heard.push_back(Frame{-1, _air._clock.getMillis(), p.ready_at, p.bytes, p.snr});
  _inbox.push_back(std::move(p));
}

void SimRadio::deliver(const std::vector<uint8_t>& bytes, float snr) {
  enqueue(Pending{_air._clock.getMillis(), bytes, snr});
}

int SimRadio::recvRaw(uint8_t* bytes, int sz) {
  unsigned long now = _air._clock.getMillis();
  _polled = true;
  for (auto it = _inbox.begin(); it != _inbox.end(); ++it) {
    // Skips rather than stops, as ready times need not follow queue order. A frame sent at 1000
    // that ends at 1060 lies ahead of one delivered by hand at 1010, yet the latter is read first.
    if (it->ready_at > now) continue;
    int len = std::min(static_cast<int>(it->bytes.size()), sz);
    if (len > 0) memcpy(bytes, it->bytes.data(), len);
    _last_snr = it->snr;
    _inbox.erase(it);
    return len;
  }
  return 0;
}

uint32_t SimRadio::getEstAirtimeFor(int len_bytes) {
  return _air.airtimeFor(len_bytes);
}

float SimRadio::packetScore(float snr, int /*packet_len*/) {
  float score = (snr + 10.0f) / 20.0f;
  return std::max(0.0f, std::min(1.0f, score));
}

bool SimRadio::startSendRaw(const uint8_t* bytes, int len) {
  if (refuse_send) return false;
  unsigned long now = _air._clock.getMillis();
  _transmitting = true;
  _tx_end = now + _air.airtimeFor(len);
  if (_air._keep_history)
    _sent.push_back(Frame{_id, now, _tx_end, std::vector<uint8_t>(bytes, bytes + len), 0.0f});
  _air.transmit(*this, bytes, len, _tx_end);
  return true;
}

void SimRadio::triggerNoiseFloorCalibrate(int threshold) {
  if (_air._keep_history) calibrations.push_back(threshold);
}

void SimRadio::setCADEnabled(bool enable) {
  if (_air._keep_history) cad_settings.push_back(enable);
}

bool SimRadio::isSendComplete() {
  // Stays true from the end of the airtime until onSendFinished clears the flag.
  return _transmitting && !hang_send && _air._clock.getMillis() >= _tx_end;
}

int SimRadio::pollMillis() {
  unsigned long now = _air._clock.getMillis();
  long best = -1;
  auto consider = [&](unsigned long at) {
    // Overdue counts as 0, since the unsigned subtraction would wrap. The result stays -1 when
    // nothing is pending.
    long d = at > now ? static_cast<long>(at - now) : 0;
    if (best < 0 || d < best) best = d;
  };
  for (const Pending& p : _inbox) consider(p.ready_at);
  if (_transmitting && !hang_send) consider(_tx_end);
  return static_cast<int>(best);
}

bool SimRadio::isReceiving() {
  return channel_busy || _air.channelBusyFor(*this);
}

// ---- air ------------------------------------------------------------------------------------------

SimRadio& SimAir::addRadio() {
  // The id is the index in the list, and the radios are held by pointer so that returned
  // references survive the list's growth.
  _radios.push_back(std::make_unique<SimRadio>(*this, static_cast<int>(_radios.size())));
  return *_radios.back();
}

void SimAir::linkOneWay(SimRadio& from, SimRadio& to, float snr_db) {
  _links[{from.id(), to.id()}] = snr_db;
}

void SimAir::link(SimRadio& a, SimRadio& b, float snr_db) {
  linkOneWay(a, b, snr_db);
  linkOneWay(b, a, snr_db);
}

void SimAir::unlink(SimRadio& a, SimRadio& b) {
  _links.erase({a.id(), b.id()});
  _links.erase({b.id(), a.id()});
}

void SimAir::chain(std::initializer_list<SimRadio*> radios, float snr_db) {
  SimRadio* prev = nullptr;
  for (SimRadio* r : radios) {
    if (prev) link(*prev, *r, snr_db);
    prev = r;
  }
}

void SimAir::setAirtime(uint32_t fixed_ms, float per_byte_ms) {
  _air_fixed_ms = fixed_ms;
  _air_per_byte_ms = per_byte_ms;
}

uint32_t SimAir::airtimeFor(int len) const {
  return _air_fixed_ms + static_cast<uint32_t>(static_cast<float>(len) * _air_per_byte_ms);
}

void SimAir::keepHistory(bool keep) {
  _keep_history = keep;
  if (keep) return;
  // Swapped with empty ones, so their memory goes too.
  std::vector<Frame>().swap(_log);
  for (auto& r : _radios) {
    std::vector<Frame>().swap(r->_sent);
    std::vector<Frame>().swap(r->_heard);
    std::vector<int>().swap(r->calibrations);
    std::vector<bool>().swap(r->cad_settings);
  }
}

size_t SimAir::framesHeld() const {
  size_t n = _log.size() + _on_air.size();
  for (const auto& r : _radios) n += r->_sent.size() + r->_heard.size() + r->_inbox.size();
  return n;
}

void SimAir::transmit(SimRadio& from, const uint8_t* bytes, int len, unsigned long end) {
  const unsigned long now = _clock.getMillis();
  // Ended entries are dropped only here, so the list does not grow with the run, but the last
  // frame stays listed until the next send.
  _on_air.erase(
      std::remove_if(_on_air.begin(), _on_air.end(), [now](const Airing& a) { return a.end <= now; }),
      _on_air.end());
  // Entered before the hang_send check, so even a frame that reaches nobody keeps the channel busy
  // for linked radios until its end.
  _on_air.push_back(Airing{from.id(), now, end});
  std::vector<uint8_t> frame(bytes, bytes + len);
  if (_keep_history) _log.push_back(Frame{from.id(), now, end, frame, 0.0f});
  if (from.hang_send) return; // never finishes, so nobody receives it
  for (auto& r : _radios) {
    auto link = _links.find({from.id(), r->id()});
    if (link == _links.end()) continue;
    // The SNR is fixed at send time: unlinking or relinking later does not change a frame already
    // queued.
    r->enqueue(SimRadio::Pending{end, frame, link->second});
  }
}

bool SimAir::channelBusyFor(const SimRadio& radio) const {
  unsigned long now = _clock.getMillis();
  for (const Airing& a : _on_air) {
    // The end is exclusive: a frame from 1000 to 1060 makes the channel busy at 1059 and free at
    // 1060, just when it can be read.
    if (a.start <= now && now < a.end && _links.count({a.from, radio.id()})) return true;
  }
  return false;
}

void SimAir::addNode(std::function<void()> loop, mesh::Dispatcher& dispatcher,
                     const mesh::PacketManager* pool, const char* name) {
  // The free count at this moment is what the settled pool is compared with, so add a node while
  // its pool is full.
  _nodes.push_back(Node{std::move(loop), &dispatcher, pool, pool ? pool->getFreeCount() : 0, name});
}

// One pass of every node, then how long until the earliest of them is due (at most wait).
void SimAir::pass(unsigned long& wait) {
  // Every loop runs before any due time is asked for, since one node's send can give an earlier
  // node something to wait for.
  for (Node& n : _nodes) n.loop();
  unsigned long until = wait;
  for (Node& n : _nodes) until = std::min(until, n.dispatcher->millisUntilDue(wait));
  wait = until;
}

void SimAir::run(unsigned long ms) {
  const unsigned long end = _clock.getMillis() + ms;
  int zero_passes = 0;
  for (;;) {
    unsigned long now = _clock.getMillis();
    unsigned long wait = end - now;
    // At the end moment wait is 0 and the nodes still get one pass, so run(0) makes exactly one. A
    // pass can only lower wait, so the jump below can't overshoot the end.
    pass(wait);
    if (now >= end) break;
    if (wait == 0) {
      // Something is due right now: pass again without moving time, but never for ever.
      if (++zero_passes < 16) continue;
      wait = 1;
    }
    zero_passes = 0;
    _clock.advance(wait);
  }
}

bool SimAir::quiet() const {
  for (const Node& n : _nodes) {
    uint32_t at;
    if (n.pool && (n.pool->getOutboundTotal() > 0 || n.pool->getNextInboundAt(at))) return false;
  }
  unsigned long now = _clock.getMillis();
  for (const Airing& a : _on_air) {
    if (a.end > now) return false; // still on the air
  }
  for (const auto& r : _radios) {
    if (r->hasPendingFrames()) return false;
  }
  return true;
}

bool SimAir::settle(unsigned long max_ms) {
  const unsigned long step = 100;
  for (unsigned long t = 0; t < max_ms; t += step) {
    if (quiet()) {
      run(1); // let every node finish the pass that saw the last frame off
      if (quiet()) return true;
    }
    run(step);
  }
  return quiet();
}

::testing::AssertionResult SimAir::settleAndCheckPools(unsigned long max_ms) {
  bool went_quiet = settle(max_ms);
  std::ostringstream why;
  bool ok = went_quiet;
  if (!went_quiet) why << "the air did not go quiet within " << max_ms << " ms; ";
  for (const Node& n : _nodes) {
    if (n.pool && n.pool->getFreeCount() != n.pool_size) {
      ok = false;
      why << n.name << " has " << n.pool->getFreeCount() << " of " << n.pool_size << " packets free; ";
    }
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why.str();
}

} // namespace sim
