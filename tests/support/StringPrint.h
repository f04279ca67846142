#pragma once
// A Print that keeps everything printed to it.

#include <Print.h>

#include <string>

class StringPrint : public Print {
 public:
  size_t write(uint8_t c) override {
    text.push_back(static_cast<char>(c));
    return 1;
  }
  using Print::write;
  std::string text;
};
