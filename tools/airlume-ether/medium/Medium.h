#pragma once
// The simulated radio medium without any socket: it takes datagrams with their source address and the
// current time, and sends its answers through an Outbox. It keeps the registered stations, the links
// between them and the frames on the air, and decides for every receiver whether a frame arrives
// intact, corrupted by a collision, or not at all; optional reception models (ReceptionModels.h) add
// capture timing, interference between spreading factors and duty-cycle reporting.
//
// Time is whatever the caller passes in (microseconds, never going backwards), so tests move it by
// hand. Random loss draws depend only on the seed, the frame id and the receiver, so a run with the
// same seed and the same traffic gives the same outcomes.

#include "EtherWire.h"
#include "medium/AirObserver.h"
#include "medium/DutyCycle.h"
#include "medium/LinkTable.h"
#include "medium/ReceptionModels.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace ether {

// An IPv4 UDP address in host byte order.
struct Peer {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Peer& o) const { return ip == o.ip && port == o.port; }
  bool operator!=(const Peer& o) const { return !(*this == o); }
};

std::string peerText(const Peer& p);

class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void send(const Peer& to, const uint8_t* data, size_t len) = 0;
};

struct MediumStats {
  uint64_t datagrams_ignored = 0; // malformed, foreign or not meant for the server
  uint64_t frames = 0;            // TX accepted
  uint64_t intact = 0;            // receptions ended intact
  uint64_t corrupted = 0;         // receptions ended corrupted
  uint64_t missed = 0;            // receptions missed because the receiver was transmitting
  uint64_t below_floor = 0;       // linked receivers whose SNR is under the demodulation floor
  uint64_t lost = 0;              // linked receivers the loss draw took the frame from
  uint64_t refused_airtime = 0;   // TX whose airtime field is not the frame's own
  uint64_t refused_busy = 0;      // TX from a radio whose earlier frames were still on the air
  uint64_t refused_hello = 0;     // HELLO beyond a registration limit, left without WELCOME
  uint64_t held_hello = 0;        // HELLO for an id another address holds, left without WELCOME
  // With the reception models on:
  uint64_t locked_out = 0;      // receptions lost: the receiver held another frame, or a later one took it
  uint64_t sf_interference = 0; // receptions corrupted by another spreading factor's energy
  uint64_t duty_breaches = 0;   // frames that took their station over its band's duty-cycle limit
  uint64_t outside_bands = 0;   // frames outside every duty-cycle band
};

// What the medium takes from stations. The defaults are the server's own.
struct MediumLimits {
  size_t ids_per_address = 16; // station ids one source address (IP and port) may hold
  size_t ids_per_host = 1024;  // station ids one host (IP, whatever the port) may hold
  size_t stations = 4096;      // registered stations, radios and monitors, in all
  size_t monitors = 16;        // registered monitors (each gets a copy of everything on the air)
  // Refuse a TX whose airtime field is not the frame's own. Off only where a test places frames in
  // time by the airtime they claim.
  bool check_airtime = true;
  // Forget a station silent for FORGET_AFTER_US of the medium's time. Off when that time is
  // simulated: it may leap an hour at once, so whoever keeps the clock forgets by the wall clock.
  bool forget_silent = true;
  // A radio sends one frame at a time: a TX is refused when the station's accepted frames, each
  // following the one before, would still be on the air more than `tx_skew_us` after it arrives.
  // The allowance covers an honest station whose frames reach the server unevenly late; off only for
  // load generators that send as pure Poisson processes.
  bool one_frame_at_a_time = true;
  uint64_t tx_skew_us = 50'000;
};

// A TX's airtime as the medium computes it: the data sheet's time on air of its payload length and
// settings, with low data rate optimisation when a symbol lasts 16 ms or more.
uint64_t expectedAirtimeUs(const Frame& f);
// Whether a claimed airtime is within 1 us per 1,000 of the expected one.
bool airtimeAgrees(uint32_t claimed_us, uint64_t expected_us);

constexpr uint64_t FORGET_AFTER_US = 10'000'000; // a station silent this long is forgotten
// A HELLO for an id that another address holds is kept this long as a claim on the id, and the
// holder is asked (at most this often) whether its address still takes datagrams.
constexpr uint64_t CLAIM_KEEP_US = 3'000'000;
constexpr uint64_t PROBE_EVERY_US = 100'000;
constexpr uint64_t NEVER = UINT64_MAX;
constexpr int16_t CAPTURE_THRESHOLD_X10 = 60; // a frame survives an interferer at least 6 dB weaker

// Lowest SNR (dB x 10) at which a frame of this spreading factor (5..12) is demodulated.
inline int16_t snrFloorX10(uint8_t sf) {
  return int16_t(-25 * (int(sf) - 4));
}

class Medium {
 public:
  Medium(Outbox& out, LinkTable links, uint64_t seed, MediumLimits limits = {});

  // One datagram from `from`; `from_own_host` says whether it came from this machine (only such
  // senders may change links). Due frame ends are processed first.
  void handleDatagram(uint64_t now_us, const Peer& from, bool from_own_host, const uint8_t* data, size_t len);
  // Datagrams to `gone` came back refused (ICMP port unreachable from that host): nothing listens there
  // any more. A station there that another address has claimed since moves to it at once, as if it had
  // said BYE; every other station there is forgotten only by its silence, as ever.
  void handleUnreachable(uint64_t now_us, const Peer& gone);
  // Ends the frames whose airtime is over and forgets silent stations, up to `now_us`.
  void advance(uint64_t now_us);
  // When advance() next has something to do; NEVER when nothing is pending.
  uint64_t nextDueUs() const;

  struct StationInfo {
    uint8_t role;
    Peer peer;
    uint64_t last_heard_us;
  };
  std::optional<StationInfo> station(uint32_t id) const;
  // Forgets a station at once, as its BYE would; false when it is not registered.
  bool forgetStation(uint32_t id, const std::string& why);
  size_t stationCount() const { return _radios.size() + _monitors.size(); }
  bool isMonitor(uint32_t id) const { return _monitors.count(id) != 0; }
  // The registered monitors (id, address), in id order.
  std::vector<std::pair<uint32_t, Peer>> monitors() const;
  size_t framesInFlight() const { return _frames.size(); }
  const LinkTable& links() const { return _links; }
  const MediumStats& stats() const { return _stats; }

  // Registration, forgetting and link changes are reported here when set.
  void setLog(std::function<void(const std::string&)> log) { _log = std::move(log); }
  // Every frame sent and every receiver's outcome are told here when set (null: nobody listens).
  void setObserver(AirObserver* observer) { _observer = observer; }
  // The reception models to run (ReceptionModels.h); set before the first frame.
  void setModels(const ReceptionModels& models) { _models = models; }
  const ReceptionModels& models() const { return _models; }
  // Each station's use of each band, with duty-cycle reporting on.
  const DutyCycleMeter& dutyCycle() const { return _duty; }

 private:
  // A frame whose energy reaches a station (whether or not it can be demodulated there).
  struct Arrival {
    uint32_t frame_id;
    uint64_t start_us;
    uint64_t end_us;
    uint32_t frequency_hz;
    uint32_t bandwidth_hz;
    uint8_t spreading_factor;
    int16_t rssi_x10;
    int32_t reception;    // index into the frame's receptions, -1 when not demodulated
    bool holds = false;   // capture timing: the receiver is locked on this frame
    uint64_t lock_us = 0; // capture timing: from then on no later frame takes the receiver from it
  };
  struct Station {
    uint8_t role = ROLE_RADIO;
    Peer peer;
    uint64_t last_heard_us = 0;
    bool has_tx = false;
    uint64_t tx_end_us = 0;
    uint64_t next_probe_us = 0;    // when a claim on its id may next ask whether it is still there
    uint64_t air_until_us = 0;     // when its accepted frames end, each sent once the one before ended
    std::vector<Arrival> arrivals; // radios only; entries that ended are pruned on the next arrival
  };
  struct Reception {
    uint32_t receiver;
    int16_t rssi_x10;
    int16_t snr_x10;
    uint8_t outcome;
    Verdict why{};
    bool released = false; // its RX_END (lost) went out when a later frame took the receiver
  };
  // Interference energy (mW x us) a reception gathered, per interferer spreading factor 5..12.
  using SfEnergy = std::array<double, 8>;
  struct InFlight {
    uint32_t sender;
    uint64_t end_us;
    Frame frame;
    std::vector<Reception> receptions;
    std::vector<SfEnergy> energy; // by reception, with the interference model on
  };
  using Due = std::pair<uint64_t, uint32_t>; // end time, frame id
  // A HELLO from another address for an id held by a station that may still be there.
  struct Claim {
    Peer from;
    uint8_t role;
    uint64_t at_us;
  };

  Outbox& _out;
  LinkTable _links;
  uint64_t _seed;
  MediumLimits _limits;
  ReceptionModels _models;
  DutyCycleMeter _duty;
  std::unordered_map<uint64_t, size_t> _ids_at; // station ids held per source address
  std::unordered_map<uint32_t, size_t> _ids_on; // station ids held per host
  std::map<uint32_t, Claim> _claims;            // by id, at most one per registered station
  size_t _peak_in_flight = 0;                   // since the air was last quiet
  std::map<uint32_t, Station> _radios;          // ordered, so that every run visits receivers alike
  std::map<uint32_t, Station> _monitors;
  std::unordered_map<uint32_t, InFlight> _frames;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> _ends;
  uint32_t _next_frame_id = 1;
  uint64_t _next_sweep_us = NEVER;
  MediumStats _stats;
  std::function<void(const std::string&)> _log;
  AirObserver* _observer = nullptr;
  uint8_t _buf[MAX_MESSAGE_SIZE];

  void onHello(uint64_t now, const Peer& from, uint32_t id, uint8_t role);
  // Registers (or refreshes) `id` at `from` and welcomes it, within the limits.
  void enrol(uint64_t now, const Peer& from, uint32_t id, uint8_t role);
  bool mayRegister(const Peer& from, uint8_t role, const std::optional<StationInfo>& known) const;
  void claim(uint64_t now, const Peer& from, uint32_t id, uint8_t role, Station& holder);
  void pruneClaims(uint64_t now);
  std::map<uint32_t, Station>::iterator find(uint32_t id, std::map<uint32_t, Station>*& in);
  // A refused TX reaches nobody; monitors see it sent and refused.
  void refuseTx(uint64_t now, uint32_t sender_id, const Frame& f, uint64_t& count);
  // Removes a station and its share of its address's count.
  void forget(std::map<uint32_t, Station>& m, std::map<uint32_t, Station>::iterator it);
  void countAt(const Peer& p, int delta);
  // Once nothing is on the air, lets go of the memory a burst of frames left in the containers.
  void releaseIfQuiet();
  void onBye(uint32_t id);
  void onTx(uint64_t now, uint32_t sender_id, Station& sender, const Frame& f);
  void onLink(const LinkChange& m);
  void reachReceiver(uint64_t now, InFlight& g, uint32_t frame_id, uint32_t rid, Station& r,
                     const LinkParams& l);
  void endFrame(uint32_t frame_id);
  void sweep(uint64_t now);
  Station* registeredAt(uint32_t id, const Peer& from);
  void markMissed(Station& s, uint64_t now);
  Reception* receptionOf(uint32_t frame_id, int32_t reception);
  void corrupt(uint32_t frame_id, int32_t reception, const Verdict& why);
  // Capture timing: `mine` takes the receiver, or finds it held and is lost to it.
  void lockOrLose(uint64_t now, Station& r, uint32_t rid, Arrival& mine);
  void interfere(const Arrival& wanted, const Arrival& other, uint64_t overlap_us);
  void reportDuty(uint64_t now, uint32_t sender_id, uint32_t frame_id, const Frame& f);
  bool lossDraw(uint32_t frame_id, uint32_t receiver, double loss) const;
  void log(const std::string& line) {
    if (_log) _log(line);
  }
};

} // namespace ether
