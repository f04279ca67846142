#pragma once
// Datagrams of the simulated ether, protocol version 1: one UDP datagram is one message, integers are
// little-endian, every message starts with a 10-byte header (magic "AETH", version, type, node id).
//
// The one codec of the protocol: the emulated chip, the medium server, the room client, the tests and
// the benchmarks link it. Encoders write into a caller's buffer of at least MAX_MESSAGE_SIZE bytes and
// return the message length. Decoders take a whole datagram, check its exact length and ranges, and
// return false for anything malformed; they never read past the given length.

#include <cstddef>
#include <cstdint>

namespace ether {

constexpr uint8_t PROTOCOL_VERSION = 1;
constexpr uint8_t MAGIC[4] = {'A', 'E', 'T', 'H'};

// Where the medium server listens unless told otherwise, and where the tools look for it.
constexpr char DEFAULT_HOST[] = "127.0.0.1";
constexpr uint16_t DEFAULT_PORT = 47100;
constexpr char DEFAULT_ADDRESS[] = "127.0.0.1:47100"; // DEFAULT_HOST:DEFAULT_PORT

enum MsgType : uint8_t {
  MSG_HELLO = 1,
  MSG_WELCOME = 2,
  MSG_BYE = 3,
  MSG_TX = 4,
  MSG_RX_START = 5,
  MSG_RX_END = 6,
  MSG_TAP_TX = 7,
  MSG_TAP_RX = 8,
  MSG_LINK = 9,
  MSG_LATE = 10,
  // Simulated time: only a medium started with --clock sim sends or takes these.
  MSG_SIM_WELCOME = 11,
  MSG_TIME = 12,
  MSG_IDLE = 13,
  MSG_CUE = 14,
  MSG_REFUSED = 15,
  MSG_CLOCK = 16,
  // Reception models: only a medium run with one of them sends these.
  MSG_TAP_CAUSE = 17,
  MSG_DUTY = 18,
};

enum StationRole : uint8_t { ROLE_RADIO = 0, ROLE_MONITOR = 1 };

// Outcome of a frame at one receiver. RX_END carries intact, corrupted and lost.
// A TX the server refuses (its airtime field is not the frame's own) reaches nobody; monitors get one
// TAP_RX with the sender as receiver and OUTCOME_REFUSED.
// Lost (capture timing only): the receiver was held by another frame, or taken from this one by a
// later frame; its RX_END tells the receiver to let go of the frame, and carries no payload.
enum Outcome : uint8_t {
  OUTCOME_INTACT = 0,
  OUTCOME_CORRUPTED = 1,
  OUTCOME_MISSED_TRANSMITTING = 2,
  OUTCOME_REFUSED = 3,
  OUTCOME_LOST = 4,
};

// Why a reception failed, as TAP_CAUSE tells monitors when the medium runs a reception model.
enum Cause : uint8_t {
  CAUSE_COLLISION = 1,         // a frame of the same channel, not the capture margin weaker, overlapped it
  CAUSE_LOCKED_ON_EARLIER = 2, // capture timing: the receiver held an earlier frame
  CAUSE_TAKEN_BY_LATER = 3,    // capture timing: a later, stronger frame took the receiver in its preamble
  CAUSE_SF_CROCE = 4,          // another spreading factor's energy beyond Croce's isolation threshold
  CAUSE_SF_GOURSAUD = 5,       // the same by Goursaud's thresholds
};

// Frame flags.
constexpr uint8_t FRAME_CRC_ON = 0x01;
constexpr uint8_t FRAME_IMPLICIT_HEADER = 0x02;
constexpr uint8_t FRAME_INVERTED_IQ = 0x04;

// LINK flags.
constexpr uint8_t LINK_BOTH_DIRECTIONS = 0x01;
constexpr uint8_t LINK_REMOVE = 0x02;

constexpr size_t HEADER_SIZE = 10;
constexpr size_t MAX_PAYLOAD = 255;
constexpr size_t RADIO_PARAMS_SIZE = 15;                       // frequency .. flags
constexpr size_t FRAME_FIXED_SIZE = RADIO_PARAMS_SIZE + 4 + 1; // + airtime + payload length
constexpr size_t HELLO_SIZE = HEADER_SIZE + 1;
constexpr size_t WELCOME_SIZE = HEADER_SIZE + 8;
constexpr size_t BYE_SIZE = HEADER_SIZE;
constexpr size_t RX_START_SIZE = HEADER_SIZE + 4 + 4 + RADIO_PARAMS_SIZE + 4 + 2 + 2 + 1;
constexpr size_t RX_END_FIXED_SIZE = HEADER_SIZE + 4 + 1 + 2 + 2 + 1;
constexpr size_t TAP_TX_FIXED_SIZE = HEADER_SIZE + 8 + 4 + FRAME_FIXED_SIZE;
constexpr size_t TAP_RX_SIZE = HEADER_SIZE + 8 + 4 + 4 + 1 + 2 + 2;
constexpr size_t LINK_SIZE = HEADER_SIZE + 4 + 4 + 1 + 2 + 2 + 2;
constexpr size_t LATE_SIZE = HEADER_SIZE + 8 + 8 + 8 + 4 + 4 + 8;
constexpr size_t SIM_WELCOME_SIZE = HEADER_SIZE + 8 + 8 + 8;
constexpr size_t TIME_SIZE = HEADER_SIZE + 8 + 4;
constexpr size_t IDLE_SIZE = HEADER_SIZE + 4 + 8 + 8;
constexpr size_t CUE_SIZE = HEADER_SIZE + 4 + 1 + 8;
constexpr size_t REFUSED_SIZE = HEADER_SIZE + 1;
constexpr size_t CLOCK_SIZE = HEADER_SIZE + 8 + 8 + 4 + 4 + 4;
constexpr size_t TAP_CAUSE_SIZE = HEADER_SIZE + 8 + 4 + 4 + 1 + 4 + 1 + 2;
constexpr size_t DUTY_SIZE = HEADER_SIZE + 8 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 8 + 1 + 4;
// The longest message is TAP_TX with a full payload.
constexpr size_t MAX_MESSAGE_SIZE = TAP_TX_FIXED_SIZE + MAX_PAYLOAD;

struct Header {
  uint8_t type = 0;
  uint32_t node_id = 0;
};

// Modulation and packet settings of a frame, as carried in TX, RX_START and TAP_TX.
struct RadioParams {
  uint32_t frequency_hz = 0;
  uint32_t bandwidth_hz = 0;
  uint8_t spreading_factor = 0; // 5..12
  uint8_t coding_rate = 0;      // denominator 5..8
  uint8_t sync_word = 0;
  int8_t power_dbm = 0;
  uint16_t preamble_symbols = 0;
  uint8_t flags = 0; // FRAME_*
};

struct Frame {
  RadioParams params;
  uint32_t airtime_us = 0;
  uint8_t payload_len = 0;
  uint8_t payload[MAX_PAYLOAD] = {};
};

struct RxStart {
  uint32_t frame_id = 0;
  uint32_t sender_id = 0;
  RadioParams params;
  uint32_t airtime_us = 0;
  int16_t rssi_x10 = 0; // dBm x 10
  int16_t snr_x10 = 0;  // dB x 10
  uint8_t payload_len = 0;
};

struct RxEnd {
  uint32_t frame_id = 0;
  uint8_t outcome = 0; // OUTCOME_INTACT or OUTCOME_CORRUPTED
  int16_t rssi_x10 = 0;
  int16_t snr_x10 = 0;
  uint8_t payload_len = 0;
  uint8_t payload[MAX_PAYLOAD] = {};
};

struct TapTx {
  uint64_t time_us = 0;
  uint32_t frame_id = 0;
  Frame frame;
};

struct TapRx {
  uint64_t time_us = 0;
  uint32_t frame_id = 0;
  uint32_t receiver_id = 0;
  uint8_t outcome = 0;
  int16_t rssi_x10 = 0;
  int16_t snr_x10 = 0;
};

struct LinkChange {
  uint32_t a = 0;
  uint32_t b = 0;
  uint8_t flags = 0; // LINK_*
  int16_t rssi_x10 = 0;
  int16_t snr_x10 = 0;
  uint16_t loss_permille = 0; // 0..1000
};

// What the server could not deliver in time, told to monitors once a second: counters since it started.
struct LateReport {
  uint64_t time_us = 0;
  uint64_t receptions = 0; // RX_END sent
  uint64_t late = 0;       // of these, sent more than threshold_us after their frame's end
  uint32_t threshold_us = 0;
  uint32_t largest_us = 0; // the largest lateness of any reception
  uint64_t dropped = 0;    // datagrams to the server its socket had no room for
};

// Simulated time. A medium that keeps the clock answers a radio station's HELLO with SIM_WELCOME
// instead of WELCOME; from then on the station's clock is the medium's. Every TIME, RX_START and
// RX_END the medium sends to a station taking part is work the station must finish before time moves:
// the medium counts them, and the station's IDLE says how many it has handled and until when it has
// nothing to do.
constexpr uint64_t NO_DEADLINE = UINT64_MAX;

struct SimWelcome {
  uint64_t time_us = 0;       // simulated time now
  uint64_t start_epoch_s = 0; // wall-clock seconds since 1970 at simulated time 0
  uint64_t seed = 0;          // the medium's seed
};

// Simulated time is now `time_us`; `seq` counts the work datagrams sent to the station, this one
// included.
struct TimeTick {
  uint64_t time_us = 0;
  uint32_t seq = 0;
};

// A station has handled `seq` work datagrams and has nothing to do before `until_us` (NO_DEADLINE:
// nothing at all) unless something reaches it; it has taken `console_bytes` bytes of console input.
struct IdleReport {
  uint32_t seq = 0;
  uint64_t until_us = NO_DEADLINE;
  uint64_t console_bytes = 0;
};

// What a script on the medium's own machine tells the conductor about one station.
enum CueKind : uint8_t {
  CUE_EXPECT = 1,  // the station is being started: time waits until it has joined and gone idle
  CUE_GONE = 2,    // the station has stopped (killed): forget it at once
  CUE_CONSOLE = 3, // `console_bytes` bytes have been written to its console so far: time waits for them
};
struct Cue {
  uint32_t station = 0;
  uint8_t kind = 0; // CUE_*
  uint64_t console_bytes = 0;
};

enum RefusedReason : uint8_t {
  REFUSED_NOT_SIMULATED = 1, // the station did not follow the medium's clock (no IDLE after joining)
};

// The conductor's clock, told to monitors once a second of real time.
struct ClockReport {
  uint64_t time_us = 0;           // simulated time
  uint64_t real_us = 0;           // real time since the medium started
  uint32_t speed_limit_x1000 = 0; // --speed times 1000; 0: as fast as the stations allow
  uint32_t stations = 0;          // stations taking part
  uint32_t waiting = 0;           // of them, those time waits for now
};

// Why one receiver's reception of a frame failed: sent to monitors right after its TAP_RX.
struct TapCause {
  uint64_t time_us = 0;
  uint32_t frame_id = 0;
  uint32_t receiver_id = 0;
  uint8_t cause = 0;        // CAUSE_*
  uint32_t other_frame = 0; // the frame that decided it (0: several, summed)
  uint8_t other_sf = 0;     // that frame's spreading factor, or the interferers'
  int16_t margin_x10 =
      0; // dB x 10 by which the other frame (or the summed interference) stood above this one
};

// A station's use of its sub-band after one of its frames (duty-cycle reporting).
constexpr uint8_t DUTY_BREACH = 0x01;
struct DutyReport {
  uint64_t time_us = 0; // the frame's end
  uint32_t station_id = 0;
  uint32_t frame_id = 0;
  uint32_t frequency_hz = 0;
  uint32_t bandwidth_hz = 0;
  uint32_t band_low_hz = 0; // 0 and 0: outside every band
  uint32_t band_high_hz = 0;
  uint32_t limit_ppm = 0;       // of the hour; 0 outside every band
  uint64_t hour_airtime_us = 0; // the station's airtime in the band over the hour up to the frame's end
  uint8_t flags = 0;            // DUTY_*
  uint32_t breaches = 0;        // the station's frames in this band that went over its limit so far
};

// Reads the header; false for a short datagram, another magic or version, or an unknown type.
bool decodeHeader(const uint8_t* data, size_t len, Header& h);

// Each decoder takes a whole datagram and refuses it unless its header is valid and of the decoder's
// type, its length is exact and its fields are in range.
size_t encodeHello(uint8_t* out, uint32_t node_id, uint8_t role);
bool decodeHello(const uint8_t* data, size_t len, uint8_t& role);
size_t encodeWelcome(uint8_t* out, uint32_t node_id, uint64_t server_time_us);
bool decodeWelcome(const uint8_t* data, size_t len, uint64_t& server_time_us);
size_t encodeBye(uint8_t* out, uint32_t node_id);
size_t encodeTx(uint8_t* out, uint32_t node_id, const Frame& f);
bool decodeTx(const uint8_t* data, size_t len, Frame& f);
size_t encodeRxStart(uint8_t* out, uint32_t node_id, const RxStart& m);
bool decodeRxStart(const uint8_t* data, size_t len, RxStart& m);
size_t encodeRxEnd(uint8_t* out, uint32_t node_id, const RxEnd& m);
bool decodeRxEnd(const uint8_t* data, size_t len, RxEnd& m);
// The header of TAP_TX carries the sender's node id.
size_t encodeTapTx(uint8_t* out, uint32_t sender_id, const TapTx& m);
bool decodeTapTx(const uint8_t* data, size_t len, TapTx& m);
size_t encodeTapRx(uint8_t* out, uint32_t monitor_id, const TapRx& m);
bool decodeTapRx(const uint8_t* data, size_t len, TapRx& m);
size_t encodeLink(uint8_t* out, uint32_t node_id, const LinkChange& m);
bool decodeLink(const uint8_t* data, size_t len, LinkChange& m);
size_t encodeLate(uint8_t* out, uint32_t monitor_id, const LateReport& m);
bool decodeLate(const uint8_t* data, size_t len, LateReport& m);
size_t encodeSimWelcome(uint8_t* out, uint32_t node_id, const SimWelcome& m);
bool decodeSimWelcome(const uint8_t* data, size_t len, SimWelcome& m);
size_t encodeTime(uint8_t* out, uint32_t node_id, const TimeTick& m);
bool decodeTime(const uint8_t* data, size_t len, TimeTick& m);
size_t encodeIdle(uint8_t* out, uint32_t node_id, const IdleReport& m);
bool decodeIdle(const uint8_t* data, size_t len, IdleReport& m);
// The header carries the sender's id, the body the station the cue is about.
size_t encodeCue(uint8_t* out, uint32_t node_id, const Cue& m);
bool decodeCue(const uint8_t* data, size_t len, Cue& m);
size_t encodeRefused(uint8_t* out, uint32_t node_id, uint8_t reason);
bool decodeRefused(const uint8_t* data, size_t len, uint8_t& reason);
size_t encodeClock(uint8_t* out, uint32_t monitor_id, const ClockReport& m);
bool decodeClock(const uint8_t* data, size_t len, ClockReport& m);
size_t encodeTapCause(uint8_t* out, uint32_t monitor_id, const TapCause& m);
bool decodeTapCause(const uint8_t* data, size_t len, TapCause& m);
size_t encodeDuty(uint8_t* out, uint32_t monitor_id, const DutyReport& m);
bool decodeDuty(const uint8_t* data, size_t len, DutyReport& m);

} // namespace ether
