#include "HostClocks.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/random.h>

namespace roomclient {

namespace {
long long steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
} // namespace

SteadyMillis::SteadyMillis() : _start_ns(steadyNanos()) {}

unsigned long SteadyMillis::getMillis() {
  return static_cast<unsigned long>((steadyNanos() - _start_ns) / 1000000);
}

uint32_t SystemRTC::getCurrentTime() {
  long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return static_cast<uint32_t>(now + _offset);
}

void SystemRTC::setCurrentTime(uint32_t time) {
  _offset += static_cast<long long>(time) - static_cast<long long>(getCurrentTime());
}

void OsRandom::random(uint8_t* dest, size_t sz) {
  size_t done = 0;
  while (done < sz) {
    ssize_t n = getrandom(dest + done, sz - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort(); // no randomness means no keys: nothing sensible can go on
    done += size_t(n);
  }
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace roomclient
