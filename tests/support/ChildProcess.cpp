#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

extern char** environ;

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;

// How long a stopped process may take to end before it is killed, and its output to close after that.
constexpr milliseconds GRACE{5000};

int statusOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

std::string programPath(const std::string& name) {
  return std::string(VARNHOLT_BINARY_DIR) + "/bin/" + name;
}

bool waitUntil(const std::function<bool()>& done, milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const Environment& env) {
  // Everything the child needs is made before the fork: between fork and exec it may only call
  // what is safe in a copy of a process with other threads.
  std::vector<std::string> env_text;
  for (char** v = environ; *v != nullptr; v++) {
    std::string entry = *v;
    if (env.count(entry.substr(0, entry.find('='))) == 0) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) env_text.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw failure("pipe");
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw failure("pipe");
  }
  const pid_t parent = getpid();
  _pid = fork();
  if (_pid < 0) throw failure("fork");
  if (_pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127); // the test died before the line above took effect
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  _in = in[1];
  _reader = std::thread([this, o = out[0], e = err[0]] { readLoop(o, e); });
}

ChildProcess::~ChildProcess() {
  stop();
  closeInput();
  _quit = true;
  if (_reader.joinable()) _reader.join();
}

void ChildProcess::readLoop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&_out, &_err};
  int open = 2;
  // Wakes up now and then to see whether the object is going: a grandchild that kept the pipes open
  // must not hold the test up.
  while (open > 0 && !_quit) {
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
        continue;
      }
      std::lock_guard<std::mutex> lock(_mu);
      into[i]->append(buf, size_t(n));
      _cv.notify_all();
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  std::lock_guard<std::mutex> lock(_mu);
  _output_closed = true;
  _cv.notify_all();
}

bool ChildProcess::write(const std::string& text) {
  if (_in < 0) return false;
  // A child that has ended would raise SIGPIPE, which ends the test: hold the signal back for this
  // thread, and take it back if the write raised it.
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  size_t done = 0;
  bool broken = false;
  while (done < text.size()) {
    ssize_t n = ::write(_in, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    done += size_t(n);
  }
  if (broken) {
    const timespec now{0, 0};
    sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return done == text.size();
}

void ChildProcess::closeInput() {
  if (_in >= 0) close(_in);
  _in = -1;
}

std::string ChildProcess::out() {
  std::lock_guard<std::mutex> lock(_mu);
  return _out;
}

std::string ChildProcess::err() {
  std::lock_guard<std::mutex> lock(_mu);
  return _err;
}

bool ChildProcess::waitText(const std::string& text, const std::function<bool(const std::string&)>& pred,
                            milliseconds within) {
  std::unique_lock<std::mutex> lock(_mu);
  // Once the output has closed nothing more comes: no use waiting out the time.
  _cv.wait_for(lock, within, [&] { return _output_closed || pred(text); });
  return pred(text);
}

bool ChildProcess::waitOut(const std::function<bool(const std::string&)>& pred, milliseconds within) {
  return waitText(_out, pred, within);
}

bool ChildProcess::waitOutContains(const std::string& text, milliseconds within) {
  return waitOut([&](const std::string& out) { return out.find(text) != std::string::npos; }, within);
}

bool ChildProcess::waitErr(const std::function<bool(const std::string&)>& pred, milliseconds within) {
  return waitText(_err, pred, within);
}

bool ChildProcess::running() {
  if (_pid <= 0) return false;
  int status;
  if (waitpid(_pid, &status, WNOHANG) != _pid) return true;
  _status = statusOf(status);
  _pid = -1;
  // What it wrote before it ended is still in the pipes: let the reader take it all.
  std::unique_lock<std::mutex> lock(_mu);
  _cv.wait_for(lock, GRACE, [&] { return _output_closed; });
  return false;
}

int ChildProcess::waitExit(milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (running()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return _status;
}

int ChildProcess::stop(int sig) {
  if (running()) {
    kill(_pid, sig);
    if (waitExit(GRACE) < 0) {
      kill(_pid, SIGKILL);
      waitExit(GRACE);
    }
  }
  return _status;
}

} // namespace testkit
