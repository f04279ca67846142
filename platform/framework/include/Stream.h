#pragma once
// A byte source that is also a Print.

#include "Print.h"

class Stream : public Print {
 public:
  virtual int available() = 0;
  virtual int read() = 0; // -1 when nothing is there
  virtual int peek() = 0;

  void setTimeout(unsigned long ms) { _timeout_ms = ms; }
  unsigned long getTimeout() const { return _timeout_ms; }
  // Reads up to n bytes; stops early after a gap of the timeout (1000 ms) with nothing to read.
  // Returns the count. Sources that know where their data ends (files) override it to never wait.
  virtual size_t readBytes(uint8_t* buf, size_t n);
  size_t readBytes(char* buf, size_t n) { return readBytes(reinterpret_cast<uint8_t*>(buf), n); }

 protected:
  // One byte, waiting up to the timeout for it; -1 when none came.
  int timedRead();
  unsigned long _timeout_ms = 1000;
};
