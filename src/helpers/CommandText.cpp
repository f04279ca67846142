/*
 * Tests and splits NUL-terminated command text, and formats replies into a buffer of known size.
 * Splitting writes NULs into the caller's buffer, so returned pointers point into that buffer and
 * last only as long as it does. takeToken is called repeatedly with the same cursor, which carries
 * the position from one token to the next.
 */
#include "helpers/CommandText.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

unsigned int _atoi(const char* text) {
  // With a 32-bit unsigned int, too many digits wrap: "4294967297" gives 1.
  unsigned int v = 0;
  while (*text >= '0' && *text <= '9') v = v * 10 + static_cast<unsigned int>(*text++ - '0');
  return v;
}

bool isValidName(const char* text) {
  return strpbrk(text, "[]\\:,?*") == nullptr;
}

char* skipSpaces(char* s) {
  while (*s == ' ') s++;
  return s;
}

void rtrimSpaces(char* s) {
  size_t n = strlen(s);
  while (n > 0 && s[n - 1] == ' ') s[--n] = 0;
}

char* takeToken(char** cursor) {
  char* s = skipSpaces(*cursor);
  if (*s == 0) {
    *cursor = s;
    return nullptr;
  }
  char* end = s;
  while (*end != 0 && *end != ' ') end++;
  // "ab cd" yields "ab" with the cursor on "cd"; at the terminator the cursor stays put, so the
  // next call returns null.
  if (*end == ' ') *end++ = 0;
  *cursor = end;
  return s;
}

char* splitNameJump(char* tok) {
  char* sep = strpbrk(tok, "|,");
  if (sep == nullptr) return nullptr;
  *sep = 0;
  char* jump = skipSpaces(sep + 1);
  rtrimSpaces(jump);
  return jump;
}

bool startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool startsWithWord(const char* text, const char* word) {
  size_t n = strlen(word);
  return strncmp(text, word, n) == 0 && (text[n] == 0 || text[n] == ' ');
}

void replyf(char* reply, size_t reply_size, const char* format, ...) {
  if (reply_size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(reply, reply_size, format, args);
  va_end(args);
}

bool allHexDigits(const char* text) {
  for (; *text; text++) {
    char c = *text;
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void dutyCycleText(char* reply, size_t reply_size, const char* prefix, float airtime_factor) {
  // The negated test also catches NaN and keeps the divisor at 1 or more.
  if (!(airtime_factor >= 0)) airtime_factor = 0;
  float percent = 100.0f / (airtime_factor + 1.0f);
  // A factor of 2 gives 33.33 percent, 333 tenths, shown as "33.3%".
  int tenths = static_cast<int>(percent * 10.0f + 0.5f);
  replyf(reply, reply_size, "%s%d.%d%%", prefix, tenths / 10, tenths % 10);
}
