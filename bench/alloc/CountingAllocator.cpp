// A counting allocator to preload into a program (LD_PRELOAD): every malloc, calloc, realloc,
// aligned allocation and operator new of the process is counted while counting is on, then handed to
// the C library. SIGUSR1 turns counting on (from zero), SIGUSR2 writes the figures so far as one line
// "allocations N bytes B" to the file named by VARNHOLT_ALLOC_REPORT (standard error when unset).
// With VARNHOLT_ALLOC_TRACE=1 each counted allocation also writes its call stack to standard error.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <new>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
char* getenv(const char*);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::atomic<long> g_bytes{0};
int g_report_fd = 2;
bool g_trace = false;
thread_local bool t_tracing = false;

void trace() {
  if (t_tracing) return; // the stack walk may allocate the first time
  t_tracing = true;
  void* frames[24];
  int n = backtrace(frames, 24);
  static const char kHead[] = "--- counted allocation\n";
  (void)!write(2, kHead, sizeof(kHead) - 1);
  backtrace_symbols_fd(frames, n, 2);
  t_tracing = false;
}

void note(size_t n) {
  if (!g_counting.load(std::memory_order_relaxed) || t_tracing) return;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
  if (g_trace) trace();
}

// Decimal digits of v at the end of buf; returns where they start.
char* decimal(char* end, long v) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return p;
}

void append(char*& at, const char* text) {
  while (*text) *at++ = *text++;
}

void onStart(int) {
  g_allocations = 0;
  g_bytes = 0;
  g_counting = true;
}

void onReport(int) {
  int saved = errno;
  char line[96], digits[24];
  char* at = line;
  append(at, "allocations ");
  char* end = digits + sizeof(digits) - 1;
  *end = 0;
  append(at, decimal(end, g_allocations.load()));
  append(at, " bytes ");
  append(at, decimal(end, g_bytes.load()));
  append(at, "\n");
  (void)!write(g_report_fd, line, static_cast<size_t>(at - line));
  errno = saved;
}

__attribute__((constructor)) void install() {
  const char* report = getenv("VARNHOLT_ALLOC_REPORT");
  if (report != nullptr && *report != 0) {
    int fd = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) g_report_fd = fd;
  }
  const char* tr = getenv("VARNHOLT_ALLOC_TRACE");
  g_trace = tr != nullptr && tr[0] == '1';
  struct sigaction sa {};
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = onStart;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onReport;
  sigaction(SIGUSR2, &sa, nullptr);
}

void* alignedOrThrow(size_t n, size_t align) {
  note(n);
  void* p = __libc_memalign(align, n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* plainOrThrow(size_t n) {
  note(n);
  void* p = __libc_malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

} // namespace

extern "C" void* malloc(size_t n) {
  note(n);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t n) {
  note(a * n);
  return __libc_calloc(a, n);
}
extern "C" void* realloc(void* p, size_t n) {
  note(n);
  return __libc_realloc(p, n);
}
extern "C" void* aligned_alloc(size_t align, size_t n) {
  note(n);
  return __libc_memalign(align, n);
}
extern "C" void* memalign(size_t align, size_t n) {
  note(n);
  return __libc_memalign(align, n);
}
extern "C" void* valloc(size_t n) {
  note(n);
  return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n);
}
extern "C" int posix_memalign(void** out, size_t align, size_t n) {
  note(n);
  *out = __libc_memalign(align, n);
  return *out != nullptr ? 0 : ENOMEM;
}

// operator new comes here directly, so that it is counted once whichever way the C++ library
// reaches the allocator.
void* operator new(size_t n) {
  return plainOrThrow(n);
}
void* operator new[](size_t n) {
  return plainOrThrow(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  note(n);
  return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  note(n);
  return __libc_malloc(n == 0 ? 1 : n);
}
void* operator new(size_t n, std::align_val_t a) {
  return alignedOrThrow(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return alignedOrThrow(n, static_cast<size_t>(a));
}
