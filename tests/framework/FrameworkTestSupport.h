#pragma once
// What the framework's tests share: a clock the test moves, and from the test kit a Print that keeps
// its text and a temporary directory that is removed afterwards.

#include <Arduino.h>
#include <PortduinoEntry.h>

#include <StringPrint.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using testkit::TempDir;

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
