#pragma once
// The emulated SX1262 radio library: one emulated transceiver per process, joined to the simulated
// radio medium ("the ether") as one station.
//
// Call airlume_station_open() once, then airlume_open() for the chip. The chip's two output lines
// (DIO1 and BUSY) are reported through the callback, once for every change of level; the callback may
// run on the library's own thread. It may read levels with airlume_pin() but must not call
// airlume_transfer() or airlume_reset().

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define AIRLUME_EXPORT __attribute__((visibility("default")))
#else
#define AIRLUME_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opaque handle of an emulated chip.
typedef struct airlume_chip airlume_t;

// Reports a new level of an output line of the chip: pin 1 is DIO1, pin 2 is BUSY.
typedef void (*airlume_pin_cb)(void* user, int pin, int level);

// Joins the simulated medium as station `node`, with a UDP socket bound to `bind_addr` (dotted IPv4;
// null or empty means 127.0.0.1) and the medium server at `ether` ("HOST:PORT", optionally prefixed
// "udp://"). A null or empty `ether` runs the station alone: transmissions complete after their
// airtime and reach nobody. Returns 0 once the server has welcomed the station (or at once when
// alone), anything else on failure.
AIRLUME_EXPORT int airlume_station_open(int node, const char* bind_addr, const char* ether);

// Opens the chip in `slot` (only slot 0 exists). Returns null on failure or when it is already open.
AIRLUME_EXPORT airlume_t* airlume_open(int slot, airlume_pin_cb cb, void* user);

// The present level (0 or 1) of pin 1 (DIO1) or pin 2 (BUSY); 0 for any other pin.
AIRLUME_EXPORT int airlume_pin(airlume_t* chip, int pin);

// Resets the chip as its reset line would.
AIRLUME_EXPORT void airlume_reset(airlume_t* chip);

// One complete SPI exchange of `len` bytes: `out` is clocked in, `in` receives what the chip clocked
// out. The bytes are SX1262 command frames.
AIRLUME_EXPORT void airlume_transfer(airlume_t* chip, const uint8_t* out, size_t len, uint8_t* in);

// Simulated time: an optional addition. A program looks these names up at start (dlsym) and keeps
// the wall clock when the library has none of them.
//
// When the medium keeps simulated time, the program follows it: its clock is airlume_sim_now(), and
// where it would sleep it calls airlume_sim_idle(), which tells the medium and waits. The chip's
// timers then run on that clock too.
typedef struct airlume_sim_info {
  uint64_t start_epoch_s; // wall-clock seconds since 1970 at simulated time 0
  uint64_t seed;          // the medium's seed, for the program's own random numbers
} airlume_sim_info;

// 1 when the station joined a medium that keeps simulated time (and `info`, unless null, is filled);
// 0 when time is the wall clock's (also when the station runs alone).
AIRLUME_EXPORT int airlume_sim_clock(airlume_sim_info* info);
// Simulated microseconds now (0 when time is the wall clock's). Safe from any thread.
AIRLUME_EXPORT uint64_t airlume_sim_now(void);
// The program has nothing to do before `until_us` of simulated time unless something reaches it, and
// has taken `console_bytes` bytes of console input so far. Waits, handling what the medium sends on
// the calling thread (pin changes are reported on it too): returns 1 as soon as `wake_fd` (unless
// negative) is readable, 0 once simulated time has reached `until_us`. Call from one thread only.
AIRLUME_EXPORT int airlume_sim_idle(uint64_t until_us, int wake_fd, uint64_t console_bytes);

#ifdef __cplusplus
}
#endif
