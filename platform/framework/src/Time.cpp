// The framework's time: millis() and micros() from their first call, and sleeping, all through a
// replaceable clock.

#include "Arduino.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sched.h>

namespace {

class MonotonicClock : public HostClock {
 public:
  uint64_t nowMicros() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  }
  void sleepMicros(uint64_t us) override {
    if (us == 0) {
      sched_yield();
      return;
    }
    timespec left;
    left.tv_sec = static_cast<time_t>(us / 1000000u);
    left.tv_nsec = static_cast<long>(us % 1000000u) * 1000;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

MonotonicClock s_monotonic;
std::atomic<HostClock*> s_clock{&s_monotonic};
// The reading of the clock at the first call of millis() or micros(); valid once s_started is set.
std::atomic<uint64_t> s_epoch{0};
std::atomic<bool> s_started{false};

uint64_t elapsedMicros() {
  uint64_t now = s_clock.load()->nowMicros();
  if (!s_started.load(std::memory_order_acquire)) {
    uint64_t expected = 0;
    s_epoch.compare_exchange_strong(expected, now);
    s_started.store(true, std::memory_order_release);
  }
  uint64_t epoch = s_epoch.load();
  return now > epoch ? now - epoch : 0;
}

} // namespace

void setHostClock(HostClock* clock) {
  s_clock.store(clock ? clock : &s_monotonic);
  s_epoch.store(0);
  s_started.store(false);
}

HostClock& hostClock() {
  return *s_clock.load();
}

unsigned long millis() {
  return static_cast<unsigned long>(elapsedMicros() / 1000u);
}
unsigned long micros() {
  return static_cast<unsigned long>(elapsedMicros());
}

void delay(unsigned long ms) {
  if (gpioAnyBound()) gpioIdle();
  hostClock().sleepMicros(static_cast<uint64_t>(ms) * 1000u);
}

void delayMicroseconds(unsigned int us) {
  hostClock().sleepMicros(us);
}

void yield() {
  hostClock().sleepMicros(0);
}
