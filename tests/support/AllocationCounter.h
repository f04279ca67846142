#pragma once
// Counts heap allocations made while counting is on. Linking this library replaces the C allocator's
// entry points (operator new comes through malloc), so a test can show that some code takes nothing
// from the heap. Not for sanitizer builds: their allocator must stay in place.

namespace alloc_count {

void reset();
long count();

// Counting is on while at least one Counting scope is open and no Paused scope is.
struct Counting {
  Counting();
  ~Counting();
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;
};

// Leaves out what happens inside it, e.g. a test fake's own bookkeeping.
struct Paused {
  Paused();
  ~Paused();
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
};

} // namespace alloc_count
