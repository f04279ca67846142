#pragma once
// Simulated time for the medium: a conservative discrete-event conductor. Every station taking part
// follows the medium's clock; time moves only when every one of them has finished reacting to all it
// was sent, and then jumps straight to the next moment anything is due: the earliest deadline a
// station has asked for, or a frame's end. Nothing is ever late, and a run repeats exactly whatever the
// machine's load.
//
// The rule that moves time. A station taking part is busy
//   - from its HELLO until its first IDLE,
//   - while it has not handled every work datagram (TIME, RX_START, RX_END) sent to it: each IDLE says
//     how many it has handled,
//   - while it has not taken every console byte a script says it wrote to it (CUE console),
// and a station a script has announced (CUE expect) counts as busy until it has joined. A console cue
// is answered with TIME to the script once the station knows the present time: the script writes the
// bytes after that, so the station takes them at the right moment. While any
// station is busy, time stands still, and what stations send that changes the air (TX, BYE, LINK) is
// held back (a station that says BYE is waited for no more at once). Once none is busy, the held datagrams
// are handled in the order of their sender's id (a sender's own in the order they came), all at the present
// moment; whatever that sends (the frames' starts) makes their receivers busy again. Once nothing is held
// back either, time jumps to the earliest of the stations' deadlines and the medium's next frame end. At that
// moment the scripts (monitors taking part) whose deadline it is are woken first, alone, so that what they do
// (console lines, starting and stopping stations) meets a world at rest; then the frames ending then end, and
// every other station whose deadline it is gets TIME.
//
// Registrations are answered at once (a station waits only 2 s for its welcome) but never move the
// medium's clock. Stations are forgotten by the wall clock: 10 s without a datagram. A radio that has
// not reported idle within 10 s of joining does not follow the clock: it is refused.
//
// No socket and no real clock of its own: the server hands in datagrams with the real time they came,
// and calls run() to let time move.

#include "medium/Medium.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace ether {

// 2026-01-01T00:00:00Z: the nodes' wall clock at simulated time 0 unless told otherwise.
constexpr uint64_t DEFAULT_START_EPOCH_S = 1767225600;

struct SimSettings {
  double speed = 0; // at most this many simulated seconds per real second; 0: no limit
  uint64_t start_epoch_s = DEFAULT_START_EPOCH_S; // wall-clock time at simulated time 0
};

struct ConductorStats {
  uint64_t instants = 0;  // moments time stopped at
  uint64_t wakes = 0;     // TIME sent
  uint64_t reports = 0;   // IDLE taken
  uint64_t nudges = 0;    // TIME sent again: a station seemed to miss a datagram, a script asked again
  uint64_t refused = 0;   // radios refused for not following the clock
  uint64_t forgotten = 0; // stations forgotten after 10 s of silence
};

class Conductor {
 public:
  static constexpr uint64_t JOIN_WITHIN_US = 10'000'000;   // a radio's first IDLE after its HELLO
  static constexpr uint64_t EXPECT_WITHIN_US = 30'000'000; // an expected station's HELLO after the cue
  static constexpr uint64_t SILENT_AFTER_US = FORGET_AFTER_US;
  static constexpr uint64_t NUDGE_AFTER_US = 2'000'000; // a station behind on its work, silent this long
  static constexpr uint64_t WARN_EVERY_US = 10'000'000;
  static constexpr uint64_t CHECK_EVERY_US = 250'000;

  // `wire` carries everything sent, the conductor's own messages and the medium's; `seed` is the
  // medium's, handed to the stations.
  Conductor(Medium& medium, Outbox& wire, uint64_t seed, SimSettings settings);

  // One datagram that reached the server at real time `real_us`.
  void receive(uint64_t real_us, const Peer& from, bool from_own_host, const uint8_t* data, size_t len);
  // Everything the medium sends passes through here.
  void send(const Peer& to, const uint8_t* data, size_t len);
  // Nothing listens at `gone` any more (an ICMP port unreachable): the medium decides what that
  // means, at the time it was last moved to.
  void unreachable(uint64_t real_us, const Peer& gone);
  // Moves time as far as it may now. Returns the real time by which to call again even if nothing
  // arrives (the speed limit, the checks of silent and refused stations).
  uint64_t run(uint64_t real_us);

  // Simulated time in microseconds; safe from any thread.
  uint64_t now() const { return _now.load(std::memory_order_relaxed); }
  // What monitors are told once a second.
  ClockReport report(uint64_t real_us) const;
  const ConductorStats& stats() const { return _stats; }
  size_t stationsTakingPart() const { return _parts.size(); }
  size_t busy() const { return _busy + _expected.size(); }

  // Verbose lines (joins, cues); and lines always worth showing (refusals, stalls, expected stations
  // that never came).
  void setLog(std::function<void(const std::string&)> log) { _log = std::move(log); }
  void setWarn(std::function<void(const std::string&)> warn) { _warn = std::move(warn); }

 private:
  struct Participant {
    Peer peer;
    bool script = false;    // a monitor taking part: woken first at its moments
    bool reported = false;  // has sent an IDLE since it joined
    uint32_t sent = 0;      // work datagrams sent to it
    uint32_t done = 0;      // of them, handled as of its last IDLE
    uint64_t until = NEVER; // its deadline
    uint64_t told = 0;      // the simulated time it was last told
    uint64_t written = 0;   // console bytes scripts wrote to it
    uint64_t consumed = 0;  // console bytes it has taken
    uint64_t joined_real = 0;
    uint64_t changed_real = 0; // when it last reported or was sent work
    uint64_t nudged_real = 0;
    uint64_t warned_real = 0;
    // A script's last console cue, told apart from a repeat of it by its total: the station and bytes.
    uint32_t cued_station = 0;
    uint64_t cued_bytes = 0;
    bool busy() const { return !reported || done != sent || consumed < written; }
  };
  // A cue's answer to the script, waiting until the station has handled its TIME.
  struct Answer {
    uint32_t station;
    uint32_t seq;
    uint32_t script;
    Peer script_peer;
  };
  struct Held {
    uint32_t sender;
    uint64_t order;
    Peer from;
    bool own_host;
    std::vector<uint8_t> data;
  };

  Medium& _medium;
  Outbox& _wire;
  uint64_t _seed;
  SimSettings _settings;
  std::atomic<uint64_t> _now{0};
  uint64_t _medium_at = 0; // the time the medium was last moved to
  bool _rest_pending = false;
  std::map<uint32_t, Participant> _parts;
  std::set<std::pair<uint64_t, uint32_t>> _deadlines; // (until, id) of every participant with one
  size_t _busy = 0;
  std::map<uint32_t, uint64_t> _expected;           // id -> real time of the cue
  std::map<uint32_t, uint64_t> _console_ahead;      // console bytes written before the station joined
  std::unordered_map<uint32_t, uint64_t> _heard;    // every registered station: real time last heard
  std::set<std::pair<uint32_t, uint64_t>> _refused; // (id, address) of refused radios
  std::vector<Held> _held;
  std::vector<Answer> _answers;
  uint64_t _held_order = 0;
  uint64_t _start_real = 0;
  uint64_t _real = 0; // the wall clock as last handed in
  bool _started = false;
  uint64_t _next_check_real = 0;
  bool _paced = false;
  uint64_t _pace_real = 0, _pace_sim = 0;
  ConductorStats _stats;
  std::function<void(const std::string&)> _log, _warn;
  uint8_t _buf[MAX_MESSAGE_SIZE];

  // Applies a change to a participant, keeping the busy count and the deadlines in step.
  template <typename F> void change(Participant& p, uint32_t id, F&& f);
  void drop(uint32_t id);
  void wake(Participant& p, uint32_t id);
  void retell(Participant& p, uint32_t id);
  void join(uint32_t id, const Peer& from, bool script, uint64_t real_us);
  void afterHello(uint32_t id, const Peer& from, uint64_t real_us);
  void welcomed(uint32_t id, const Peer& to);
  void onIdle(uint32_t id, const Peer& from, const IdleReport& m, uint64_t real_us);
  void onCue(uint32_t sender, const Peer& from, const Cue& m, uint64_t real_us);
  void answerCue(uint32_t script, const Peer& from);
  void releaseAnswers(uint32_t id, const Participant* p);
  void refuse(uint32_t id, const Peer& to);
  void check(uint64_t real_us);
  void handleHeld();
  void wakeScripts();
  void wakeRest();
  uint64_t nextMoment() const;
  void log(const std::string& line) {
    if (_log) _log(line);
  }
  void warn(const std::string& line) {
    if (_warn) _warn(line);
  }
};

} // namespace ether
