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
