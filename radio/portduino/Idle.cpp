// The idle wait: one poll() on a process-wide eventfd, plus the watched descriptors.

#include <Idle.h>

#include <climits>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::once_flag s_once;
int s_efd = -1;

std::mutex s_mu; // guards the three below
int s_watched[VOLLIN_MAX_WATCHED];
int s_nwatched = 0;
bool s_fdReady = false;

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

void idleWait(uint32_t max_ms, bool watched) {
  if (max_ms == 0) return;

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
  ssize_t ignored = write(eventFd(), &one, sizeof(one));
  (void)ignored;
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
