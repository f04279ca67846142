#pragma once
// What a room server and its clients say to each other inside sealed messages: the text kinds, the
// request codes, the layouts of logins, texts, pushed posts, responses and statistics, with a builder
// and a reader for each, and the acknowledgement codes both sides derive. The room server node, the
// room client and the tests all use this one codec; tests/data/room-messages.json holds its golden
// messages. Every multi-byte number is little-endian.

#include <cstddef>
#include <cstdint>

namespace room {

// Text kinds, bits 2-7 of a text message's flags byte (bits 0-1 are an attempt number).
constexpr uint8_t TEXT_KIND_PLAIN = 0;
constexpr uint8_t TEXT_KIND_COMMAND = 1;
constexpr uint8_t TEXT_KIND_SIGNED = 2; // a pushed post: 4 bytes of the author's key, then the text

constexpr uint8_t textFlags(uint8_t kind, uint8_t attempt) {
  return static_cast<uint8_t>((kind << 2) | (attempt & 3));
}
constexpr uint8_t textKindOf(uint8_t flags) {
  return flags >> 2;
}
constexpr uint8_t attemptOf(uint8_t flags) {
  return flags & 3;
}

// Request codes, the byte after a request's timestamp.
constexpr uint8_t REQUEST_STATS = 1;
constexpr uint8_t REQUEST_SYNC = 2;
constexpr uint8_t REQUEST_TELEMETRY = 3;
constexpr uint8_t REQUEST_ADMIN_LIST = 5;
// Codes from 0x80 up are this room's own additions; a room that does not know one ignores it, as it
// does every unknown code.
constexpr uint8_t REQUEST_RECEIPTS = 0x81; // who has the requester's own posts

constexpr size_t LOGIN_HEADER_SIZE = 8;     // timestamp, sync point; the password follows
constexpr size_t TEXT_HEADER_SIZE = 5;      // timestamp, flags; the text follows
constexpr size_t PUSH_HEADER_SIZE = 9;      // timestamp, flags, author key prefix; the text follows
constexpr size_t SYNC_REQUEST_SIZE = 9;     // timestamp, code, sync point
constexpr size_t LOGIN_RESPONSE_SIZE = 13;  // server time, 0, 0, admin flag, permissions, 4 random, 1
constexpr size_t RESPONSE_ECHO_SIZE = 4;    // every response begins with the request's timestamp
constexpr size_t STATS_RESPONSE_SIZE = 56;  // the echo and ServerStats
constexpr size_t ADMIN_LIST_ENTRY_SIZE = 7; // 6 key bytes and the permissions
constexpr size_t MAX_RESPONSE_BODY = 180;   // where telemetry and admin list bodies end
// A sealed datagram's data: what one packet carries less the envelope's MAC and destination.
constexpr size_t MAX_MESSAGE_DATA = 184 - 17;

// A room keeps posts of at most this many bytes.
constexpr size_t MAX_POST_TEXT = 150;
// A login password that still fits one anonymous request.
constexpr size_t MAX_PASSWORD = 120;

constexpr uint8_t TELEMETRY_CHANNEL_SELF = 1;

// The statistics a client fetches with a stats request: 52 bytes, no padding.
struct ServerStats {
  static constexpr size_t SIZE = 52;

  uint16_t batt_milli_volts = 0;
  uint16_t curr_tx_queue_len = 0;
  int16_t noise_floor = 0;
  int16_t last_rssi = 0;
  uint32_t n_packets_recv = 0;
  uint32_t n_packets_sent = 0;
  uint32_t total_air_time_secs = 0;
  uint32_t total_up_time_secs = 0;
  uint32_t n_sent_flood = 0;
  uint32_t n_sent_direct = 0;
  uint32_t n_recv_flood = 0;
  uint32_t n_recv_direct = 0;
  uint16_t err_events = 0;
  int16_t last_snr_x4 = 0; // quarter dB
  uint16_t n_direct_dups = 0;
  uint16_t n_flood_dups = 0;
  uint16_t n_posted = 0;
  uint16_t n_post_push = 0;

  // Writes the SIZE bytes of the wire form; returns SIZE.
  size_t writeTo(uint8_t* dest) const;
  // Reads the wire form; false when fewer than SIZE bytes are given.
  bool readFrom(const uint8_t* src, size_t len);
};

// Client messages. Each writes into out (at least MAX_MESSAGE_DATA bytes) and returns the length,
// 0 when the input does not fit one message.
size_t buildLogin(uint8_t* out, uint32_t timestamp, uint32_t sync_since, const char* password);
size_t buildText(uint8_t* out, uint32_t timestamp, uint8_t kind, uint8_t attempt, const char* text);
size_t buildRequest(uint8_t* out, uint32_t timestamp, uint8_t code, const uint8_t* body, size_t body_len);

// Server messages, into out (at least MAX_MESSAGE_DATA bytes); each returns the length.
// A pushed post: the post's timestamp, the flags of a signed text with the attempt, the first 4
// bytes of the author's key, and the text (at most MAX_POST_TEXT bytes, up to its end).
size_t buildPush(uint8_t* out, uint32_t post_timestamp, uint8_t attempt, const uint8_t* author_key,
                 const char* text);
// The answer to a login: the server's time, two zero bytes, the role flag (1 administrator, 2
// read-only, 0 else), the client's permissions, 4 random bytes and a 1.
size_t buildLoginResponse(uint8_t* out, uint32_t server_time, uint8_t permissions, const uint8_t* random4);
// The acknowledgement of a sync request: the request's code and the number of posts unseen.
constexpr size_t SYNC_ACK_SIZE = 5;
size_t buildSyncAck(uint8_t* out, uint32_t code, uint8_t unseen);
// One entry of the administrator list: the first 6 key bytes and the permissions.
size_t buildAdminEntry(uint8_t* out, const uint8_t* pub_key, uint8_t permissions);

// Reading them. Each is false (and leaves out as it was) for data too short for the message.
struct LoginRequest {
  uint32_t timestamp = 0;
  uint32_t sync_since = 0;
  const char* password = nullptr; // inside the data, which it ends (the byte after the data is written)
};
// data must have room for one byte past len.
bool readLogin(uint8_t* data, size_t len, LoginRequest& out);

struct TextHeader {
  uint32_t timestamp = 0;
  uint8_t kind = 0;
  uint8_t attempt = 0;
};
bool readTextHeader(const uint8_t* data, size_t len, TextHeader& out);

struct RequestHeader {
  uint32_t timestamp = 0;
  uint8_t code = 0;
};
bool readRequestHeader(const uint8_t* data, size_t len, RequestHeader& out);
// A sync request's sync point; 0 when the request is too short to hold one.
uint32_t syncPointOf(const uint8_t* request, size_t len);

struct LoginResponse {
  uint32_t server_time = 0;
  bool admin = false;
  bool read_only = false;
  uint8_t permissions = 0;
};
bool readLoginResponse(const uint8_t* data, size_t len, LoginResponse& out);

struct TextFields {
  TextHeader header;
  uint8_t author_prefix[4] = {}; // pushed posts only
  const uint8_t* text = nullptr; // inside the data, up to its first zero byte
  size_t text_len = 0;
};
// Any text message; a pushed post (kind TEXT_KIND_SIGNED) also gets its author prefix.
bool readText(const uint8_t* data, size_t len, TextFields& out);

// The code a message is acknowledged with: the first 4 bytes of SHA-256 over the message's bytes
// followed by a public key, as the little-endian number an ack packet carries.
uint32_t ackCode(const uint8_t* data, size_t len, const uint8_t* pub_key);
// A text message's code: over its timestamp, flags and text (up to the first zero byte), then the
// sender's public key. 0 for data too short for a text.
uint32_t textAckCode(const uint8_t* data, size_t len, const uint8_t* sender_pub_key);
// A pushed post's code: over the whole post (timestamp, flags, author, text up to its first zero),
// then the recipient's public key.
uint32_t pushAckCode(const uint8_t* data, size_t len, const uint8_t* recipient_pub_key);
// A sync request's code: over its SYNC_REQUEST_SIZE bytes, then the sender's public key.
uint32_t syncAckCode(const uint8_t* request, const uint8_t* sender_pub_key);

// Where a text that starts at start ends: at its first zero byte or at len.
size_t textEnd(const uint8_t* data, size_t start, size_t len);

// Receipts: which of the room's clients have the requester's own posts.
//
// The request's body: the most posts wanted (1 byte, 0: as many as fit) and, optionally, a
// timestamp (4 bytes): only posts older than it (0 or absent: from the newest on).
//
// The response, after the 4-byte echo: the number of clients listed M (1 byte), the number of
// posts listed P (1), flags (1; bit 0: more of the requester's posts are older than those listed),
// then M times the first 4 bytes of a client's key (the access list's order, the requester left
// out), then the "held" bitmap of B = ceil(M / 8) bytes (bit i of byte i / 8 set: the room is not
// pushing to client i now), then per post, newest first: its timestamp (4), its "has it" bitmap
// (B bytes, bit i for client i) and the start of its text, a length byte and at most
// RECEIPT_SNIPPET bytes cut before a character.
constexpr size_t RECEIPT_KEY_PREFIX = 4;
constexpr size_t RECEIPT_SNIPPET = 20;
constexpr size_t RECEIPTS_HEADER_SIZE = RESPONSE_ECHO_SIZE + 3;
constexpr uint8_t RECEIPTS_MORE = 1;
// The bitmaps are read into 32 bits; a room lists at most its access list less one.
constexpr int MAX_RECEIPT_CLIENTS = 32;
// The most posts a response can hold (each takes at least 5 bytes).
constexpr int MAX_RECEIPT_POSTS = 32;

struct ReceiptsRequest {
  uint8_t max_posts = 0; // 0: as many as fit
  uint32_t before = 0;   // only posts older than this; 0: from the newest
};
// The whole request (timestamp, code and body), as buildRequest makes it.
size_t buildReceiptsRequest(uint8_t* out, uint32_t timestamp, uint8_t max_posts, uint32_t before);
// data: the request from its timestamp on. False when it is not a receipts request.
bool readReceiptsRequest(const uint8_t* data, size_t len, ReceiptsRequest& out);

struct ReceiptClient {
  uint8_t key_prefix[RECEIPT_KEY_PREFIX] = {};
  bool held = false; // no pushes now: missed three in a row, or not heard since the room started
};
struct ReceiptPost {
  uint32_t timestamp = 0;
  uint32_t have = 0;          // bit i: client i has it
  const char* text = nullptr; // the post's text (the response holds its start)
};
// The response into out (capacity bytes): the clients, then as many of the posts as fit; the flag
// "more" is set when older_left or when not every post fitted. The length; 0 when not even the
// clients fit (or more than MAX_RECEIPT_CLIENTS are given). posts_written: how many were.
size_t buildReceipts(uint8_t* out, size_t capacity, uint32_t echo, const ReceiptClient* clients,
                     int n_clients, const ReceiptPost* posts, int n_posts, bool older_left,
                     int* posts_written = nullptr);

struct Receipts {
  uint32_t echo = 0;
  bool more = false;
  int n_clients = 0;
  ReceiptClient clients[MAX_RECEIPT_CLIENTS];
  struct Post {
    uint32_t timestamp = 0;
    uint32_t have = 0;
    uint8_t snippet[RECEIPT_SNIPPET] = {};
    size_t snippet_len = 0;
  };
  int n_posts = 0;
  Post posts[MAX_RECEIPT_POSTS];
};
// A receipts response; false when it is cut short or its counts do not fit.
bool readReceipts(const uint8_t* data, size_t len, Receipts& out);

// How much of text (at most max bytes) to keep so that no UTF-8 character is cut.
size_t textStartLen(const char* text, size_t max);

} // namespace room
