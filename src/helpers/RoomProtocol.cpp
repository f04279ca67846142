/*
 * Turns room messages into bytes and back, at fixed offsets in buffers the caller owns, and keeps
 * no state between calls. Builders write straight into the output and return how much they used,
 * while readers compare the length with the layout before they touch the fields. Text readers and
 * acknowledgement codes share textEnd, so bytes after a text's first zero are neither shown nor
 * hashed. The receipts pair works in two stages: a fixed part sized by the client count, then
 * posts of varying length.
 */
#include "helpers/RoomProtocol.h"

#include <Identity.h>
#include <Utils.h>

#include <cstring>

namespace room {

using mesh::Utils;

// The order of the calls is the wire layout and must stay the same as in readFrom. Ten 16-bit and
// eight 32-bit fields give 20 + 32 = 52 bytes.
size_t ServerStats::writeTo(uint8_t* dest) const {
  uint8_t* p = dest;
  auto put16 = [&](uint16_t v) {
    Utils::writeLE16(p, v);
    p += 2;
  };
  auto put32 = [&](uint32_t v) {
    Utils::writeLE32(p, v);
    p += 4;
  };
  put16(batt_milli_volts);
  put16(curr_tx_queue_len);
  // The cast keeps the two's complement bits: -90 goes out as 0xFFA6, and readFrom casts it back
  // to -90.
  put16(static_cast<uint16_t>(noise_floor));
  put16(static_cast<uint16_t>(last_rssi));
  put32(n_packets_recv);
  put32(n_packets_sent);
  put32(total_air_time_secs);
  put32(total_up_time_secs);
  put32(n_sent_flood);
  put32(n_sent_direct);
  put32(n_recv_flood);
  put32(n_recv_direct);
  put16(err_events);
  put16(static_cast<uint16_t>(last_snr_x4));
  put16(n_direct_dups);
  put16(n_flood_dups);
  put16(n_posted);
  put16(n_post_push);
  return static_cast<size_t>(p - dest);
}

// Bytes past SIZE are ignored, and short input leaves the fields unchanged.
bool ServerStats::readFrom(const uint8_t* src, size_t len) {
  if (len < SIZE) return false;
  const uint8_t* p = src;
  auto get16 = [&]() {
    uint16_t v = Utils::readLE16(p);
    p += 2;
    return v;
  };
  auto get32 = [&]() {
    uint32_t v = Utils::readLE32(p);
    p += 4;
    return v;
  };
  batt_milli_volts = get16();
  curr_tx_queue_len = get16();
  noise_floor = static_cast<int16_t>(get16());
  last_rssi = static_cast<int16_t>(get16());
  n_packets_recv = get32();
  n_packets_sent = get32();
  total_air_time_secs = get32();
  total_up_time_secs = get32();
  n_sent_flood = get32();
  n_sent_direct = get32();
  n_recv_flood = get32();
  n_recv_direct = get32();
  err_events = get16();
  last_snr_x4 = static_cast<int16_t>(get16());
  n_direct_dups = get16();
  n_flood_dups = get16();
  n_posted = get16();
  n_post_push = get16();
  return true;
}

// A null password is sent like an empty one, as the 8 header bytes alone. A password that is too
// long is refused, not cut, and no terminator is sent because readLogin adds it.
size_t buildLogin(uint8_t* out, uint32_t timestamp, uint32_t sync_since, const char* password) {
  size_t pw = password ? strlen(password) : 0;
  if (pw > MAX_PASSWORD) return 0;
  Utils::writeLE32(out, timestamp);
  Utils::writeLE32(out + 4, sync_since);
  if (pw) memcpy(out + LOGIN_HEADER_SIZE, password, pw);
  return LOGIN_HEADER_SIZE + pw;
}

size_t buildText(uint8_t* out, uint32_t timestamp, uint8_t kind, uint8_t attempt, const char* text) {
  size_t n = strlen(text);
  // Leaves room for 167 - 5 = 162 bytes of text, sent without a terminating zero.
  if (TEXT_HEADER_SIZE + n > MAX_MESSAGE_DATA) return 0;
  Utils::writeLE32(out, timestamp);
  out[4] = textFlags(kind, attempt);
  memcpy(out + TEXT_HEADER_SIZE, text, n);
  return TEXT_HEADER_SIZE + n;
}

// body may be null when body_len is 0.
size_t buildRequest(uint8_t* out, uint32_t timestamp, uint8_t code, const uint8_t* body, size_t body_len) {
  if (5 + body_len > MAX_MESSAGE_DATA) return 0;
  Utils::writeLE32(out, timestamp);
  out[4] = code;
  if (body_len) memcpy(out + 5, body, body_len);
  return 5 + body_len;
}

size_t buildPush(uint8_t* out, uint32_t post_timestamp, uint8_t attempt, const uint8_t* author_key,
                 const char* text) {
  Utils::writeLE32(out, post_timestamp);
  // The flags are part of what pushAckCode hashes, so another attempt number changes the code
  // expected back. Just two bits of it are kept: attempt 5 gives (2 << 2) | 1 = 9, the same as
  // attempt 1.
  out[4] = textFlags(TEXT_KIND_SIGNED, attempt);
  memcpy(out + 5, author_key, 4);
  // The cut bounds the message at 9 + 150 = 159 bytes, below MAX_MESSAGE_DATA, so no failure
  // return is needed.
  size_t text_len = strnlen(text, MAX_POST_TEXT);
  memcpy(out + PUSH_HEADER_SIZE, text, text_len);
  return PUSH_HEADER_SIZE + text_len;
}

size_t buildLoginResponse(uint8_t* out, uint32_t server_time, uint8_t permissions, const uint8_t* random4) {
  Utils::writeLE32(out, server_time);
  out[4] = 0;
  out[5] = 0;
  // The role is the low two bits, but read-only needs the whole byte to be 0: permissions 7 gives
  // flag 1, 0 gives 2, and 4 gives 0.
  uint8_t role = permissions & 3;
  out[6] = role == 3 ? 1 : (permissions == 0 ? 2 : 0);
  out[7] = permissions;
  memcpy(out + 8, random4, 4);
  out[12] = 1;
  return LOGIN_RESPONSE_SIZE;
}

size_t buildSyncAck(uint8_t* out, uint32_t code, uint8_t unseen) {
  Utils::writeLE32(out, code);
  out[4] = unseen;
  return SYNC_ACK_SIZE;
}

size_t buildAdminEntry(uint8_t* out, const uint8_t* pub_key, uint8_t permissions) {
  memcpy(out, pub_key, 6);
  out[6] = permissions;
  return ADMIN_LIST_ENTRY_SIZE;
}

// Takes data as writable because the terminator goes in at data[len]. The password points into
// that buffer, so it lasts no longer than the buffer does; with exactly 8 bytes it is an empty
// string.
bool readLogin(uint8_t* data, size_t len, LoginRequest& out) {
  if (len < LOGIN_HEADER_SIZE) return false;
  out.timestamp = Utils::readLE32(data);
  out.sync_since = Utils::readLE32(data + 4);
  data[len] = 0; // ends the password
  out.password = reinterpret_cast<const char*>(data + LOGIN_HEADER_SIZE);
  return true;
}

bool readTextHeader(const uint8_t* data, size_t len, TextHeader& out) {
  if (len < TEXT_HEADER_SIZE) return false;
  out.timestamp = Utils::readLE32(data);
  out.kind = textKindOf(data[4]);
  out.attempt = attemptOf(data[4]);
  return true;
}

bool readRequestHeader(const uint8_t* data, size_t len, RequestHeader& out) {
  if (len < 5) return false;
  out.timestamp = Utils::readLE32(data);
  out.code = data[4];
  return true;
}

uint32_t syncPointOf(const uint8_t* request, size_t len) {
  return len >= SYNC_REQUEST_SIZE ? Utils::readLE32(request + 5) : 0;
}

// Both role booleans come from the flag byte, not from the permissions, and are false for any flag
// other than 1 or 2.
bool readLoginResponse(const uint8_t* data, size_t len, LoginResponse& out) {
  if (len < LOGIN_RESPONSE_SIZE) return false;
  out.server_time = Utils::readLE32(data);
  out.admin = data[6] == 1;
  out.read_only = data[6] == 2;
  out.permissions = data[7];
  return true;
}

bool readText(const uint8_t* data, size_t len, TextFields& out) {
  // Parsed into a local first, so a signed text of 5 to 8 bytes can still be refused with out
  // untouched.
  TextHeader header;
  if (!readTextHeader(data, len, header)) return false;
  size_t start = TEXT_HEADER_SIZE;
  if (header.kind == TEXT_KIND_SIGNED) {
    if (len < PUSH_HEADER_SIZE) return false;
    memcpy(out.author_prefix, data + 5, 4);
    start = PUSH_HEADER_SIZE;
  }
  out.header = header;
  out.text = data + start;
  // textEnd gives an offset from data, hence the subtraction. The text need not be followed by a
  // zero, so users must go by text_len.
  out.text_len = textEnd(data, start, len) - start;
  return true;
}

uint32_t ackCode(const uint8_t* data, size_t len, const uint8_t* pub_key) {
  uint8_t digest[4];
  Utils::sha256(digest, sizeof(digest), data, len, pub_key, PUB_KEY_SIZE);
  return Utils::readLE32(digest);
}

// Returns an index, not a length; it is start itself when start is at or past len.
size_t textEnd(const uint8_t* data, size_t start, size_t len) {
  size_t i = start;
  while (i < len && data[i] != 0) i++;
  return i;
}

uint32_t textAckCode(const uint8_t* data, size_t len, const uint8_t* sender_pub_key) {
  if (len < TEXT_HEADER_SIZE) return 0;
  // The search begins after the header, as a zero in the timestamp or flags (a plain first attempt
  // has flags 0) must not end the hashed range.
  return ackCode(data, textEnd(data, TEXT_HEADER_SIZE, len), sender_pub_key);
}

uint32_t pushAckCode(const uint8_t* data, size_t len, const uint8_t* recipient_pub_key) {
  if (len < PUSH_HEADER_SIZE) return 0;
  // Starts at byte 9, so a zero byte inside the author's key prefix does not cut the hash short.
  return ackCode(data, textEnd(data, PUSH_HEADER_SIZE, len), recipient_pub_key);
}

// Takes no length: the caller must have checked that request holds SYNC_REQUEST_SIZE bytes.
uint32_t syncAckCode(const uint8_t* request, const uint8_t* sender_pub_key) {
  return ackCode(request, SYNC_REQUEST_SIZE, sender_pub_key);
}

size_t buildReceiptsRequest(uint8_t* out, uint32_t timestamp, uint8_t max_posts, uint32_t before) {
  uint8_t body[5];
  body[0] = max_posts;
  Utils::writeLE32(body + 1, before);
  // Without a before time the field is left off, making a 6-byte request instead of 10.
  return buildRequest(out, timestamp, REQUEST_RECEIPTS, body, before != 0 ? 5 : 1);
}

bool readReceiptsRequest(const uint8_t* data, size_t len, ReceiptsRequest& out) {
  RequestHeader header;
  if (!readRequestHeader(data, len, header) || header.code != REQUEST_RECEIPTS) return false;
  // Missing fields fall back to 0, so a bare 5-byte request is valid, and a before field cut short
  // counts as absent.
  out.max_posts = len > 5 ? data[5] : 0;
  out.before = len >= 10 ? Utils::readLE32(data + 6) : 0;
  return true;
}

size_t textStartLen(const char* text, size_t max) {
  // Looking one byte past max tells a text of exactly max bytes from a longer one, and guarantees
  // that text[max] can be read below.
  size_t n = strnlen(text, max + 1);
  if (n <= max) return n;
  // With max 20 and a two-byte character at bytes 19 and 20, text[20] is a continuation byte, so n
  // drops to 19 and the whole character is left out.
  n = max;
  // text[n] is the first byte left out: while it continues a character, that character goes too.
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) n--;
  return n;
}

namespace {

// Rounds up: 8 clients take 1 byte, 9 take 2, and none take 0.
size_t bitmapBytes(int n_clients) {
  return static_cast<size_t>((n_clients + 7) / 8);
}

// Client 9 lands in byte 1 as 0x02. bytes must not exceed 4, or the shift would reach the width of
// bits; the limit of 32 clients ensures that.
void writeBitmap(uint8_t* out, uint32_t bits, size_t bytes) {
  for (size_t i = 0; i < bytes; i++) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

uint32_t readBitmap(const uint8_t* in, size_t bytes) {
  uint32_t bits = 0;
  // Widened before the shift, since a fourth byte of 0x80 or more would overflow a signed int.
  for (size_t i = 0; i < bytes; i++) bits |= static_cast<uint32_t>(in[i]) << (8 * i);
  return bits;
}

} // namespace

size_t buildReceipts(uint8_t* out, size_t capacity, uint32_t echo, const ReceiptClient* clients,
                     int n_clients, const ReceiptPost* posts, int n_posts, bool older_left,
                     int* posts_written) {
  if (posts_written) *posts_written = 0;
  if (n_clients < 0 || n_clients > MAX_RECEIPT_CLIENTS || n_posts < 0) return 0;
  const size_t bitmap = bitmapBytes(n_clients);
  // The end of the fixed part, checked before anything is written: 9 clients need 7 + 36 + 2 = 45
  // bytes. Posts are appended from here.
  size_t pos = RECEIPTS_HEADER_SIZE + RECEIPT_KEY_PREFIX * static_cast<size_t>(n_clients) + bitmap;
  if (pos > capacity) return 0;
  Utils::writeLE32(out, echo);
  out[4] = static_cast<uint8_t>(n_clients);
  uint32_t held = 0;
  for (int i = 0; i < n_clients; i++) {
    memcpy(out + RECEIPTS_HEADER_SIZE + RECEIPT_KEY_PREFIX * static_cast<size_t>(i), clients[i].key_prefix,
           RECEIPT_KEY_PREFIX);
    if (clients[i].held) held |= 1u << i;
  }
  writeBitmap(out + pos - bitmap, held, bitmap);
  int written = 0;
  for (; written < n_posts && written < MAX_RECEIPT_POSTS; written++) {
    const ReceiptPost& p = posts[written];
    size_t text_len = p.text ? textStartLen(p.text, RECEIPT_SNIPPET) : 0;
    size_t need = 4 + bitmap + 1 + text_len;
    // Stops at the first post that does not fit instead of trying shorter ones after it, so the
    // list has no gaps and a further request can continue from the last timestamp.
    if (pos + need > capacity) break;
    Utils::writeLE32(out + pos, p.timestamp);
    writeBitmap(out + pos + 4, p.have, bitmap);
    out[pos + 4 + bitmap] = static_cast<uint8_t>(text_len);
    if (text_len) memcpy(out + pos + 5 + bitmap, p.text, text_len);
    pos += need;
  }
  // Filled in last, as the count is known only after the loop; reaching MAX_RECEIPT_POSTS also
  // sets the "more" flag.
  out[5] = static_cast<uint8_t>(written);
  out[6] = (older_left || written < n_posts) ? RECEIPTS_MORE : 0;
  if (posts_written) *posts_written = written;
  return pos;
}

bool readReceipts(const uint8_t* data, size_t len, Receipts& out) {
  if (len < RECEIPTS_HEADER_SIZE) return false;
  // Decoded into a local and copied at the end, so a response found broken halfway leaves out
  // unchanged.
  Receipts r;
  r.echo = Utils::readLE32(data);
  r.n_clients = data[4];
  r.n_posts = data[5];
  r.more = (data[6] & RECEIPTS_MORE) != 0;
  // Must come before the loops: these counts index the fixed arrays and keep the bitmap within 4
  // bytes.
  if (r.n_clients > MAX_RECEIPT_CLIENTS || r.n_posts > MAX_RECEIPT_POSTS) return false;
  const size_t bitmap = bitmapBytes(r.n_clients);
  size_t pos = RECEIPTS_HEADER_SIZE;
  if (len < pos + RECEIPT_KEY_PREFIX * static_cast<size_t>(r.n_clients) + bitmap) return false;
  for (int i = 0; i < r.n_clients; i++, pos += RECEIPT_KEY_PREFIX)
    memcpy(r.clients[i].key_prefix, data + pos, RECEIPT_KEY_PREFIX);
  uint32_t held = readBitmap(data + pos, bitmap);
  pos += bitmap;
  for (int i = 0; i < r.n_clients; i++) r.clients[i].held = (held >> i & 1) != 0;
  for (int i = 0; i < r.n_posts; i++) {
    Receipts::Post& p = r.posts[i];
    // Covers the fixed part of a post, including the length byte, before that byte is read.
    if (len < pos + 4 + bitmap + 1) return false;
    p.timestamp = Utils::readLE32(data + pos);
    p.have = readBitmap(data + pos + 4, bitmap);
    p.snippet_len = data[pos + 4 + bitmap];
    pos += 5 + bitmap;
    // pos is now at the snippet, whose length is checked against both the array it is copied to
    // and the bytes left.
    if (p.snippet_len > RECEIPT_SNIPPET || len < pos + p.snippet_len) return false;
    memcpy(p.snippet, data + pos, p.snippet_len);
    pos += p.snippet_len;
  }
  out = r;
  return true;
}

} // namespace room
