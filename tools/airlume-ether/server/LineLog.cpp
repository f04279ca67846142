#include "server/LineLog.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace ether {

namespace {

// How long the end of the server waits for its last lines to be read.
constexpr std::chrono::milliseconds LAST_LINES_WAIT{1000};

// False when the descriptor took no more (a closed pipe: the thread holds SIGPIPE back).
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

} // namespace

struct LineLog::Shared {
  int fd;
  std::string prefix;
  size_t limit;
  std::mutex mu;
  std::condition_variable cv;
  std::string queue;    // whole lines waiting
  bool writing = false; // the thread is writing a batch taken from the queue
  bool stop = false;
  uint64_t dropped = 0;
  uint64_t dropped_told = 0;

  void run() {
    std::string batch;
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
      cv.wait(g, [this] { return stop || !queue.empty() || dropped > dropped_told; });
      if (queue.empty() && dropped == dropped_told) break; // stopping with everything written
      batch.swap(queue);
      if (dropped > dropped_told) {
        batch += prefix + std::to_string(dropped - dropped_told) +
                 " log lines dropped: standard error was not read in time\n";
        dropped_told = dropped;
      }
      writing = true;
      g.unlock();
      writeAll(fd, batch);
      batch.clear();
      g.lock();
      writing = false;
      cv.notify_all();
    }
  }
};

LineLog::LineLog(int fd, std::string prefix, size_t queue_bytes) : _shared(std::make_shared<Shared>()) {
  _shared->fd = fd;
  _shared->prefix = std::move(prefix);
  _shared->limit = queue_bytes;
  // Signals meant for the server reach its own thread, and a reader that went away costs a failed
  // write here rather than the process.
  sigset_t block, before;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &before);
  std::thread([shared = _shared] { shared->run(); }).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

LineLog::~LineLog() {
  flush(LAST_LINES_WAIT);
  std::lock_guard<std::mutex> g(_shared->mu);
  _shared->stop = true;
  _shared->cv.notify_all();
  // A thread still blocked on a reader keeps what it shares alive and ends with the process.
}

void LineLog::write(const std::string& line) {
  Shared& s = *_shared;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.queue.size() + s.prefix.size() + line.size() + 1 > s.limit) {
      s.dropped++;
      return;
    }
    s.queue += s.prefix;
    s.queue += line;
    s.queue += '\n';
  }
  s.cv.notify_all();
}

bool LineLog::flush(std::chrono::milliseconds within) {
  Shared& s = *_shared;
  std::unique_lock<std::mutex> g(s.mu);
  return s.cv.wait_for(g, within,
                       [&s] { return s.queue.empty() && !s.writing && s.dropped == s.dropped_told; });
}

uint64_t LineLog::dropped() const {
  std::lock_guard<std::mutex> g(_shared->mu);
  return _shared->dropped;
}

} // namespace ether
