#pragma once
// What the framework's tests share: a clock the test moves, a Print that keeps its text, and a
// scratch directory that is removed afterwards.

#include <Arduino.h>
#include <PortduinoEntry.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Time passes only when something sleeps (or the test says so).
class FakeHostClock : public HostClock {
 public:
  uint64_t now_us = 1000000;
  uint64_t slept_us = 0;
  int sleeps = 0;
  uint64_t nowMicros() override { return now_us; }
  void sleepMicros(uint64_t us) override {
    now_us += us;
    slept_us += us;
    sleeps++;
  }
};

// Installs a FakeHostClock for the life of the fixture.
class FakeClockTest : public ::testing::Test {
 protected:
  FakeHostClock clock;
  void SetUp() override { setHostClock(&clock); }
  void TearDown() override { setHostClock(nullptr); }
};

class StringPrint : public Print {
 public:
  std::string text;
  size_t write(uint8_t c) override {
    text.push_back(static_cast<char>(c));
    return 1;
  }
  using Print::write;
};

// A fresh directory below the system's temporary directory, deleted with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/framework-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    portduinoEraseBelow(path.c_str());
    rmdir(path.c_str());
  }
  std::string sub(const char* rel) const { return path + rel; }
  std::string path;
};
