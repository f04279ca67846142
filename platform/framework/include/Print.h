#pragma once
// Text and byte output, the base of every stream of the framework.

#include <cstddef>
#include <cstdint>

enum { DEC = 10, HEX = 16, OCT = 8, BIN = 2 };

class Print {
public:
  virtual ~Print() = default;
  virtual size_t write(uint8_t c) = 0;
  virtual size_t write(const uint8_t* buf, size_t len);
  virtual int availableForWrite() { return 0; }
  virtual void flush() {}

  size_t write(const char* str);

  size_t print(const char* str);
  size_t print(char c);
  size_t print(unsigned char n, int base = DEC);
  size_t print(int n, int base = DEC);
  size_t print(unsigned int n, int base = DEC);
  size_t print(long n, int base = DEC);
  size_t print(unsigned long n, int base = DEC);
  size_t print(long long n, int base = DEC);
  size_t print(unsigned long long n, int base = DEC);
  // "nan", "inf", "ovf" beyond +-4294967040, else the value with `digits` decimals, rounded half up.
  size_t print(double n, int digits = 2);

  size_t println();
  size_t println(const char* str);
  size_t println(char c);
  size_t println(int n, int base = DEC);
  size_t println(unsigned int n, int base = DEC);
  size_t println(long n, int base = DEC);
  size_t println(unsigned long n, int base = DEC);
  size_t println(double n, int digits = 2);

  // Formatted output; anything beyond 255 characters is cut.
  size_t printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
  size_t printNumber(unsigned long long n, int base);
};
