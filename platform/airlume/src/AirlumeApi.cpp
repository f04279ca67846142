// The library's C interface: one station and one chip per process.

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "Station.h"
#include "airlume.h"

struct airlume_chip {
  airlume::Station* station;
};

namespace {

std::mutex g_mu;
// Never destroyed: the station's thread may call back into the program until the process ends, and
// leaving is done by the exit handler below.
airlume::Station* g_station = nullptr;
// The same, for the calls of simulated time, which come without the lock from any thread.
std::atomic<airlume::Station*> g_sim_station{nullptr};
airlume_chip g_chip{nullptr};
bool g_exit_handler = false;

void leaveAtExit() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_station != nullptr) g_station->close();
}

// Opens the process's station; the caller holds g_mu.
int openStation(int node, const char* bind_addr, const char* ether) {
  if (g_station == nullptr) g_station = new (std::nothrow) airlume::Station;
  if (g_station == nullptr || g_station->isOpen()) return -1;
  if (g_station->open(uint32_t(node), bind_addr, ether) != 0) return -1;
  g_sim_station = g_station;
  if (!g_exit_handler) g_exit_handler = atexit(leaveAtExit) == 0;
  return 0;
}

} // namespace

extern "C" {

int airlume_station_open(int node, const char* bind_addr, const char* ether) {
  try {
    std::lock_guard<std::mutex> lock(g_mu);
    return openStation(node, bind_addr, ether);
  } catch (...) {
    return -1;
  }
}

airlume_t* airlume_open(int slot, airlume_pin_cb cb, void* user) {
  if (slot != 0) return nullptr;
  try {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_chip.station != nullptr) return nullptr;
    // Without a station the chip runs alone.
    if ((g_station == nullptr || !g_station->isOpen()) && openStation(0, nullptr, nullptr) != 0)
      return nullptr;
    if (!g_station->openChip(cb, user)) return nullptr;
    g_chip.station = g_station;
    return &g_chip;
  } catch (...) {
    return nullptr;
  }
}

int airlume_pin(airlume_t* chip, int pin) {
  if (chip == nullptr || chip->station == nullptr) return 0;
  return chip->station->pin(pin);
}

void airlume_reset(airlume_t* chip) {
  if (chip == nullptr || chip->station == nullptr) return;
  chip->station->reset();
}

int airlume_sim_clock(airlume_sim_info* info) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_station == nullptr || !g_station->isOpen() || !g_station->simulated()) return 0;
  if (info != nullptr) {
    info->start_epoch_s = g_station->simWelcome().start_epoch_s;
    info->seed = g_station->simWelcome().seed;
  }
  return 1;
}

uint64_t airlume_sim_now(void) {
  airlume::Station* st = g_sim_station.load();
  return st != nullptr ? st->simNow() : 0;
}

int airlume_sim_idle(uint64_t until_us, int wake_fd, uint64_t console_bytes) {
  airlume::Station* st = g_sim_station.load();
  if (st == nullptr) return 0;
  return st->simIdle(until_us, wake_fd, console_bytes);
}

void airlume_transfer(airlume_t* chip, const uint8_t* out, size_t len, uint8_t* in) {
  if (chip == nullptr || chip->station == nullptr) {
    if (in != nullptr && len > 0) std::fill(in, in + len, uint8_t(0));
    return;
  }
  chip->station->transfer(out, len, in);
}

} // extern "C"
