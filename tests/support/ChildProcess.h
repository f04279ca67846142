#pragma once
// A program a test starts: its standard input on a pipe, its standard output and error each collected
// by a reader thread, every wait bounded by a deadline, and the process stopped (SIGTERM, then
// SIGKILL) when the object goes. A child is also killed when the thread that started it ends (so a
// crashed test leaves nothing running): start children from the test's own thread. Failures to start
// throw, which a test reports as an error.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

using std::chrono::milliseconds;

// The build's program `name` ("<build>/bin/<name>").
std::string programPath(const std::string& name);

// Calls `done` every millisecond until it holds or `within` has passed; true once it held.
bool waitUntil(const std::function<bool()>& done, milliseconds within);

// Changes to a child's environment: a value sets the variable, std::nullopt removes it; every other
// variable is inherited.
using Environment = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
               const Environment& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes to its standard input; false when it no longer reads (it ended, or the input is closed).
  bool write(const std::string& text);
  void closeInput();

  // Standard output and error so far.
  std::string out();
  std::string err();
  // Waits until pred(standard output so far) holds; true when it held within the time. A wait ends
  // early when the output has closed (the process ended).
  bool waitOut(const std::function<bool(const std::string&)>& pred, milliseconds within);
  bool waitOutContains(const std::string& text, milliseconds within);
  bool waitErr(const std::function<bool(const std::string&)>& pred, milliseconds within);

  bool running();
  // Waits for it to end by itself: its exit status (128 + the signal when one ended it), or -1 when
  // it is still running after `within`. Once it has ended, its output is complete.
  int waitExit(milliseconds within);
  // Ends it with `sig`, then with SIGKILL if it is still there after a grace time; its status.
  int stop(int sig = SIGTERM);

  pid_t pid() const { return _pid; }

 private:
  void readLoop(int out_fd, int err_fd);
  bool waitText(const std::string& text, const std::function<bool(const std::string&)>& pred,
                milliseconds within);

  pid_t _pid = -1;
  int _in = -1;
  int _status = -1;
  std::thread _reader;
  std::atomic<bool> _quit{false};
  std::mutex _mu;
  std::condition_variable _cv;
  std::string _out, _err;
  bool _output_closed = false;
};

} // namespace testkit
