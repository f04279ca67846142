#pragma once
// Text and byte output, the base of every stream of the framework.

#include <cstddef>
#include <cstdint>

enum { DEC = 10, HEX = 16, OCT = 8, BIN = 2 };

class Print {
 public:
  virtual ~Print() = default;
  virtual size_t write(uint8_t c) = 0;
  // Writes byte by byte until one is refused; returns how many were taken.
  virtual size_t write(const uint8_t* buf, size_t len);
  virtual int availableForWrite() { return 0; }
  virtual void flush() {}

  size_t write(const char* str);
  size_t write(const char* buf, size_t len) { return write(reinterpret_cast<const uint8_t*>(buf), len); }

  // Integers in a base from 2 to 36 (any other base means 10), upper-case digits. Negative values
  // print a minus sign in base 10 and their two's complement in the other bases.
  size_t print(const char* str);
  size_t print(char c);
  size_t print(unsigned char n, int base = DEC);
  size_t print(int n, int base = DEC);
  size_t print(unsigned int n, int base = DEC);
  size_t print(long n, int base = DEC);
  size_t print(unsigned long n, int base = DEC);
  size_t print(long long n, int base = DEC);
  size_t print(unsigned long long n, int base = DEC);
  // Largest magnitude print(double) writes as a number.
  static constexpr double FLOAT_PRINT_LIMIT = 4294967040.0;
  // "nan", "inf", "ovf" beyond +-FLOAT_PRINT_LIMIT, else sign, integer part and `digits` decimals,
  // rounded half up. A double holds no more than 18 decimals: it is rounded there and further
  // decimals are 0.
  size_t print(double n, int digits = 2);

  // Each println ends the line with "\r\n".
  size_t println();
  size_t println(const char* str);
  size_t println(char c);
  size_t println(unsigned char n, int base = DEC);
  size_t println(int n, int base = DEC);
  size_t println(unsigned int n, int base = DEC);
  size_t println(long n, int base = DEC);
  size_t println(unsigned long n, int base = DEC);
  size_t println(long long n, int base = DEC);
  size_t println(unsigned long long n, int base = DEC);
  size_t println(double n, int digits = 2);

  // Formatted output; anything beyond 255 characters is cut.
  size_t printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  size_t printNumber(unsigned long long n, int base);
  size_t printSigned(long long n, unsigned long long twos, int base);
};
