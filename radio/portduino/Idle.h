#pragma once
// The main loop's idle wait and the wake that ends it.
//
// The main thread sleeps in vollin_idle() between passes of its loop; any thread (the radio's
// interrupt callback, the console's reader or listener) calls vollin_wake() when the main thread has
// something to handle. The wait can also watch a few descriptors, which the socket hooks register.

#include <cstdint>

// How many descriptors the idle wait can watch besides its own event descriptor.
constexpr int VOLLIN_MAX_WATCHED = 16;

// Ends the current idle wait, or the next one when nobody waits. Several wakes before a wait count as
// one. Callable from any thread; never blocks.
void vollin_wake();

// Waits up to max_ms milliseconds for a wake or a watched descriptor. 0 returns at once and leaves a
// pending wake pending; values from 2^31 on (UINT32_MAX means no deadline) wait 2147483647 ms at most.
void vollin_idle(uint32_t max_ms);

// The same wait on wakes alone, ignoring the watched descriptors.
void vollin_idle_radio(uint32_t max_ms);

// Adds a descriptor to the watch list (negative ones are ignored; watching one twice keeps one entry;
// a full list silently ignores it). A descriptor that hangs up or fails leaves the list by itself.
void vollin_watch_fd(int fd);
void vollin_unwatch_fd(int fd);

// Whether a watched descriptor became ready during the last watching wait; reading clears it.
bool vollin_idle_fd_ready();

// Simulated time. Once a wait is installed (at start, on the main thread, when the medium keeps
// simulated time), every idle wait tells the medium instead of sleeping: `wait(until_us, wake_fd,
// console_bytes)` returns 1 once wake_fd is readable (a wake) and 0 once simulated time `now()` has
// reached until_us, the start of the millisecond at which max_ms have passed by millis(); watched
// descriptors are not polled then. `now()` is the time millis() counts (in microseconds), so that a
// wait ends at the start of one of the node's own milliseconds wherever its clock began.
//
// console_bytes is the console input the main thread has taken: the bytes a thread read from standard
// input are counted as taken once that thread has woken the wait (the console reader wakes it after
// handing them over) and the main thread has then gone through its loop. A program linked with
// -Wl,--wrap=read (this library asks for it) counts them; so a script that wrote N bytes to the
// node's console knows when the node has taken them.
using VollinSimWait = int (*)(uint64_t until_us, int wake_fd, uint64_t console_bytes);
using VollinSimNow = uint64_t (*)();
void vollin_follow(VollinSimWait wait, VollinSimNow now);
// The console bytes taken as the last wait reported them.
uint64_t vollin_console_taken();
