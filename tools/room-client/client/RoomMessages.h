#pragma once
// Reading what a room server says inside sealed messages, into the client's own records, with the
// protocol's readers (helpers/RoomProtocol.h).

#include <helpers/RoomProtocol.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace roomclient {

// The room protocol's kinds, codes, layouts, builders and acknowledgement codes.
using namespace room;

// The login response's fields are the protocol's own record.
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

// A stats response: the 4-byte echo, then the statistics record.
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
