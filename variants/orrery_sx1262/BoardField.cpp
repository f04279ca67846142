#include "BoardField.h"

#include <cstring>

namespace {

// The first occurrence of "key" (with its quotes) in text, or null.
const char* findQuotedKey(const char* text, const char* key) {
  const size_t key_len = strlen(key);
  for (const char* p = strchr(text, '"'); p; p = strchr(p + 1, '"')) {
    if (strncmp(p + 1, key, key_len) == 0 && p[1 + key_len] == '"') return p;
  }
  return nullptr;
}

size_t copyOut(const char* from, size_t len, char* out, size_t out_size) {
  if (out_size == 0) return 0;
  if (len >= out_size) len = out_size - 1;
  memcpy(out, from, len);
  out[len] = 0;
  return len;
}

} // namespace

size_t boardField(const char* json, const char* key, char* out, size_t out_size) {
  if (out_size) out[0] = 0;
  if (!json || !key) return 0;
  const char* match = findQuotedKey(json, key);
  if (!match) return 0;
  const char* p = strchr(match + strlen(key) + 2, ':');
  if (!p) return 0;
  p++;
  while (*p == ' ') p++;

  if (*p == '"') {
    const char* end = strchr(p + 1, '"');
    if (!end) return 0;
    return copyOut(p + 1, static_cast<size_t>(end - p - 1), out, out_size);
  }
  size_t len = strcspn(p, ",}");
  while (len > 0 && p[len - 1] == ' ') len--;
  return copyOut(p, len, out, out_size);
}
