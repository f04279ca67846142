// The idle wait: one poll() on a process-wide eventfd, plus the watched descriptors; in simulated time,
// the medium's wait on the same eventfd.

#include <Idle.h>

#include <climits>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" ssize_t __real_read(int fd, void* buf, size_t n);

namespace {

std::once_flag s_once;
int s_efd = -1;

std::mutex s_mu; // guards the three below
int s_watched[VOLLIN_MAX_WATCHED];
int s_nwatched = 0;
bool s_fdReady = false;

// Simulated time, set once at start.
VollinSimWait s_sim_wait = nullptr;
VollinSimNow s_sim_now = nullptr;
// Console input: bytes this thread read from standard input and has not yet handed over with a wake.
thread_local uint64_t t_console_read = 0;
std::mutex s_console_mu;         // guards the two below, and the eventfd's state between them
uint64_t s_console_woken = 0;    // bytes handed over with a wake
uint64_t s_console_reported = 0; // bytes the last wait reported as taken

// The event descriptor, created on first use. If it cannot be created it stays -1: poll() ignores a
// negative descriptor, so waits become plain sleeps and wakes do nothing.
int eventFd() {
  std::call_once(s_once, [] { s_efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
  return s_efd;
}

// Removes fd from the watch list; the last entry takes its place. Caller holds s_mu.
void removeWatched(int fd) {
  for (int i = 0; i < s_nwatched; i++) {
    if (s_watched[i] == fd) {
      s_watched[i] = s_watched[--s_nwatched];
      return;
    }
  }
}

void drain(int efd) {
  uint64_t value;
  while (read(efd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
  }
}

bool eventPending(int efd) {
  pollfd p{efd, POLLIN, 0};
  return efd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// The wait in simulated time. A wake already pending ends it at once; otherwise every byte handed over
// with a wake before now has been through a pass of the main loop, and counts as taken.
void simWait(uint32_t max_ms) {
  const int efd = eventFd();
  uint64_t taken;
  {
    std::lock_guard<std::mutex> lock(s_console_mu);
    if (eventPending(efd)) {
      drain(efd);
      return;
    }
    taken = s_console_reported = s_console_woken;
  }
  // The wait ends the moment millis() reaches its end, at the start of that millisecond: a timer then
  // fires at its own millisecond whatever woke the node before.
  const uint64_t ms = max_ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : max_ms;
  if (s_sim_wait((s_sim_now() / 1000u + ms) * 1000u, efd, taken) == 1) drain(efd);
}

void idleWait(uint32_t max_ms, bool watched) {
  if (max_ms == 0) return;
  if (s_sim_wait != nullptr) {
    simWait(max_ms);
    if (watched) {
      std::lock_guard<std::mutex> lock(s_mu);
      s_fdReady = false;
    }
    return;
  }

  struct pollfd fds[1 + VOLLIN_MAX_WATCHED];
  const int efd = eventFd();
  fds[0] = {efd, POLLIN, 0};
  int nfds = 1;
  if (watched) {
    std::lock_guard<std::mutex> lock(s_mu);
    for (int i = 0; i < s_nwatched; i++) fds[nfds++] = {s_watched[i], POLLIN | POLLRDHUP, 0};
  }

  const int timeout = max_ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(max_ms);
  const int ready = poll(fds, static_cast<nfds_t>(nfds), timeout);

  bool fd_ready = false;
  if (ready > 0) {
    if (fds[0].revents != 0) drain(efd);
    std::lock_guard<std::mutex> lock(s_mu);
    for (int i = 1; i < nfds; i++) {
      if (fds[i].revents == 0) continue;
      fd_ready = true;
      if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) removeWatched(fds[i].fd);
    }
  }
  if (watched) {
    std::lock_guard<std::mutex> lock(s_mu);
    s_fdReady = fd_ready;
  }
}

} // namespace

void vollin_wake() {
  const uint64_t one = 1;
  if (t_console_read > 0) {
    // The console bytes this thread read are the main thread's from this wake on.
    std::lock_guard<std::mutex> lock(s_console_mu);
    s_console_woken += t_console_read;
    t_console_read = 0;
    ssize_t ignored = write(eventFd(), &one, sizeof(one));
    (void)ignored;
    return;
  }
  ssize_t ignored = write(eventFd(), &one, sizeof(one));
  (void)ignored;
}

void vollin_follow(VollinSimWait wait, VollinSimNow now) {
  s_sim_now = now;
  s_sim_wait = wait;
}

uint64_t vollin_console_taken() {
  std::lock_guard<std::mutex> lock(s_console_mu);
  return s_console_reported;
}

// Standard input is the console: what a thread reads from it is counted until that thread wakes the
// idle wait. Every other read passes straight through.
extern "C" ssize_t __wrap_read(int fd, void* buf, size_t n) {
  const ssize_t got = __real_read(fd, buf, n);
  if (fd == 0 && got > 0) t_console_read += static_cast<uint64_t>(got);
  return got;
}

void vollin_idle(uint32_t max_ms) {
  idleWait(max_ms, true);
}

void vollin_idle_radio(uint32_t max_ms) {
  idleWait(max_ms, false);
}

void vollin_watch_fd(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(s_mu);
  removeWatched(fd);
  if (s_nwatched < VOLLIN_MAX_WATCHED) s_watched[s_nwatched++] = fd;
}

void vollin_unwatch_fd(int fd) {
  std::lock_guard<std::mutex> lock(s_mu);
  removeWatched(fd);
}

bool vollin_idle_fd_ready() {
  std::lock_guard<std::mutex> lock(s_mu);
  const bool ready = s_fdReady;
  s_fdReady = false;
  return ready;
}
