/*
 * Copies strings within a given size and converts numbers to and from text. ftoa works on the bits
 * of the float with integer arithmetic alone, while ftoa3 scales to thousandths and uses snprintf.
 * Both build the text in a scratch array, trim it there and then copy it to their own static
 * buffer.
 */
#include "TxtDataHelpers.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t NUM_BUF_SIZE = 16;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends the decimal digits of n.
char* putUnsigned(char* p, uint32_t n) {
  char rev[10];
  int k = 0;
  // Runs at least once, so 0 gives "0"; the largest value, 4294967295, just fills the ten places.
  do {
    rev[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (k > 0) *p++ = rev[--k];
  return p;
}

} // namespace

void StrHelper::strncpy(char* dest, const char* src, size_t buf_sz) {
  if (buf_sz == 0) return;
  size_t i = 0;
  while (i + 1 < buf_sz && src[i] != 0) {
    dest[i] = src[i];
    i++;
  }
  dest[i] = 0;
}

void StrHelper::strzcpy(char* dest, const char* src, size_t buf_sz) {
  if (buf_sz == 0) return;
  size_t i = 0;
  while (i + 1 < buf_sz && src[i] != 0) {
    dest[i] = src[i];
    i++;
  }
  std::memset(dest + i, 0, buf_sz - i);
}

bool StrHelper::isBlank(const char* str) {
  if (str == nullptr) return true;
  while (*str == ' ') str++;
  return *str == 0;
}

const char* StrHelper::ftoa(float f) {
  static char out[NUM_BUF_SIZE];
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  bool negative = (bits >> 31) != 0;
  int e = static_cast<int>((bits >> 23) & 0xFF) - 127;
  uint32_t mantissa = (bits & 0x7FFFFF) | 0x800000;

  if ((bits & 0x7FFFFFFF) == 0) {
    std::memcpy(out, "0.0", 4);
    return out;
  }
  // Covers magnitudes from 2^31 up, infinities and NaN (e is 128), and anything below 2^-23.
  if (e > 30 || e < -23) {
    std::memcpy(out, "0", 2);
    return out;
  }

  uint32_t integer, fraction; // fraction: 24 binary places
  if (e > 22) {
    integer = mantissa << (e - 23);
    fraction = 0;
  } else if (e >= 0) {
    integer = mantissa >> (23 - e);
    // For 2.5, e is 1 and the mantissa 0xA00000: the integer is 2 and the fraction 0x800000, one
    // half. Bits shifted out at the top belong to the integer part.
    fraction = (mantissa << (e + 1)) & 0xFFFFFF;
  } else {
    integer = 0;
    fraction = mantissa >> (-e - 1);
  }

  // Before trimming the seven digits the text can outgrow the result buffer: build it here first.
  char scratch[32];
  char* p = scratch;
  if (negative) *p++ = '-';
  p = putUnsigned(p, integer);
  *p++ = '.';
  char* first_digit = p;
  if (fraction == 0) {
    *p++ = '0';
  } else {
    // Each step moves one decimal digit above bit 24: 0x800000 * 10 = 0x5000000 gives 5 and leaves
    // 0. The fraction stays below 2^24, so the product fits 32 bits.
    for (int i = 0; i < 7; i++) {
      fraction *= 10;
      *p++ = static_cast<char>('0' + (fraction >> 24));
      fraction &= 0xFFFFFF;
    }
    while (p > first_digit + 1 && p[-1] == '0') p--;
  }
  *p = 0;
  // At most 15 characters remain: a large integer part leaves few fraction bits, hence few digits.
  strncpy(out, scratch, sizeof(out));
  return out;
}

const char* StrHelper::ftoa3(float f) {
  static char out[NUM_BUF_SIZE];
  double scaled = static_cast<double>(f) * 1000.0;
  // Together with the truncating cast this rounds halves away from zero.
  scaled += scaled < 0 ? -0.5 : 0.5;
  long long v = 0;
  if (std::isnan(scaled)) {
    v = 0;
  } else if (scaled >= 2147483647.0) {
    v = 2147483647;
  } else if (scaled <= -2147483647.0) {
    v = -2147483647;
  } else {
    v = static_cast<long long>(scaled); // truncation toward zero
  }
  long long mag = v < 0 ? -v : v;
  char scratch[32]; // at most "-2147483.647"
  // The sign comes from the rounded value, so -0.0004 shows as "0", not "-0".
  std::snprintf(scratch, sizeof(scratch), "%s%lld.%03lld", v < 0 ? "-" : "", mag / 1000, mag % 1000);
  size_t n = std::strlen(scratch);
  while (n > 0 && scratch[n - 1] == '0') scratch[--n] = 0;
  // The zero trim stops at the point, so "250.000" becomes "250." and keeps its integer zero.
  if (n > 0 && scratch[n - 1] == '.') scratch[--n] = 0;
  strncpy(out, scratch, sizeof(out));
  return out;
}

uint32_t StrHelper::fromHex(const char* src) {
  uint32_t value = 0;
  if (src == nullptr) return 0;
  // The terminator is no hex digit and ends the loop: "1F4" gives 500, while "0x12" stops at the x
  // and gives 0.
  for (int d; (d = hexDigit(*src)) >= 0; src++) value = (value << 4) | static_cast<uint32_t>(d);
  return value;
}
