/*
 * Supplies milliseconds, calendar time and random bytes, either from the operating system or from
 * one simulated source shared by the whole process. useSimulatedTime() makes the switch, and each
 * reader checks it on every call, so objects built earlier follow it too.
 */
#include "HostClocks.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/random.h>

namespace roomclient {

namespace {

// A non-null now_us is the switch itself. The source pointer is kept and handed back on each
// reading, so it must stay valid as long as time is read.
struct Simulated {
  uint64_t (*now_us)(const void*) = nullptr;
  const void* source = nullptr;
  uint64_t start_epoch_s = 0;
  uint64_t random_state = 0;
  bool on() const { return now_us != nullptr; }
  uint64_t nowUs() const { return now_us(source); }
} s_sim;

long long steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
} // namespace

void useSimulatedTime(uint64_t (*now_us)(const void*), const void* source, uint64_t start_epoch_s,
                      uint64_t seed, uint32_t node_id) {
  s_sim.now_us = now_us;
  s_sim.source = source;
  s_sim.start_epoch_s = start_epoch_s;
  // Shifting the id and setting the low bit gives each node its own odd number (3 becomes 7), so
  // nodes sharing a seed start from different states.
  s_sim.random_state = seed * 0xC2B2AE3D27D4EB4Full ^ (uint64_t(node_id) << 1 | 1);
}

bool simulatedTime() {
  return s_sim.on();
}

SteadyMillis::SteadyMillis() : _start_ns(steadyNanos()) {}

unsigned long SteadyMillis::getMillis() {
  // Not relative to _start_ns: simulated milliseconds count from the source's own zero.
  if (s_sim.on()) return static_cast<unsigned long>(s_sim.nowUs() / 1000);
  return static_cast<unsigned long>((steadyNanos() - _start_ns) / 1000000);
}

uint32_t SystemRTC::getCurrentTime() {
  long long now = s_sim.on() ? static_cast<long long>(s_sim.start_epoch_s + s_sim.nowUs() / 1000000)
                             : std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  return static_cast<uint32_t>(now + _offset);
}

void SystemRTC::setCurrentTime(uint32_t time) {
  // The current reading already includes the old offset, so the difference is added to it: reading
  // 1000 and setting 1600 adds 600.
  _offset += static_cast<long long>(time) - static_cast<long long>(getCurrentTime());
}

void OsRandom::random(uint8_t* dest, size_t sz) {
  if (s_sim.on()) {
    while (sz > 0) {
      // Each step yields eight bytes, lowest first, and the unused ones are discarded: a request
      // for 10 bytes takes two steps.
      uint64_t z = (s_sim.random_state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      for (int i = 0; i < 8 && sz > 0; i++, sz--) *dest++ = uint8_t(z >> (8 * i));
    }
    return;
  }
  size_t done = 0;
  while (done < sz) {
    // May deliver fewer bytes than asked for, hence the loop.
    ssize_t n = getrandom(dest + done, sz - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort(); // no randomness means no keys: nothing sensible can go on
    done += size_t(n);
  }
}

double wallSeconds() {
  if (s_sim.on()) return double(s_sim.start_epoch_s) + double(s_sim.nowUs()) / 1e6;
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace roomclient
