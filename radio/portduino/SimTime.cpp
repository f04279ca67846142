// Simulated time for the node process: the chip library's optional calls behind the framework's
// clock, the idle wait, the wall clock and the random bytes.

#include <Arduino.h>
#include <HostClock.h>
#include <Idle.h>
#include <SimTime.h>

#include <airlume.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <sched.h>
#include <sys/random.h>

extern "C" time_t __real_time(time_t* t);
extern "C" ssize_t __real_getrandom(void* buf, size_t n, unsigned int flags);

namespace {

using ClockFn = int (*)(airlume_sim_info*);
using NowFn = uint64_t (*)();
using IdleFn = int (*)(uint64_t, int, uint64_t);

NowFn s_now = nullptr;
IdleFn s_idle = nullptr;
std::atomic<bool> s_following{false};
uint64_t s_epoch_s = 0;
std::thread::id s_main;

std::mutex s_random_mu;
uint64_t s_random_state = 0;

// Sleeping in simulated time is waiting on the medium, wakes aside, until the time has come. Only the
// main thread speaks to the medium; another thread that sleeps sleeps on the wall clock.
class SimulatedClock : public HostClock {
 public:
  uint64_t nowMicros() override { return s_now(); }
  void sleepMicros(uint64_t us) override {
    if (std::this_thread::get_id() != s_main) {
      timespec ts{time_t(us / 1000000u), long(us % 1000000u) * 1000};
      nanosleep(&ts, nullptr);
      return;
    }
    // A yield lets the rest of the simulation move: a loop that yields while it waits for the chip
    // then sees time pass.
    if (us == 0) us = YIELD_US;
    const uint64_t until = s_now() + us;
    while (s_now() < until) s_idle(until, -1, vollin_console_taken());
  }

  static constexpr uint64_t YIELD_US = 1000;
};

SimulatedClock s_clock;

// The idle wait counts on the time millis() counts: a node's milliseconds begin where its clock began,
// wherever that is in the medium's. Its waits end at the medium's time of the same moment.
uint64_t nodeMicros() {
  return uint64_t(micros());
}

int waitOnMedium(uint64_t until_us, int wake_fd, uint64_t console_bytes) {
  const uint64_t began = s_now() - nodeMicros();
  return s_idle(began + until_us, wake_fd, console_bytes);
}

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

} // namespace

namespace sim_time {

bool follow(uint32_t node_id) {
  auto clock = reinterpret_cast<ClockFn>(dlsym(RTLD_DEFAULT, "airlume_sim_clock"));
  auto now = reinterpret_cast<NowFn>(dlsym(RTLD_DEFAULT, "airlume_sim_now"));
  auto idle = reinterpret_cast<IdleFn>(dlsym(RTLD_DEFAULT, "airlume_sim_idle"));
  airlume_sim_info info{};
  if (clock == nullptr || now == nullptr || idle == nullptr || clock(&info) != 1) return false;
  s_now = now;
  s_idle = idle;
  s_epoch_s = info.start_epoch_s;
  s_main = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(s_random_mu);
    // Another stream than the chip's, from the same seed and node.
    s_random_state = info.seed * 0xD1B54A32D192ED03ull ^ (uint64_t(node_id) << 1 | 1);
  }
  setHostClock(&s_clock);
  vollin_follow(waitOnMedium, nodeMicros);
  s_following = true;
  return true;
}

bool following() {
  return s_following.load();
}

uint64_t wallSeconds() {
  return s_epoch_s + s_now() / 1000000u;
}

void fillRandom(uint8_t* out, size_t n) {
  std::lock_guard<std::mutex> lock(s_random_mu);
  while (n > 0) {
    uint64_t v = splitmix(s_random_state);
    for (int i = 0; i < 8 && n > 0; i++, n--) *out++ = uint8_t(v >> (8 * i));
  }
}

} // namespace sim_time

extern "C" time_t __wrap_time(time_t* t) {
  if (!sim_time::following()) return __real_time(t);
  const time_t now = time_t(sim_time::wallSeconds());
  if (t != nullptr) *t = now;
  return now;
}

extern "C" ssize_t __wrap_getrandom(void* buf, size_t n, unsigned int flags) {
  if (!sim_time::following()) return __real_getrandom(buf, n, flags);
  sim_time::fillRandom(static_cast<uint8_t*>(buf), n);
  return ssize_t(n);
}
