#pragma once
// What a room client and a room server say inside sealed messages: building the client's messages,
// reading the server's, and the acknowledgement codes both sides derive.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace roomclient {

// Text kinds, bits 2-7 of a text message's flags byte; bits 0-1 are the attempt number.
constexpr uint8_t TEXT_KIND_PLAIN = 0;
constexpr uint8_t TEXT_KIND_COMMAND = 1;
constexpr uint8_t TEXT_KIND_SIGNED = 2; // a pushed post: 4 bytes of the author's key, then the text

// Request codes, the byte after a request's timestamp.
constexpr uint8_t REQUEST_STATS = 1;
constexpr uint8_t REQUEST_SYNC = 2;
constexpr uint8_t REQUEST_TELEMETRY = 3;
constexpr uint8_t REQUEST_ADMIN_LIST = 5;

// The room keeps posts of at most this many bytes.
constexpr size_t MAX_POST_TEXT = 150;
// A login password that still fits one anonymous request.
constexpr size_t MAX_PASSWORD = 120;
constexpr size_t LOGIN_RESPONSE_SIZE = 13;
constexpr size_t STATS_RESPONSE_SIZE = 56;
constexpr size_t SYNC_REQUEST_SIZE = 9;

inline uint32_t getLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t getLE16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}

// Client messages. Each writes into out (at least 184 bytes) and returns the length, 0 when the
// input does not fit.
size_t buildLogin(uint8_t* out, uint32_t timestamp, uint32_t sync_since, const char* password);
size_t buildText(uint8_t* out, uint32_t timestamp, uint8_t kind, uint8_t attempt, const char* text);
size_t buildRequest(uint8_t* out, uint32_t timestamp, uint8_t code, const uint8_t* body, size_t body_len);

// The code a text message is acknowledged with: the first 4 bytes of SHA-256 over its timestamp,
// flags and text (up to the first zero byte), followed by the sender's public key. As a little-endian
// number, the way the ack packet carries it.
uint32_t textAckCode(const uint8_t* data, size_t len, const uint8_t* sender_pub_key);
// A pushed post's code: SHA-256 over the whole post (timestamp, flags, author, text up to its first
// zero) followed by the recipient's public key.
uint32_t pushAckCode(const uint8_t* data, size_t len, const uint8_t* recipient_pub_key);
// A sync request's code: SHA-256 over its 9 bytes followed by the sender's public key.
uint32_t syncAckCode(const uint8_t* request9, const uint8_t* sender_pub_key);

struct LoginResponse {
  uint32_t server_time = 0;
  bool admin = false;
  bool read_only = false;
  uint8_t permissions = 0;
};
bool parseLoginResponse(const uint8_t* data, size_t len, LoginResponse& out);
// Name of a permissions byte's role: "admin", "guest", "member" or "read-only".
const char* roleName(uint8_t permissions);

struct TextMessage {
  uint32_t timestamp = 0;
  uint8_t kind = 0;
  uint8_t attempt = 0;
  uint8_t author_prefix[4] = {}; // pushed posts only
  std::string text;
};
// Any text message; a pushed post (kind TEXT_KIND_SIGNED) also gets its author prefix. False for data
// too short for its kind.
bool parseTextMessage(const uint8_t* data, size_t len, TextMessage& out);

struct ServerStats {
  uint16_t batt_milli_volts, curr_tx_queue_len;
  int16_t noise_floor, last_rssi;
  uint32_t n_packets_recv, n_packets_sent, total_air_time_secs, total_up_time_secs;
  uint32_t n_sent_flood, n_sent_direct, n_recv_flood, n_recv_direct;
  uint16_t err_events;
  int16_t last_snr_x4;
  uint16_t n_direct_dups, n_flood_dups, n_posted, n_post_push;
};
// A stats response: the 4-byte echo, then the 52-byte record.
bool parseStatsResponse(const uint8_t* data, size_t len, ServerStats& out);

struct TelemetryRecord {
  uint8_t channel = 0;
  uint8_t type = 0;
  const char* name = "";
  std::vector<double> values; // scaled: volts, degrees, ...
};
// The Cayenne LPP records after the 4-byte echo. Reading stops at a type of unknown size; false when
// anything was left unread.
bool parseTelemetry(const uint8_t* data, size_t len, std::vector<TelemetryRecord>& out);

struct AdminEntry {
  uint8_t key_prefix[6] = {};
  uint8_t permissions = 0;
};
// The admin list after the 4-byte echo: 7 bytes per administrator.
bool parseAdminList(const uint8_t* data, size_t len, std::vector<AdminEntry>& out);

std::string toHex(const uint8_t* data, size_t len);

} // namespace roomclient
