#pragma once
// Simulated time for the whole node process. When the medium keeps the clock (the emulated chip's
// library says so through its optional simulated-time calls, looked up at start), the node follows
// it without a change to its own code:
//   - the framework's clock (millis, micros, delay, yield, stream time-outs) reads simulated time, and
//     its sleeps are waits on the medium;
//   - the idle wait tells the medium until when the node has nothing to do;
//   - the wall clock (time()) is the medium's start epoch plus simulated time;
//   - the operating system's random bytes (getrandom(), for new keys) are a sequence drawn from the
//     medium's seed and the node id, so a run repeats with its keys.
// The last two are link-time wrappers (-Wl,--wrap=time,--wrap=getrandom, asked for by this library);
// with the wall clock they pass straight through.

#include <cstddef>
#include <cstdint>

namespace sim_time {

// Looks the calls up in the loaded chip library; when its station joined a medium that keeps
// simulated time, makes the process follow it and returns true. Call once, from the main thread, after
// the station has joined.
bool follow(uint32_t node_id);
bool following();

// The wall clock in simulated time: seconds since 1970.
uint64_t wallSeconds();
// The random bytes of simulated time.
void fillRandom(uint8_t* out, size_t n);

} // namespace sim_time
