/*
 * Looks settings up in the process environment by table row; nothing is cached, so each call to
 * raw sees the value of that moment.
 */
#include "NodeEnvironment.h"

#include <cstdio>
#include <cstdlib>

namespace node_env {

const char* raw(const Variable& v) {
  return getenv(v.name);
}

bool isSet(const Variable& v) {
  const char* text = raw(v);
  return text != nullptr && (text[0] != '\0' || !v.empty_is_unset);
}

const char* value(const Variable& v) {
  return isSet(v) ? raw(v) : v.fallback;
}

bool parseStation(const char* text, uint32_t& out) {
  uint64_t n = 0;
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + uint64_t(*p - '0');
    // Checking after each digit keeps n below 2^32 before the next multiplication, so the 64-bit
    // sum cannot wrap, however long the text.
    if (n > UINT32_MAX) return false;
  }
  out = uint32_t(n);
  return true;
}

int64_t parsePin(const Variable& v) {
  const long fallback = strtol(v.fallback, nullptr, 10);
  const char* text = raw(v);
  long n = fallback;
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    long read = strtol(text, &end, 10);
    // end equals text only when no number was read: x7 keeps the fallback, 7x gives 7.
    if (end != text) n = read;
  }
  return n < 0 || n > long(UINT32_MAX) ? -1 : int64_t(n);
}

size_t writeHelp(char* out, size_t size) {
  if (size == 0) return 0;
  size_t n = 0;
  out[0] = '\0';
  for (const Variable* v : TABLE) {
    int w = v->fallback != nullptr
                ? snprintf(out + n, size - n, "  %-22s %s (default %s)\n  %-22s %s\n", v->name, v->accepts,
                           v->fallback, "", v->help)
                : snprintf(out + n, size - n, "  %-22s %s\n  %-22s %s\n", v->name, v->accepts, "", v->help);
    if (w < 0) break;
    // snprintf returns the uncut length, so n reaching size means this entry was truncated, with
    // the terminator at size - 1.
    n += size_t(w);
    if (n >= size) return size - 1;
  }
  return n;
}

} // namespace node_env
