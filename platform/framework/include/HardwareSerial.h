#pragma once
// The framework's serial port base: a Stream that is started with a baud rate.

#include "Stream.h"

#define SERIAL_8N1 0x413

class HardwareSerial : public Stream {
 public:
  size_t write(uint8_t c) override = 0;
  size_t write(const uint8_t* buf, size_t len) override = 0;
  void flush() override = 0;
  int available() override = 0;
  int read() override = 0;
  int peek() override = 0;
  virtual void begin(unsigned long baud) = 0;
  virtual void begin(unsigned long baud, uint16_t config) = 0;
  virtual void end() = 0;
  virtual explicit operator bool() = 0;
  using Print::write;
};
