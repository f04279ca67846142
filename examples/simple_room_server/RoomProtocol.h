#pragma once
// What a room server and its clients say to each other inside sealed messages.

#include <cstdint>

// Text kinds, bits 2-7 of a text message's flags byte (bits 0-1 are an attempt number).
constexpr uint8_t TEXT_KIND_PLAIN = 0;
constexpr uint8_t TEXT_KIND_COMMAND = 1;
constexpr uint8_t TEXT_KIND_SIGNED = 2; // 4 bytes of the author's key, then the text

// Request codes, the byte after a request's timestamp.
constexpr uint8_t REQUEST_STATS = 1;
constexpr uint8_t REQUEST_SYNC = 2;
constexpr uint8_t REQUEST_TELEMETRY = 3;
constexpr uint8_t REQUEST_ADMIN_LIST = 5;

constexpr int LOGIN_RESPONSE_SIZE = 13;
constexpr int STATS_RESPONSE_SIZE = 56;
constexpr int ADMIN_LIST_ENTRY_SIZE = 7; // 6 key bytes and the permissions
constexpr int MAX_RESPONSE_BODY = 180;   // where telemetry and admin list bodies end

constexpr uint8_t TELEMETRY_CHANNEL_SELF = 1;
