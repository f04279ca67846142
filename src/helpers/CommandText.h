#pragma once
// Small parsers for the text of console commands. All work in place on the caller's buffer.

// Value of the leading decimal digits; no sign, no spaces, no overflow check (0 if none).
unsigned int _atoi(const char* text);
// False if the text holds any of [ ] \ : , ? *
bool isValidName(const char* text);
// The first character that is not a space.
char* skipSpaces(char* s);
// Overwrites trailing spaces with NUL.
void rtrimSpaces(char* s);
// The next space-separated token at *cursor, or null at the end. The space after it becomes NUL and
// the cursor moves past it.
char* takeToken(char** cursor);
// Cuts tok at its first '|' or ','; returns the text after it with spaces trimmed, or null if there
// is no separator.
char* splitNameJump(char* tok);

#include <cstddef>

// Whether text begins with prefix (compared over the prefix's length).
bool startsWith(const char* text, const char* prefix);
// Whether text begins with word followed by the end or a space.
bool startsWithWord(const char* text, const char* word);
// printf into a reply buffer of reply_size bytes, cut to fit and always terminated.
void replyf(char* reply, size_t reply_size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Whether every character is a hex digit (true for an empty text).
bool allHexDigits(const char* text);
// prefix followed by the duty cycle 100 / (airtime_factor + 1) in percent, rounded to tenths: "%d.%d%%".
void dutyCycleText(char* reply, size_t reply_size, const char* prefix, float airtime_factor);
