#include "clock/Conductor.h"

#include <algorithm>

namespace ether {

namespace {

std::string seconds(uint64_t us) {
  char b[32];
  snprintf(b, sizeof b, "%.6f s", double(us) / 1e6);
  return b;
}

} // namespace

Conductor::Conductor(Medium& medium, Outbox& wire, uint64_t seed, SimSettings settings)
    : _medium(medium), _wire(wire), _seed(seed), _settings(settings) {}

template <typename F> void Conductor::change(Participant& p, uint32_t id, F&& f) {
  const bool was_busy = p.busy();
  const uint64_t was_until = p.until;
  f();
  if (p.busy() != was_busy) p.busy() ? _busy++ : _busy--;
  if (p.until != was_until) {
    if (was_until != NEVER) _deadlines.erase({was_until, id});
    if (p.until != NEVER) _deadlines.insert({p.until, id});
  }
}

void Conductor::drop(uint32_t id) {
  releaseAnswers(id, nullptr);
  auto it = _parts.find(id);
  if (it == _parts.end()) return;
  if (it->second.busy()) _busy--;
  if (it->second.until != NEVER) _deadlines.erase({it->second.until, id});
  _parts.erase(it);
}

void Conductor::wake(Participant& p, uint32_t id) {
  change(p, id, [&] {
    p.sent++;
    p.told = now();
  });
  TimeTick t{now(), p.sent};
  _wire.send(p.peer, _buf, encodeTime(_buf, id, t));
  _stats.wakes++;
}

// The last TIME again, with its count: for a script that says it has not seen it. Not more work.
void Conductor::retell(Participant& p, uint32_t id) {
  TimeTick t{p.told, p.sent};
  _wire.send(p.peer, _buf, encodeTime(_buf, id, t));
  _stats.nudges++;
}

void Conductor::join(uint32_t id, const Peer& from, bool script, uint64_t real_us) {
  drop(id);
  Participant& p = _parts[id];
  p.peer = from;
  p.script = script;
  p.reported = script; // a monitor joins with its first IDLE
  p.told = now();
  p.joined_real = p.changed_real = real_us;
  auto ahead = _console_ahead.find(id);
  if (ahead != _console_ahead.end()) {
    p.written = ahead->second;
    _console_ahead.erase(ahead);
  }
  if (p.busy()) _busy++;
  log(std::string(script ? "script " : "station ") + std::to_string(id) + " takes part from " +
      seconds(now()));
}

void Conductor::receive(uint64_t real_us, const Peer& from, bool from_own_host, const uint8_t* data,
                        size_t len) {
  _real = real_us;
  if (!_started) {
    _started = true;
    _start_real = real_us;
  }
  Header h;
  if (!decodeHeader(data, len, h)) {
    _medium.handleDatagram(_medium_at, from, from_own_host, data, len); // counted as ignored
    return;
  }
  auto heard = _heard.find(h.node_id);
  if (heard != _heard.end()) {
    auto st = _medium.station(h.node_id);
    if (st && st->peer == from) heard->second = real_us;
  }
  switch (h.type) {
  case MSG_HELLO: {
    uint8_t role;
    if (decodeHello(data, len, role) && role == ROLE_RADIO &&
        _refused.count({h.node_id, (uint64_t(from.ip) << 16) | from.port})) {
      _wire.send(from, _buf, encodeRefused(_buf, h.node_id, REFUSED_NOT_SIMULATED));
      return;
    }
    _medium.handleDatagram(_medium_at, from, from_own_host, data, len);
    afterHello(h.node_id, from, real_us);
    return;
  }
  case MSG_IDLE: {
    IdleReport m;
    if (decodeIdle(data, len, m)) {
      onIdle(h.node_id, from, m, real_us);
      return;
    }
    break;
  }
  case MSG_CUE: {
    Cue m;
    if (from_own_host && decodeCue(data, len, m)) {
      onCue(h.node_id, from, m, real_us);
      return;
    }
    break;
  }
  case MSG_BYE: {
    // A station that leaves is waited for no more; the medium forgets it with the rest of the moment.
    auto it = _parts.find(h.node_id);
    if (it != _parts.end() && it->second.peer == from && len == BYE_SIZE) drop(h.node_id);
    _held.push_back({h.node_id, _held_order++, from, from_own_host, std::vector<uint8_t>(data, data + len)});
    return;
  }
  case MSG_TX:
  case MSG_LINK:
    _held.push_back({h.node_id, _held_order++, from, from_own_host, std::vector<uint8_t>(data, data + len)});
    return;
  default:
    break;
  }
  _medium.handleDatagram(_medium_at, from, from_own_host, data, len); // counted as ignored
}

void Conductor::afterHello(uint32_t id, const Peer& from, uint64_t real_us) {
  auto st = _medium.station(id);
  if (!st || st->peer != from) return; // refused by a limit, or the id is still another's
  _heard[id] = real_us;
  _expected.erase(id);
  auto it = _parts.find(id);
  if (st->role == ROLE_MONITOR && it != _parts.end() && it->second.peer != from)
    drop(id); // a monitor that moved watches until it takes part again
}

// A radio the medium welcomes at an address takes part from there: after its HELLO, and when it
// takes over the id of a station that is gone.
void Conductor::welcomed(uint32_t id, const Peer& to) {
  auto st = _medium.station(id);
  if (!st || st->peer != to || st->role != ROLE_RADIO) return;
  _heard[id] = _real;
  _expected.erase(id);
  auto it = _parts.find(id);
  if (it == _parts.end() || it->second.peer != to || it->second.script) join(id, to, false, _real);
}

void Conductor::unreachable(uint64_t real_us, const Peer& gone) {
  _real = real_us;
  _medium.handleUnreachable(_medium_at, gone);
  std::vector<uint32_t> left;
  for (const auto& [id, p] : _parts) {
    auto st = _medium.station(id);
    if (p.peer == gone && (!st || st->peer != gone)) left.push_back(id);
  }
  for (uint32_t id : left) drop(id);
}

void Conductor::onIdle(uint32_t id, const Peer& from, const IdleReport& m, uint64_t real_us) {
  auto st = _medium.station(id);
  if (!st || st->peer != from) {
    _medium.handleDatagram(_medium_at, from, false, nullptr, 0); // counted as ignored
    return;
  }
  auto it = _parts.find(id);
  if (it == _parts.end()) {
    if (st->role != ROLE_MONITOR) return; // a radio takes part from its HELLO
    join(id, from, true, real_us);
    it = _parts.find(id);
  }
  Participant& p = it->second;
  _stats.reports++;
  // A deadline that is already due means "wake me at once": the next microsecond.
  const uint64_t until = m.until_us <= now() ? now() + 1 : m.until_us;
  change(p, id, [&] {
    p.reported = true;
    p.done = m.seq;
    p.until = until;
    p.consumed = m.console_bytes;
    p.changed_real = real_us;
  });
  // A script says again what it last said while it waits for its TIME (a datagram lost on the way
  // either way): it is told again.
  if (p.script && p.done != p.sent) retell(p, id);
  releaseAnswers(id, &p);
}

// Answers the cues that waited for `id` to handle its TIME (all of them when it is gone).
void Conductor::releaseAnswers(uint32_t id, const Participant* p) {
  for (size_t i = 0; i < _answers.size();) {
    const Answer a = _answers[i];
    if (a.station == id && (p == nullptr || int32_t(p->done - a.seq) >= 0)) {
      _answers.erase(_answers.begin() + long(i));
      answerCue(a.script, a.script_peer);
    } else {
      i++;
    }
  }
}

void Conductor::answerCue(uint32_t script, const Peer& from) {
  auto it = _parts.find(script);
  if (it != _parts.end() && it->second.peer == from) wake(it->second, script);
}

void Conductor::onCue(uint32_t sender, const Peer& from, const Cue& m, uint64_t real_us) {
  switch (m.kind) {
  case CUE_EXPECT:
    _expected[m.station] = real_us;
    log("station " + std::to_string(m.station) + " is expected");
    return;
  case CUE_GONE:
    _expected.erase(m.station);
    _console_ahead.erase(m.station);
    drop(m.station);
    _heard.erase(m.station);
    _medium.forgetStation(m.station, "stopped");
    return;
  case CUE_CONSOLE: {
    auto script = _parts.find(sender);
    if (script != _parts.end() && script->second.peer == from) {
      Participant& sp = script->second;
      if (sp.cued_station == m.station && sp.cued_bytes == m.console_bytes && m.console_bytes > 0) {
        // The same cue again: the script has not had its answer. Still waiting, or sent again.
        const bool waiting = std::any_of(_answers.begin(), _answers.end(), [&](const Answer& a) {
          return a.script == sender && a.station == m.station;
        });
        if (!waiting) retell(sp, sender);
        return;
      }
      sp.cued_station = m.station;
      sp.cued_bytes = m.console_bytes;
    }
    auto it = _parts.find(m.station);
    if (it == _parts.end()) {
      _console_ahead[m.station] = std::max(_console_ahead[m.station], m.console_bytes);
      return;
    }
    Participant& p = it->second;
    change(p, m.station, [&] { p.written = std::max(p.written, m.console_bytes); });
    // The station learns what time it is before the bytes come: the script writes them once it has the
    // answer, which waits until the station has handled that TIME.
    if (p.told != now()) {
      wake(p, m.station);
      _answers.push_back({m.station, p.sent, sender, from});
      return;
    }
    answerCue(sender, from);
    return;
  }
  }
}

void Conductor::send(const Peer& to, const uint8_t* data, size_t len) {
  Header h;
  if (decodeHeader(data, len, h)) {
    if (h.type == MSG_WELCOME) {
      auto st = _medium.station(h.node_id);
      if (st && st->role == ROLE_RADIO) {
        welcomed(h.node_id, to);
        SimWelcome w{now(), _settings.start_epoch_s, _seed};
        _wire.send(to, _buf, encodeSimWelcome(_buf, h.node_id, w));
        return;
      }
    } else if (h.type == MSG_RX_START || h.type == MSG_RX_END) {
      auto it = _parts.find(h.node_id);
      if (it != _parts.end() && it->second.peer == to) {
        Participant& p = it->second;
        if (p.told != now()) wake(p, h.node_id);
        change(p, h.node_id, [&] { p.sent++; });
      }
    }
  }
  _wire.send(to, data, len);
}

void Conductor::refuse(uint32_t id, const Peer& to) {
  _stats.refused++;
  _refused.insert({id, (uint64_t(to.ip) << 16) | to.port});
  warn("refused station " + std::to_string(id) + " at " + peerText(to) +
       ": it did not report idle within 10 s of joining, so it does not follow the simulated time this "
       "medium keeps (--clock sim)");
  _wire.send(to, _buf, encodeRefused(_buf, id, REFUSED_NOT_SIMULATED));
  _medium.forgetStation(id, "does not follow simulated time");
  _heard.erase(id);
  drop(id);
}

void Conductor::check(uint64_t real) {
  _next_check_real = real + CHECK_EVERY_US;
  std::vector<std::pair<uint32_t, Peer>> refuse_these;
  std::vector<uint32_t> silent;
  for (auto& [id, p] : _parts) {
    auto heard = _heard.find(id);
    if (!p.reported && !p.script && real - p.joined_real >= JOIN_WITHIN_US) {
      refuse_these.push_back({id, p.peer});
      continue;
    }
    if (heard == _heard.end() || real - heard->second >= SILENT_AFTER_US) {
      silent.push_back(id);
    } else if (!p.script && p.done != p.sent && real - p.changed_real >= NUDGE_AFTER_US &&
               real - p.nudged_real >= NUDGE_AFTER_US) {
      // A work datagram may have been lost on its way: tell it the time again, with the count. Not a
      // script: it holds time as long as its actions take, and takes every TIME as an answer.
      p.nudged_real = real;
      _stats.nudges++;
      wake(p, id);
    }
    if (!p.script && p.busy() && real - p.changed_real >= WARN_EVERY_US &&
        real - p.warned_real >= WARN_EVERY_US) {
      p.warned_real = real;
      std::string why = !p.reported        ? "it has not reported idle since it joined"
                        : p.done != p.sent ? "it has handled " + std::to_string(p.done) + " of " +
                                                 std::to_string(p.sent) + " datagrams sent to it"
                                           : "it has taken " + std::to_string(p.consumed) + " of " +
                                                 std::to_string(p.written) + " console bytes written to it";
      warn("time waits at " + seconds(now()) + " for station " + std::to_string(id) + ": " + why);
    }
  }
  for (auto& [id, peer] : refuse_these) refuse(id, peer);
  for (uint32_t id : silent) {
    _stats.forgotten++;
    drop(id);
    _heard.erase(id);
    _medium.forgetStation(id, "silent for 10 s");
  }
  // Monitors that only watch are forgotten by the wall clock too.
  for (auto it = _heard.begin(); it != _heard.end();) {
    if (real - it->second >= SILENT_AFTER_US) {
      _medium.forgetStation(it->first, "silent for 10 s");
      it = _heard.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = _expected.begin(); it != _expected.end();) {
    if (real - it->second >= EXPECT_WITHIN_US) {
      warn("station " + std::to_string(it->first) + " was expected but did not join within 30 s");
      it = _expected.erase(it);
    } else {
      ++it;
    }
  }
}

void Conductor::handleHeld() {
  std::vector<Held> held;
  held.swap(_held);
  std::stable_sort(held.begin(), held.end(),
                   [](const Held& a, const Held& b) { return a.sender < b.sender; });
  _medium_at = now();
  for (const Held& m : held) {
    _medium.handleDatagram(now(), m.from, m.own_host, m.data.data(), m.data.size());
    if (m.data[5] == MSG_BYE && !_medium.station(m.sender)) _heard.erase(m.sender);
  }
}

void Conductor::wakeScripts() {
  std::vector<uint32_t> due;
  for (auto it = _deadlines.begin(); it != _deadlines.end() && it->first <= now(); ++it)
    if (_parts[it->second].script) due.push_back(it->second);
  for (uint32_t id : due) wake(_parts[id], id);
}

void Conductor::wakeRest() {
  _medium.advance(now());
  _medium_at = now();
  std::vector<uint32_t> due;
  for (auto it = _deadlines.begin(); it != _deadlines.end() && it->first <= now(); ++it)
    if (_parts[it->second].told != now()) due.push_back(it->second);
  std::sort(due.begin(), due.end());
  for (uint32_t id : due) wake(_parts[id], id);
}

uint64_t Conductor::nextMoment() const {
  uint64_t t = _medium.nextDueUs();
  if (!_deadlines.empty()) t = std::min(t, _deadlines.begin()->first);
  return t == NEVER ? NEVER : std::max(t, now());
}

uint64_t Conductor::run(uint64_t real) {
  _real = real;
  if (!_started) {
    _started = true;
    _start_real = real;
  }
  if (real >= _next_check_real) check(real);
  const uint64_t next_check = _next_check_real;
  for (;;) {
    if (busy() > 0) return next_check;
    if (!_held.empty()) {
      handleHeld();
      continue;
    }
    if (_rest_pending) {
      _rest_pending = false;
      wakeRest();
      continue;
    }
    const uint64_t next = nextMoment();
    if (next == NEVER) return next_check;
    if (_settings.speed > 0) {
      if (!_paced) {
        _paced = true;
        _pace_real = real;
        _pace_sim = now();
      }
      const uint64_t due_real = _pace_real + uint64_t(double(next - _pace_sim) / _settings.speed);
      if (real < due_real) return std::min(due_real, next_check);
      // Behind (the stations were slower than the limit): go on from here, without rushing to catch up.
      _pace_real = real;
      _pace_sim = next;
    }
    _now.store(next, std::memory_order_relaxed);
    _stats.instants++;
    _rest_pending = true;
    wakeScripts();
  }
}

ClockReport Conductor::report(uint64_t real_us) const {
  ClockReport r;
  r.time_us = now();
  r.real_us = _started && real_us > _start_real ? real_us - _start_real : 0;
  r.speed_limit_x1000 = uint32_t(std::min(_settings.speed * 1000.0, 4e9));
  r.stations = uint32_t(_parts.size() + _expected.size());
  r.waiting = uint32_t(std::min<size_t>(busy(), r.stations));
  return r;
}

} // namespace ether
