// Text output: numbers in any base, fixed-point floats, bounded printf.

#include "Print.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// Beyond this many decimals a double has no digits left to show; further decimals print as 0.
constexpr int MAX_EXACT_DECIMALS = 18;
} // namespace

size_t Print::write(const uint8_t* buf, size_t len) {
  size_t n = 0;
  while (n < len && write(buf[n])) n++;
  return n;
}

size_t Print::write(const char* str) {
  if (str == nullptr) return 0;
  return write(reinterpret_cast<const uint8_t*>(str), strlen(str));
}

size_t Print::print(const char* str) {
  return write(str);
}
size_t Print::print(char c) {
  return write(static_cast<uint8_t>(c));
}
size_t Print::print(unsigned char n, int base) {
  return printNumber(n, base);
}
size_t Print::print(unsigned int n, int base) {
  return printNumber(n, base);
}
size_t Print::print(unsigned long n, int base) {
  return printNumber(n, base);
}
size_t Print::print(unsigned long long n, int base) {
  return printNumber(n, base);
}
size_t Print::print(int n, int base) {
  return printSigned(n, static_cast<unsigned int>(n), base);
}
size_t Print::print(long n, int base) {
  return printSigned(n, static_cast<unsigned long>(n), base);
}
size_t Print::print(long long n, int base) {
  return printSigned(n, static_cast<unsigned long long>(n), base);
}

size_t Print::printSigned(long long n, unsigned long long twos, int base) {
  if (base < 2 || base > 36) base = 10;
  if (base != 10 || n >= 0) return printNumber(twos, base);
  // The magnitude of the most negative value still fits the unsigned type.
  return write('-') + printNumber(0ULL - static_cast<unsigned long long>(n), 10);
}

size_t Print::printNumber(unsigned long long n, int base) {
  if (base < 2 || base > 36) base = 10;
  char digits[64]; // base 2 of 64 bits at most
  size_t len = 0;
  do {
    unsigned d = static_cast<unsigned>(n % base);
    digits[len++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    n /= base;
  } while (n > 0);
  char out[64];
  for (size_t i = 0; i < len; i++) out[i] = digits[len - 1 - i];
  return write(out, len);
}

size_t Print::print(double n, int digits) {
  if (std::isnan(n)) return print("nan");
  if (std::isinf(n)) return print("inf");
  if (n > FLOAT_PRINT_LIMIT || n < -FLOAT_PRINT_LIMIT) return print("ovf");
  if (digits < 0) digits = 0;

  size_t count = 0;
  if (n < 0) {
    count += print('-');
    n = -n;
  }
  // The integer part and the fraction are exact in a double; the fraction is scaled to an integer
  // count of the last printed decimal and rounded half up. An exact tie stays exact in long double.
  double whole = std::floor(n);
  double fraction = n - whole;
  int exact = digits < MAX_EXACT_DECIMALS ? digits : MAX_EXACT_DECIMALS;
  long double scale = 1.0L;
  for (int i = 0; i < exact; i++) scale *= 10.0L;
  unsigned long long integer = static_cast<unsigned long long>(whole);
  unsigned long long decimals =
      static_cast<unsigned long long>(std::floor(static_cast<long double>(fraction) * scale + 0.5L));
  if (static_cast<long double>(decimals) >= scale) { // rounding carried into the integer part
    integer += 1;
    decimals = 0;
  }
  count += printNumber(integer, 10);
  if (digits == 0) return count;

  count += print('.');
  char text[MAX_EXACT_DECIMALS];
  for (int i = exact - 1; i >= 0; i--) {
    text[i] = static_cast<char>('0' + decimals % 10);
    decimals /= 10;
  }
  count += write(text, static_cast<size_t>(exact));
  for (int i = exact; i < digits; i++) count += print('0');
  return count;
}

size_t Print::println() {
  return write("\r\n");
}
size_t Print::println(const char* str) {
  return print(str) + println();
}
size_t Print::println(char c) {
  return print(c) + println();
}
size_t Print::println(unsigned char n, int base) {
  return print(n, base) + println();
}
size_t Print::println(int n, int base) {
  return print(n, base) + println();
}
size_t Print::println(unsigned int n, int base) {
  return print(n, base) + println();
}
size_t Print::println(long n, int base) {
  return print(n, base) + println();
}
size_t Print::println(unsigned long n, int base) {
  return print(n, base) + println();
}
size_t Print::println(long long n, int base) {
  return print(n, base) + println();
}
size_t Print::println(unsigned long long n, int base) {
  return print(n, base) + println();
}
size_t Print::println(double n, int digits) {
  return print(n, digits) + println();
}

size_t Print::printf(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  int len = vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  if (len <= 0) return 0;
  size_t n = static_cast<size_t>(len) < sizeof(buf) ? static_cast<size_t>(len) : sizeof(buf) - 1;
  return write(reinterpret_cast<const uint8_t*>(buf), n);
}
