#pragma once
// Bounded string copies and the number formats in which settings are shown.

#include <cstddef>
#include <cstdint>

class StrHelper {
 public:
  // Copies up to buf_sz - 1 characters and terminates; the rest of dest is not touched. buf_sz >= 1.
  static void strncpy(char* dest, const char* src, size_t buf_sz);
  // Like strncpy, but zero-fills the rest: all buf_sz bytes are written.
  static void strzcpy(char* dest, const char* src, size_t buf_sz);
  // True for an empty string or one of spaces only.
  static bool isBlank(const char* str);
  // Exact binary value with up to seven truncated decimals ("869.6179809", "1.0", "0" when out of
  // range). The text lives in a buffer of the function, overwritten by the next call.
  static const char* ftoa(float f);
  // Rounded to three decimals, trailing zeros and point removed ("62.5", "250"). Own buffer, same rule.
  static const char* ftoa3(float f);
  // Value of the leading hex digits of src; 0 when there are none. Only the last eight digits count.
  static uint32_t fromHex(const char* src);
};
