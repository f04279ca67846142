/*
 * Decides which stations hear which frame, and tells them and the monitors. Each datagram first
 * moves time forward through advance(), which closes the frames and drops the silent stations that
 * fell due, and then goes to the handler for its message type. An accepted transmission is tried
 * against each linked receiver, where overlaps mark receptions as corrupted or lost. The outcomes
 * wait in _frames until endFrame() counts and sends them. Messages share the buffer _buf, so each
 * is handed to _out before the next is encoded. `now` must not run backwards, since ages are
 * unsigned differences.
 */
#include "medium/Medium.h"

#include "LoraTiming.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <malloc.h>

namespace ether {

std::string peerText(const Peer& p) {
  return std::to_string(p.ip >> 24) + "." + std::to_string((p.ip >> 16) & 0xFF) + "." +
         std::to_string((p.ip >> 8) & 0xFF) + "." + std::to_string(p.ip & 0xFF) + ":" +
         std::to_string(p.port);
}

namespace {

// The splitmix64 step, which spreads each input bit over the whole word. lossDraw() builds on it,
// so another constant would change which frames a given seed loses.
uint64_t mix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Frames of one bandwidth whose frequencies are within a quarter of it share the spectrum.
bool sameSpectrum(uint32_t freq_a, uint32_t bw_a, uint32_t freq_b, uint32_t bw_b) {
  if (bw_a != bw_b) return false;
  int64_t diff = int64_t(freq_a) - int64_t(freq_b);
  // Signed 64-bit values keep the difference from wrapping, and multiplying by 4 avoids a rounded
  // quarter. At 125'000 Hz, carriers 31'250 Hz apart still share the spectrum; 31'251 Hz apart
  // they do not.
  return std::llabs(diff) * 4 <= int64_t(bw_a);
}

// Two frames disturb each other at a receiver when they share the spectrum and the spreading factor.
bool sameChannel(uint32_t freq_a, uint32_t bw_a, uint8_t sf_a, uint32_t freq_b, uint32_t bw_b, uint8_t sf_b) {
  return sf_a == sf_b && sameSpectrum(freq_a, bw_a, freq_b, bw_b);
}

// The port fills the low 16 bits and the address the bits above, so two different peers cannot
// share a key.
uint64_t addressKey(const Peer& p) {
  return (uint64_t(p.ip) << 16) | p.port;
}

// In-flight frames beyond which a quiet air hands their containers' memory back.
constexpr size_t RELEASE_AFTER_PEAK = 64;

// Anything not listed reads as INTACT, so a new failure outcome needs its own line here.
Heard heardOf(uint8_t outcome) {
  if (outcome == OUTCOME_CORRUPTED) return Heard::COLLIDED;
  if (outcome == OUTCOME_MISSED_TRANSMITTING) return Heard::MISSED_TRANSMITTING;
  if (outcome == OUTCOME_LOST) return Heard::LOST;
  return Heard::INTACT;
}

// Clamps before converting, because a double outside the range of int16_t has no defined
// conversion.
int16_t clampX10(double v) {
  return int16_t(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
}

// A threshold met exactly is met, whatever the last bit of a logarithm says.
constexpr double THRESHOLD_SLACK_X10 = 1e-6;

std::string megahertz(uint32_t hz) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%.3f", hz / 1e6);
  return buf;
}

std::string percent(uint32_t ppm) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%g %%", ppm / 1e4);
  return buf;
}

} // namespace

uint64_t expectedAirtimeUs(const Frame& f) {
  const RadioParams& p = f.params;
  lora::Shape s;
  s.sf = p.spreading_factor;
  s.bw_hz = p.bandwidth_hz;
  s.cr = p.coding_rate;
  s.preamble = p.preamble_symbols;
  s.crc = (p.flags & FRAME_CRC_ON) != 0;
  s.implicit = (p.flags & FRAME_IMPLICIT_HEADER) != 0;
  // Worked out from the spreading factor and bandwidth, not read from the frame.
  s.ldro = lora::needsLowDataRate(p.spreading_factor, p.bandwidth_hz);
  return lora::timeOnAirUs(s, f.payload_len);
}

bool airtimeAgrees(uint32_t claimed_us, uint64_t expected_us) {
  uint64_t diff = claimed_us > expected_us ? claimed_us - expected_us : expected_us - claimed_us;
  // Allows one part in a thousand without dividing. For an expected 100'000 us a difference of 100
  // passes and 101 fails; below 1'000 us only an exact match passes.
  return diff * 1000 <= expected_us;
}

Medium::Medium(Outbox& out, LinkTable links, uint64_t seed, MediumLimits limits)
    : _out(out), _links(std::move(links)), _seed(seed), _limits(limits) {}

// Keeps the number of ids per address and per host, which mayRegister() checks. enrol() adds and
// forget() subtracts, so a station must not come or go by another path. Entries that reach zero
// are erased, so departed addresses leave nothing behind.
void Medium::countAt(const Peer& p, int delta) {
  auto step = [delta](auto& counts, auto key) {
    if (delta > 0) {
      counts[key]++;
      return;
    }
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  };
  step(_ids_at, addressKey(p));
  step(_ids_on, p.ip);
}

void Medium::forget(std::map<uint32_t, Station>& m, std::map<uint32_t, Station>::iterator it) {
  // Must come before the erase, which destroys the peer it reads.
  countAt(it->second.peer, -1);
  m.erase(it);
}

// `known` is the station already registered under the id at `from`, if any.
bool Medium::mayRegister(const Peer& from, uint8_t role, const std::optional<StationInfo>& known) const {
  // A radio that turns into a monitor takes a new monitor seat and is held to that limit although
  // its id is known. A monitor that says HELLO again is not.
  bool new_monitor = role == ROLE_MONITOR && (!known || known->role != ROLE_MONITOR);
  if (new_monitor && _monitors.size() >= _limits.monitors) return false;
  if (known) return true; // a refresh
  auto at = _ids_at.find(addressKey(from));
  // The count does not yet include the newcomer: with a limit of 4, the fourth id gets in and the
  // fifth is refused.
  if (at != _ids_at.end() && at->second >= _limits.ids_per_address) return false;
  auto on = _ids_on.find(from.ip);
  if (on != _ids_on.end() && on->second >= _limits.ids_per_host) return false;
  return stationCount() < _limits.stations;
}

// Depends only on the seed, the frame id and the receiver. With no generator state, the order in
// which receivers are visited, or a station that joins, does not change the other draws.
bool Medium::lossDraw(uint32_t frame_id, uint32_t receiver, double loss) const {
  if (loss <= 0.0) return false;
  uint64_t x = mix64(mix64(_seed ^ mix64(frame_id)) ^ receiver);
  double u = double(x >> 11) * 0x1.0p-53; // uniform in [0, 1)
  // The draw stays below 1, so a loss of 1 drops the frame for certain.
  return u < loss;
}

std::optional<Medium::StationInfo> Medium::station(uint32_t id) const {
  for (const auto* m : {&_radios, &_monitors}) {
    auto it = m->find(id);
    if (it != m->end()) return StationInfo{it->second.role, it->second.peer, it->second.last_heard_us};
  }
  return std::nullopt;
}

// enrol() keeps an id in one map at a time, so the first match is the only one. `in` names the map
// the iterator belongs to; when it is null the iterator must not be used.
std::map<uint32_t, Medium::Station>::iterator Medium::find(uint32_t id, std::map<uint32_t, Station>*& in) {
  for (auto* m : {&_radios, &_monitors}) {
    auto it = m->find(id);
    if (it != m->end()) {
      in = m;
      return it;
    }
  }
  in = nullptr;
  return _radios.end();
}

// Null both for an unknown id and for one held by another address, so BYE and TX work only from
// the address that registered.
Medium::Station* Medium::registeredAt(uint32_t id, const Peer& from) {
  for (auto* m : {&_radios, &_monitors}) {
    auto it = m->find(id);
    if (it != m->end()) return it->second.peer == from ? &it->second : nullptr;
  }
  return nullptr;
}

void Medium::handleDatagram(uint64_t now, const Peer& from, bool from_own_host, const uint8_t* data,
                            size_t len) {
  // Whatever fell due by now is settled first, so the handlers below see neither frames that have
  // ended nor stations already due to be forgotten.
  advance(now);
  Header h;
  if (!decodeHeader(data, len, h)) {
    _stats.datagrams_ignored++;
    return;
  }
  // A handled message returns from its case. One that is malformed or not allowed breaks out and
  // is counted as ignored below.
  switch (h.type) {
  case MSG_HELLO: {
    uint8_t role;
    if (!decodeHello(data, len, role)) break;
    onHello(now, from, h.node_id, role);
    return;
  }
  case MSG_BYE: {
    if (len != BYE_SIZE || !registeredAt(h.node_id, from)) break;
    onBye(h.node_id);
    return;
  }
  case MSG_TX: {
    Station* s = registeredAt(h.node_id, from);
    Frame f;
    if (!s || s->role != ROLE_RADIO || !decodeTx(data, len, f)) break;
    // Updated before the checks, so a refused frame still shows that its station is there.
    s->last_heard_us = now;
    if (_limits.check_airtime && !airtimeAgrees(f.airtime_us, expectedAirtimeUs(f))) {
      refuseTx(now, h.node_id, f, _stats.refused_airtime);
    } else if (_limits.one_frame_at_a_time && s->air_until_us > now + _limits.tx_skew_us) {
      // The skew forgives a sender that is slightly early. With the air taken until 1'000'000 and
      // a skew of 2'000, a frame at 998'000 is accepted and one at 997'999 refused.
      refuseTx(now, h.node_id, f, _stats.refused_busy);
    } else {
      // Counts from the end of the earlier frame, not from the early start, so the forgiven skew
      // does not add up over a row of frames. A 50'000 us frame accepted at 998'000 in that
      // example takes the air until 1'050'000.
      s->air_until_us = std::max(s->air_until_us, now) + f.airtime_us;
      onTx(now, h.node_id, *s, f);
    }
    return;
  }
  case MSG_LINK: {
    LinkChange m;
    if (!from_own_host || !decodeLink(data, len, m)) break;
    onLink(m);
    return;
  }
  default:
    break; // messages the server sends itself
  }
  _stats.datagrams_ignored++;
}

void Medium::onHello(uint64_t now, const Peer& from, uint32_t id, uint8_t role) {
  std::map<uint32_t, Station>* in = nullptr;
  auto held = find(id, in);
  if (in && held->second.peer != from) {
    claim(now, from, id, role, held->second);
    return;
  }
  enrol(now, from, id, role);
}

// An id stays with the address that holds it while that address may still be there: a HELLO from
// elsewhere gets no WELCOME (a station that takes anyone's id could cut it off the air). The holder is
// asked whether it is still there: a live one takes the question as one more WELCOME, a port closed
// since (a node that was killed and started again elsewhere) answers with ICMP, and the claim then
// takes the id at once (handleUnreachable). Otherwise the id is free once its holder says BYE or
// falls silent, and the claimant's next HELLO registers it.
void Medium::claim(uint64_t now, const Peer& from, uint32_t id, uint8_t role, Station& holder) {
  _stats.held_hello++;
  auto it = _claims.find(id);
  // Repeated HELLOs renew the claim's time, so a claimant that keeps trying is logged once, and
  // again only after a pause longer than CLAIM_KEEP_US.
  bool fresh = it == _claims.end() || now - it->second.at_us > CLAIM_KEEP_US;
  if (fresh)
    log("station " + std::to_string(id) + " stays at " + peerText(holder.peer) + ": a HELLO from " +
        peerText(from) + " waits until it leaves");
  // One claim per id: the latest claimant replaces an earlier one.
  _claims[id] = Claim{from, role, now};
  // More claims than stations means that some are for ids nobody holds any longer.
  if (_claims.size() > stationCount()) pruneClaims(now);
  // The holder is asked at most once per PROBE_EVERY_US, however many HELLOs arrive for its id.
  if (now >= holder.next_probe_us) {
    holder.next_probe_us = now + PROBE_EVERY_US;
    size_t n = encodeWelcome(_buf, id, now);
    _out.send(holder.peer, _buf, n);
  }
}

void Medium::pruneClaims(uint64_t now) {
  for (auto it = _claims.begin(); it != _claims.end();) {
    if (now - it->second.at_us > CLAIM_KEEP_US || !station(it->first))
      it = _claims.erase(it);
    else
      ++it;
  }
}

// Acts only on ids that have a fresh claim. A station at the closed address whose id nobody claims
// stays registered until it says BYE or is forgotten some other way.
void Medium::handleUnreachable(uint64_t now, const Peer& gone) {
  advance(now);
  for (auto c = _claims.begin(); c != _claims.end();) {
    std::map<uint32_t, Station>* in = nullptr;
    auto held = find(c->first, in);
    if (!in || now - c->second.at_us > CLAIM_KEEP_US) {
      c = _claims.erase(c);
      continue;
    }
    if (held->second.peer != gone) {
      ++c;
      continue;
    }
    const uint32_t id = c->first;
    // Copied, because the erase below destroys the claim.
    const Claim taken = c->second;
    // Also moves `c` on to the next claim before enrol() erases by id, so the loop's iterator
    // stays valid.
    c = _claims.erase(c);
    log("station " + std::to_string(id) + " at " + peerText(gone) +
        " is unreachable: " + peerText(taken.from) + " takes its id");
    // The old holder must go first. Otherwise enrol() would take the claimant for a refresh, skip
    // most limits and leave the new address out of the counts. If enrol() then refuses, the id is
    // simply free.
    forget(*in, held);
    enrol(now, taken.from, id, taken.role);
  }
}

void Medium::enrol(uint64_t now, const Peer& from, uint32_t id, uint8_t role) {
  if (!mayRegister(from, role, station(id))) {
    // Only the first refusal is logged; later ones are just counted.
    if (_stats.refused_hello++ == 0) log("refused station " + std::to_string(id) + " at " + peerText(from));
    return;
  }
  _claims.erase(id); // the holder is there (or the claimant has the id now)
  auto& home = role == ROLE_RADIO ? _radios : _monitors;
  auto& other = role == ROLE_RADIO ? _monitors : _radios;
  // On a change of role the entry in the other map goes, and its count with it. The station then
  // starts afresh here, without its old arrivals or transmission.
  auto moved = other.find(id);
  if (moved != other.end()) forget(other, moved);
  // Has to be read before home[id], which creates a missing entry.
  bool is_new = home.find(id) == home.end();
  Station& s = home[id];
  if (is_new) {
    log(std::string("registered ") + (role == ROLE_RADIO ? "station " : "monitor ") + std::to_string(id) +
        " at " + peerText(from));
    countAt(from, +1);
  }
  s.role = role;
  s.peer = from;
  s.last_heard_us = now;
  // Only ever brings the sweep forward. A station that was heard since is spared by sweep()
  // itself, which works out the deadlines anew.
  if (_limits.forget_silent) _next_sweep_us = std::min(_next_sweep_us, now + FORGET_AFTER_US);
  size_t n = encodeWelcome(_buf, id, now);
  _out.send(from, _buf, n);
}

void Medium::onBye(uint32_t id) {
  for (auto* m : {&_radios, &_monitors}) {
    auto it = m->find(id);
    if (it != m->end()) forget(*m, it);
  }
  log("station " + std::to_string(id) + " said goodbye");
}

bool Medium::forgetStation(uint32_t id, const std::string& why) {
  for (auto* m : {&_radios, &_monitors}) {
    auto it = m->find(id);
    if (it == m->end()) continue;
    log("forgot station " + std::to_string(id) + " at " + peerText(it->second.peer) + ": " + why);
    forget(*m, it);
    return true;
  }
  return false;
}

// Holds for frames sent from now on. Receptions under way keep the signal values copied when they
// began.
void Medium::onLink(const LinkChange& m) {
  bool remove = m.flags & LINK_REMOVE;
  // Per mille to probability: 250 becomes 0.25.
  LinkParams p{m.rssi_x10, m.snr_x10, m.loss_permille / 1000.0};
  for (int dir = 0; dir < ((m.flags & LINK_BOTH_DIRECTIONS) ? 2 : 1); dir++) {
    uint32_t from = dir == 0 ? m.a : m.b;
    uint32_t to = dir == 0 ? m.b : m.a;
    if (remove)
      _links.remove(from, to);
    else
      _links.set(from, to, p);
  }
  std::string both = (m.flags & LINK_BOTH_DIRECTIONS) ? " <-> " : " -> ";
  if (remove) {
    log("link " + std::to_string(m.a) + both + std::to_string(m.b) + " removed");
  } else {
    log("link " + std::to_string(m.a) + both + std::to_string(m.b) + " rssi " + std::to_string(m.rssi_x10) +
        " snr " + std::to_string(m.snr_x10) + " (x10) loss " + std::to_string(m.loss_permille) + "/1000");
  }
}

// Every reception of `s` still in progress is lost: a transmitting radio hears nothing.
void Medium::markMissed(Station& s, uint64_t now) {
  for (Arrival& a : s.arrivals) {
    // A negative index means the frame was too weak to have an outcome. One that ends exactly now
    // was already closed by advance(), and receptionOf() then finds nothing.
    if (a.end_us < now || a.reception < 0) continue;
    a.holds = false;
    Reception* rc = receptionOf(a.frame_id, a.reception);
    // Replaces a corrupted outcome too. A released reception keeps its own, because its receiver
    // has already been told.
    if (rc && !rc->released) rc->outcome = OUTCOME_MISSED_TRANSMITTING;
  }
}

// Null when the signal was too weak or the frame has ended. The pointer is good only until that
// frame gains another reception, which may move the vector.
Medium::Reception* Medium::receptionOf(uint32_t frame_id, int32_t reception) {
  if (reception < 0) return nullptr;
  auto it = _frames.find(frame_id);
  return it == _frames.end() ? nullptr : &it->second.receptions[size_t(reception)];
}

void Medium::corrupt(uint32_t frame_id, int32_t reception, const Verdict& why) {
  Reception* rc = receptionOf(frame_id, reception);
  // The first cause stands: a reception already corrupted, missed or lost is left as it is.
  if (rc == nullptr || rc->outcome != OUTCOME_INTACT) return;
  rc->outcome = OUTCOME_CORRUPTED;
  rc->why = why;
}

// Settles which frame the receiver follows when capture timing is on. At most one arrival per
// channel and spreading factor holds it; the newcomer takes a free receiver, takes over a held
// one, or is lost.
void Medium::lockOrLose(uint64_t now, Station& r, uint32_t rid, Arrival& mine) {
  Arrival* held = nullptr;
  for (Arrival& h : r.arrivals) {
    if (h.holds && h.end_us > now &&
        sameChannel(mine.frequency_hz, mine.bandwidth_hz, mine.spreading_factor, h.frequency_hz,
                    h.bandwidth_hz, h.spreading_factor)) {
      held = &h;
      break;
    }
  }
  if (held == nullptr) {
    mine.holds = true;
    return;
  }
  // How far the newcomer is above the held frame, in tenths of a dB: -630 against -700 gives 70.
  const int16_t above_x10 = int16_t(mine.rssi_x10 - held->rssi_x10);
  if (now < held->lock_us && above_x10 >= CAPTURE_THRESHOLD_X10) {
    // Still in the held frame's preamble, and strong enough: the receiver follows the newcomer.
    Reception* taken = receptionOf(held->frame_id, held->reception);
    held->holds = false;
    mine.holds = true;
    if (taken == nullptr) return;
    taken->outcome = OUTCOME_LOST;
    taken->why = Verdict{CAUSE_TAKEN_BY_LATER, mine.frame_id, mine.spreading_factor, above_x10};
    // Tells endFrame() that the receiver has had its end message, so no second one goes out. The
    // loss is still counted and reported there.
    taken->released = true;
    RxEnd m;
    m.frame_id = held->frame_id;
    m.outcome = OUTCOME_LOST;
    m.rssi_x10 = taken->rssi_x10;
    m.snr_x10 = taken->snr_x10;
    // Goes out before reachReceiver() announces the newcomer, so the receiver sees the old frame
    // end before the new one starts.
    size_t n = encodeRxEnd(_buf, rid, m);
    _out.send(r.peer, _buf, n);
    return;
  }
  Reception* rc = receptionOf(mine.frame_id, mine.reception);
  if (rc == nullptr) return;
  rc->outcome = OUTCOME_LOST;
  // The margin is how far the held frame is above this one, hence the changed sign. This reception
  // is not released, so its end message comes from endFrame().
  rc->why = Verdict{CAUSE_LOCKED_ON_EARLIER, held->frame_id, held->spreading_factor, int16_t(-above_x10)};
}

// `other` overlaps `wanted` for `overlap_us` on its channel with another spreading factor: its energy
// joins what `wanted` gathered from that spreading factor, and spoils it past the isolation threshold.
void Medium::interfere(const Arrival& wanted, const Arrival& other, uint64_t overlap_us) {
  std::optional<int16_t> threshold =
      isolationThresholdX10(_models.interference, wanted.spreading_factor, other.spreading_factor);
  // No threshold means this pair of spreading factors does not interfere under the model.
  if (!threshold || wanted.reception < 0) return;
  auto it = _frames.find(wanted.frame_id);
  if (it == _frames.end()) return;
  InFlight& g = it->second;
  // One sum per interfering spreading factor, with SF5 in slot 0. Several frames of one factor add
  // up, so together they can spoil a reception that each alone would not.
  double& sum = g.energy[size_t(wanted.reception)][other.spreading_factor - 5];
  sum += energyMwUs(other.rssi_x10, overlap_us);
  if (!(sum > 0.0)) return; // too faint to count at all
  double sir_x10 = 10.0 * signalToInterferenceDb(wanted.rssi_x10, wanted.end_us - wanted.start_us, sum);
  if (sir_x10 >= *threshold - THRESHOLD_SLACK_X10) return;
  uint8_t cause = _models.interference == Interference::CROCE ? CAUSE_SF_CROCE : CAUSE_SF_GOURSAUD;
  // The verdict names the frame that tipped the sum over, even when earlier ones contributed.
  corrupt(wanted.frame_id, wanted.reception,
          Verdict{cause, other.frame_id, other.spreading_factor, clampX10(-sir_x10)});
}

// A refused frame reaches no receiver and is not counted in _stats.frames. It still takes a frame
// id, so monitors can match its transmission to the refusal, which names the sender as receiver.
// `count` is the counter for the caller's reason.
void Medium::refuseTx(uint64_t now, uint32_t sender_id, const Frame& f, uint64_t& count) {
  count++;
  uint32_t frame_id = _next_frame_id++;
  // Skips 0 when the counter wraps: 4'294'967'295 is followed by 1.
  if (_next_frame_id == 0) _next_frame_id = 1;
  if (_monitors.empty()) return;
  TapTx tap;
  tap.time_us = now;
  tap.frame_id = frame_id;
  tap.frame = f;
  size_t n = encodeTapTx(_buf, sender_id, tap);
  for (const auto& m : _monitors) _out.send(m.second.peer, _buf, n);
  TapRx refused;
  refused.time_us = now;
  refused.frame_id = frame_id;
  refused.receiver_id = sender_id;
  refused.outcome = OUTCOME_REFUSED;
  for (const auto& [mid, mon] : _monitors) {
    // Encoded anew for each monitor, because the message carries that monitor's id. The
    // transmission above carries the sender's id, so one encoding served them all.
    n = encodeTapRx(_buf, mid, refused);
    _out.send(mon.peer, _buf, n);
  }
}

void Medium::onTx(uint64_t now, uint32_t sender_id, Station& sender, const Frame& f) {
  uint32_t frame_id = _next_frame_id++;
  if (_next_frame_id == 0) _next_frame_id = 1;
  uint64_t end = now + f.airtime_us;

  markMissed(sender, now);
  // A frame accepted within the skew may end before the one still running, so the later end
  // counts.
  sender.tx_end_us = sender.has_tx ? std::max(sender.tx_end_us, end) : end;
  sender.has_tx = true;

  InFlight& g = _frames[frame_id];
  g.sender = sender_id;
  g.end_us = end;
  g.frame = f;
  g.receptions.clear();
  g.energy.clear();
  _stats.frames++;

  TapTx tap;
  tap.time_us = now;
  tap.frame_id = frame_id;
  tap.frame = f;
  size_t n = encodeTapTx(_buf, sender_id, tap);
  for (const auto& m : _monitors) _out.send(m.second.peer, _buf, n);
  // Comes before sent(), the order AirObserver promises.
  if (_models.duty_cycle) reportDuty(now, sender_id, frame_id, f);
  if (_observer) _observer->sent(now, frame_id, sender_id, f);

  // Visit only the receivers that are linked to the sender.
  const LinkTable::Row* row = _links.row(sender_id);
  // With a default link all radios are candidates, and the sender's row only changes or removes
  // some. Without one, only the row's entries can be reached.
  if (_links.defaultLink()) {
    const LinkParams& dflt = *_links.defaultLink();
    for (auto& [rid, r] : _radios) {
      if (rid == sender_id) continue;
      const LinkParams* l = &dflt;
      if (row) {
        auto it = row->find(rid);
        if (it != row->end()) {
          if (!it->second) continue;
          l = &*it->second;
        }
      }
      reachReceiver(now, g, frame_id, rid, r, *l);
    }
  } else if (row) {
    for (const auto& [rid, l] : *row) {
      if (!l || rid == sender_id) continue;
      auto it = _radios.find(rid);
      if (it != _radios.end()) reachReceiver(now, g, frame_id, rid, it->second, *l);
    }
  }
  // advance() closes frames only through this queue, so a frame without an entry here would stay
  // in _frames.
  _ends.push({end, frame_id});
  _peak_in_flight = std::max(_peak_in_flight, _frames.size());
}

// Called as the frame starts, but the airtime and the time stamps are those of its end.
void Medium::reportDuty(uint64_t now, uint32_t sender_id, uint32_t frame_id, const Frame& f) {
  const RadioParams& p = f.params;
  DutyUse use = _duty.add(sender_id, now, f.airtime_us, p.frequency_hz, p.bandwidth_hz);
  if (!use.band) _stats.outside_bands++;
  if (use.breach) {
    _stats.duty_breaches++;
    // Logs only the station's first breach in this band. A breach implies a band, since the meter
    // sets it only when there is one.
    if (use.breaches == 1)
      log("station " + std::to_string(sender_id) + " went over the " + percent(use.band->limit_ppm) +
          " limit of " + megahertz(use.band->low_hz) + "-" + megahertz(use.band->high_hz) +
          " MHz with frame " + std::to_string(frame_id) + ": " + std::to_string(use.hour_airtime_us / 1000) +
          " ms on the air in the hour");
  }
  if (_observer) _observer->dutyCycle(now + f.airtime_us, frame_id, sender_id, use);
  if (_monitors.empty()) return;
  DutyReport d;
  d.time_us = now + f.airtime_us;
  d.station_id = sender_id;
  d.frame_id = frame_id;
  d.frequency_hz = p.frequency_hz;
  d.bandwidth_hz = p.bandwidth_hz;
  if (use.band) {
    d.band_low_hz = use.band->low_hz;
    d.band_high_hz = use.band->high_hz;
    d.limit_ppm = use.band->limit_ppm;
  }
  d.hour_airtime_us = use.hour_airtime_us;
  d.flags = use.breach ? DUTY_BREACH : 0;
  d.breaches = use.breaches;
  for (const auto& [mid, mon] : _monitors) {
    size_t n = encodeDuty(_buf, mid, d);
    _out.send(mon.peer, _buf, n);
  }
}

// Loss is drawn first, and a lost frame leaves no trace here, not even as interference. A frame
// below the floor cannot be received but is still recorded as an arrival, because it may disturb
// others.
void Medium::reachReceiver(uint64_t now, InFlight& g, uint32_t frame_id, uint32_t rid, Station& r,
                           const LinkParams& l) {
  if (lossDraw(frame_id, rid, l.loss)) {
    _stats.lost++;
    return;
  }
  const RadioParams& p = g.frame.params;
  auto ended = [now](const Arrival& a) { return a.end_us < now; };
  r.arrivals.erase(std::remove_if(r.arrivals.begin(), r.arrivals.end(), ended), r.arrivals.end());

  int32_t reception = -1;
  if (l.snr_x10 >= snrFloorX10(p.spreading_factor)) {
    bool transmitting = r.has_tx && r.tx_end_us >= now;
    // An index and not a pointer, because receptions grows as further receivers are reached.
    reception = int32_t(g.receptions.size());
    g.receptions.push_back({rid, l.rssi_x10, l.snr_x10,
                            transmitting ? uint8_t(OUTCOME_MISSED_TRANSMITTING) : uint8_t(OUTCOME_INTACT)});
    // Keeps energy in step with receptions: interfere() uses the same index for both.
    if (_models.interference != Interference::ORTHOGONAL) g.energy.emplace_back();
  } else {
    _stats.below_floor++;
    if (_observer)
      _observer->received(now, frame_id, g.sender, {rid, Heard::BELOW_FLOOR, l.rssi_x10, l.snr_x10}, g.frame);
  }

  Arrival mine{frame_id,           now,        g.end_us, p.frequency_hz, p.bandwidth_hz,
               p.spreading_factor, l.rssi_x10, reception};
  if (_models.capture_timing) {
    mine.lock_us = lockPointUs(now, p, _models.clean_preamble_symbols);
    // A receiver that is transmitting cannot lock on to anything, so it takes no part.
    if (reception >= 0 && g.receptions[size_t(reception)].outcome == OUTCOME_INTACT)
      lockOrLose(now, r, rid, mine);
  }
  // Every frame still arriving here started earlier and overlaps this one.
  for (const Arrival& h : r.arrivals) {
    if (!sameChannel(p.frequency_hz, p.bandwidth_hz, p.spreading_factor, h.frequency_hz, h.bandwidth_hz,
                     h.spreading_factor)) {
      // Another spreading factor on the same channel: energy for the interference model.
      if (_models.interference == Interference::ORTHOGONAL ||
          !sameSpectrum(p.frequency_hz, p.bandwidth_hz, h.frequency_hz, h.bandwidth_hz))
        continue;
      // Both frames are on the air by now, so they overlap until the earlier end: with ends at
      // 1'080 and 1'200 and now at 1'000, that is 80.
      uint64_t overlap = std::min(h.end_us, g.end_us) - now;
      if (overlap == 0) continue;
      // Each frame can spoil the other, so both directions are added up.
      interfere(h, mine, overlap);
      interfere(mine, h, overlap);
      continue;
    }
    // A frame survives only if it is stronger by the full threshold. Were that 60, -700 against
    // -750 would corrupt both, while -700 against -760 would corrupt only the weaker.
    if (h.rssi_x10 > l.rssi_x10 - CAPTURE_THRESHOLD_X10)
      corrupt(frame_id, reception,
              Verdict{CAUSE_COLLISION, h.frame_id, h.spreading_factor, int16_t(h.rssi_x10 - l.rssi_x10)});
    if (l.rssi_x10 > h.rssi_x10 - CAPTURE_THRESHOLD_X10)
      corrupt(h.frame_id, h.reception,
              Verdict{CAUSE_COLLISION, frame_id, p.spreading_factor, int16_t(l.rssi_x10 - h.rssi_x10)});
  }
  // Added after the loop, so that the frame does not meet itself.
  r.arrivals.push_back(mine);

  // Also sent for receptions already corrupted or lost: the receiver learns the outcome only at
  // the end.
  if (reception >= 0 && g.receptions[size_t(reception)].outcome != OUTCOME_MISSED_TRANSMITTING) {
    RxStart m;
    m.frame_id = frame_id;
    m.sender_id = g.sender;
    m.params = p;
    m.airtime_us = g.frame.airtime_us;
    m.rssi_x10 = l.rssi_x10;
    m.snr_x10 = l.snr_x10;
    m.payload_len = g.frame.payload_len;
    size_t n = encodeRxStart(_buf, rid, m);
    _out.send(r.peer, _buf, n);
  }
}

void Medium::endFrame(uint32_t frame_id) {
  auto it = _frames.find(frame_id);
  if (it == _frames.end()) return;
  const InFlight& g = it->second;
  for (const Reception& rc : g.receptions) {
    if (rc.outcome == OUTCOME_INTACT)
      _stats.intact++;
    else if (rc.outcome == OUTCOME_CORRUPTED)
      _stats.corrupted++;
    else if (rc.outcome == OUTCOME_LOST)
      _stats.locked_out++;
    else
      _stats.missed++;
    if (rc.why.cause == CAUSE_SF_CROCE || rc.why.cause == CAUSE_SF_GOURSAUD) _stats.sf_interference++;

    // Looked up again by id, because the station may have left since the frame began. The outcome
    // is counted and reported all the same.
    auto r = _radios.find(rc.receiver);
    // A receiver that began to transmit in mid-reception gets no end for the start it was sent.
    if (rc.outcome != OUTCOME_MISSED_TRANSMITTING && !rc.released && r != _radios.end()) {
      RxEnd m;
      m.frame_id = frame_id;
      m.outcome = rc.outcome;
      m.rssi_x10 = rc.rssi_x10;
      m.snr_x10 = rc.snr_x10;
      // A corrupted frame carries the payload as it was sent, with the outcome telling it apart; a
      // lost one carries none.
      if (rc.outcome != OUTCOME_LOST) {
        m.payload_len = g.frame.payload_len;
        std::copy(g.frame.payload, g.frame.payload + g.frame.payload_len, m.payload);
      }
      size_t n = encodeRxEnd(_buf, rc.receiver, m);
      _out.send(r->second.peer, _buf, n);
    }
    // Why it failed is told only with a reception model on, so that a plain run tells what it always did.
    const Verdict why = _models.any() ? rc.why : Verdict{};
    if (_observer)
      _observer->received(g.end_us, frame_id, g.sender,
                          {rc.receiver, heardOf(rc.outcome), rc.rssi_x10, rc.snr_x10, why}, g.frame);
    if (_monitors.empty()) continue;
    TapRx tap;
    tap.time_us = g.end_us;
    tap.frame_id = frame_id;
    tap.receiver_id = rc.receiver;
    tap.outcome = rc.outcome;
    tap.rssi_x10 = rc.rssi_x10;
    tap.snr_x10 = rc.snr_x10;
    for (const auto& [mid, mon] : _monitors) {
      size_t n = encodeTapRx(_buf, mid, tap);
      _out.send(mon.peer, _buf, n);
    }
    if (why.cause == 0) continue;
    TapCause cause;
    cause.time_us = g.end_us;
    cause.frame_id = frame_id;
    cause.receiver_id = rc.receiver;
    cause.cause = why.cause;
    cause.other_frame = why.other_frame;
    cause.other_sf = why.other_sf;
    cause.margin_x10 = why.margin_x10;
    for (const auto& [mid, mon] : _monitors) {
      size_t n = encodeTapCause(_buf, mid, cause);
      _out.send(mon.peer, _buf, n);
    }
  }
  // Last, because `g` refers into this entry.
  _frames.erase(it);
}

void Medium::sweep(uint64_t now) {
  // Rebuilt below from the stations that remain, and stays NEVER if none do.
  _next_sweep_us = NEVER;
  for (auto* m : {&_radios, &_monitors}) {
    for (auto it = m->begin(); it != m->end();) {
      uint64_t deadline = it->second.last_heard_us + FORGET_AFTER_US;
      if (deadline <= now) {
        log("forgot silent station " + std::to_string(it->first) + " at " + peerText(it->second.peer));
        // Steps past the entry before forget() erases it.
        auto gone = it++;
        forget(*m, gone);
      } else {
        _next_sweep_us = std::min(_next_sweep_us, deadline);
        ++it;
      }
    }
  }
}

// Replays what fell due in order of time. With frame ends at 500 and 900, a sweep at 700 and now
// at 1'000, it closes a frame, sweeps, then closes the other. On a tie the frame goes first, so a
// station about to be forgotten still gets its end.
void Medium::advance(uint64_t now) {
  for (;;) {
    uint64_t frame_due = _ends.empty() ? NEVER : _ends.top().first;
    if (frame_due <= now && frame_due <= _next_sweep_us) {
      uint32_t id = _ends.top().second;
      _ends.pop();
      endFrame(id);
    } else if (_next_sweep_us <= now) {
      // Runs at its own due time, not at `now`, so a late call forgets stations as a punctual one
      // would have.
      sweep(_next_sweep_us);
    } else {
      releaseIfQuiet();
      return;
    }
  }
}

// Runs once after a busy spell, when the last frame has ended. Resetting the peak keeps it from
// repeating on each quiet call.
void Medium::releaseIfQuiet() {
  if (!_frames.empty() || _peak_in_flight < RELEASE_AFTER_PEAK) return;
  _peak_in_flight = 0;
  // Every arrival has ended: nothing of past frames needs keeping.
  for (auto& [id, r] : _radios) std::vector<Arrival>().swap(r.arrivals);
  // Swapping with an empty container gives the memory up, where clear() may keep it. malloc_trim()
  // then asks the C library to return free heap to the system.
  std::unordered_map<uint32_t, InFlight>().swap(_frames);
  decltype(_ends)().swap(_ends);
  malloc_trim(0);
}

std::vector<std::pair<uint32_t, Peer>> Medium::monitors() const {
  std::vector<std::pair<uint32_t, Peer>> out;
  for (const auto& [id, m] : _monitors) out.emplace_back(id, m.peer);
  return out;
}

// The earliest moment at which advance() has work to do, or NEVER when no frame is in flight and
// no sweep is set.
uint64_t Medium::nextDueUs() const {
  uint64_t frame_due = _ends.empty() ? NEVER : _ends.top().first;
  return std::min(frame_due, _next_sweep_us);
}

} // namespace ether
