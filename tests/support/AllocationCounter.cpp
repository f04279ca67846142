/*
 * Takes the place of malloc and its relatives: each calls note() and passes the request to the C
 * library's own __libc_ function. note() adds to g_allocations only while g_depth is above zero,
 * and the scopes move g_depth up and down.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<long> g_allocations{0};
std::atomic<int> g_depth{0};

void note() {
  if (g_depth.load(std::memory_order_relaxed) > 0) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

namespace alloc_count {
void reset() {
  g_allocations = 0;
}
long count() {
  return g_allocations.load();
}
Counting::Counting() {
  g_depth++;
}
Counting::~Counting() {
  g_depth--;
}
// Inside one Counting scope the depth goes from 1 to 0, and the destructor brings it back.
Paused::Paused() {
  g_depth--;
}
Paused::~Paused() {
  g_depth++;
}
} // namespace alloc_count

// The C allocator's entry points, counted and passed on.
extern "C" void* malloc(size_t n) {
  note();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t n) {
  note();
  return __libc_calloc(a, n);
}
extern "C" void* realloc(void* p, size_t n) {
  note();
  return __libc_realloc(p, n);
}
extern "C" void* aligned_alloc(size_t align, size_t n) {
  note();
  return __libc_memalign(align, n);
}
extern "C" void* memalign(size_t align, size_t n) {
  note();
  return __libc_memalign(align, n);
}
extern "C" int posix_memalign(void** out, size_t align, size_t n) {
  note();
  *out = __libc_memalign(align, n);
  // posix_memalign reports failure through its result, not through a null return.
  return *out != nullptr ? 0 : ENOMEM;
}
