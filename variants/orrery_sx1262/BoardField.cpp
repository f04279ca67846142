/*
 * Looks a field up by scanning the text: boardFieldIn hands back a pointer and a length into the
 * caller's own text, and boardField copies that span into a buffer.
 */
#include "BoardField.h"

#include <cstring>

namespace {

// The first occurrence of "key" (with its quotes) in text, or null.
const char* findQuotedKey(const char* text, const char* key) {
  const size_t key_len = strlen(key);
  for (const char* p = strchr(text, '"'); p; p = strchr(p + 1, '"')) {
    // The closing quote is checked only after the whole key matched, so the read stays inside the
    // text; it keeps "max" from matching "max_dbm".
    if (strncmp(p + 1, key, key_len) == 0 && p[1 + key_len] == '"') return p;
  }
  return nullptr;
}

} // namespace

bool boardFieldIn(const char* json, const char* key, const char*& value, size_t& len) {
  value = nullptr;
  len = 0;
  if (!json || !key) return false;
  const char* match = findQuotedKey(json, key);
  if (!match) return false;
  const char* p = strchr(match + strlen(key) + 2, ':');
  if (!p) return false;
  p++;
  while (*p == ' ') p++;

  if (*p == '"') {
    const char* end = strchr(p + 1, '"');
    if (!end) return false;
    value = p + 1;
    len = static_cast<size_t>(end - p - 1);
    return true;
  }
  len = strcspn(p, ",}");
  while (len > 0 && p[len - 1] == ' ') len--;
  value = p;
  return true;
}

size_t boardField(const char* json, const char* key, char* out, size_t out_size) {
  const char* value;
  size_t len;
  if (out_size == 0) return 0;
  if (!boardFieldIn(json, key, value, len)) len = 0;
  // One byte is kept for the terminator: "sx1262" into 4 bytes gives "sx1" and returns 3.
  if (len >= out_size) len = out_size - 1;
  if (len > 0) memcpy(out, value, len);
  out[len] = 0;
  return len;
}
