#include "ProcessRig.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace {

const std::string BIN = std::string(VARNHOLT_BINARY_DIR) + "/bin/";
constexpr int START_SECONDS = 15;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

} // namespace

// ---- Process ----------------------------------------------------------------------------------------

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  _pid = fork();
  if (_pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const std::string& e : env) {
      size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  _in = in[1];
  int fd = out[0], efd = err[0];
  _reader = std::thread([this, fd] { readLoop(fd, _stdout); });
  _err_reader = std::thread([this, efd] { readLoop(efd, _stderr); });
}

Process::~Process() {
  if (_pid > 0) stop(SIGTERM);
  if (_in >= 0) close(_in);
  if (_reader.joinable()) _reader.join();
  if (_err_reader.joinable()) _err_reader.join();
}

void Process::readLoop(int fd, std::string& alone) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(_mu);
    _out.append(buf, size_t(n));
    alone.append(buf, size_t(n));
    _cv.notify_all();
  }
  close(fd);
}

void Process::write(const std::string& text) {
  ASSERT_GE(_in, 0);
  ASSERT_EQ(::write(_in, text.data(), text.size()), ssize_t(text.size()));
}

bool Process::running() {
  if (_pid <= 0) return false;
  int status;
  if (waitpid(_pid, &status, WNOHANG) == _pid) {
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    _pid = -1;
    return false;
  }
  return true;
}

int Process::waitExit(int seconds) {
  for (int i = 0; i < seconds * 100 && running(); i++) usleep(10000);
  if (running()) return -1;
  // Everything it wrote is read once its pipes are at their end.
  if (_reader.joinable()) _reader.join();
  if (_err_reader.joinable()) _err_reader.join();
  return _status;
}

int Process::stop(int sig) {
  if (running()) {
    kill(_pid, sig);
    if (waitExit(5) < 0 && _pid > 0) {
      kill(_pid, SIGKILL);
      waitExit(5);
    }
  }
  if (_reader.joinable()) _reader.join();
  if (_err_reader.joinable()) _err_reader.join();
  return _status;
}

std::string Process::output() {
  std::lock_guard<std::mutex> lock(_mu);
  return _out;
}

std::string Process::standardOutput() {
  std::lock_guard<std::mutex> lock(_mu);
  return _stdout;
}

std::string Process::standardError() {
  std::lock_guard<std::mutex> lock(_mu);
  return _stderr;
}

bool Process::waitOutput(const std::function<bool(const std::string&)>& pred, int seconds) {
  std::unique_lock<std::mutex> lock(_mu);
  return _cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(_out); });
}

bool Process::waitStandardOutput(const std::function<bool(const std::string&)>& pred, int seconds) {
  std::unique_lock<std::mutex> lock(_mu);
  return _cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return pred(_stdout); });
}

// ---- TempDir, Ether ---------------------------------------------------------------------------------

TempDir::TempDir() {
  char tmpl[] = "/tmp/room-e2e-XXXXXX";
  char* p = mkdtemp(tmpl);
  if (!p) ADD_FAILURE() << "mkdtemp failed";
  path = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Ether::Ether(const std::string& topology_json) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
  if (!topology_json.empty()) {
    std::string file = _dir.path + "/topology.json";
    std::ofstream(file) << topology_json;
    args.push_back("--topology");
    args.push_back(file);
  }
  _proc = std::make_unique<Process>(BIN + "airlume-ether", args, std::vector<std::string>{});
  std::regex re("listening on 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  bool up =
      _proc->waitOutput([&](const std::string& out) { return std::regex_search(out, re); }, START_SECONDS);
  std::string out = _proc->output();
  if (!up || !std::regex_search(out, m, re)) {
    ADD_FAILURE() << "airlume-ether did not start: " << out;
    return;
  }
  port = uint16_t(std::stoi(m[1]));
}

// ---- Room -------------------------------------------------------------------------------------------

Room::Room(const Ether& ether, uint32_t node_id, const std::string& dir)
    : _ether(ether), _id(node_id), _dir(dir) {
  start();
}

std::string Room::start() {
  _proc.reset();
  _proc = std::make_unique<Process>(BIN + "simple_room_server", std::vector<std::string>{"-d", _dir},
                                    std::vector<std::string>{"ORRERY_ETHER=udp://" + _ether.address(),
                                                             "ORRERY_NODE_ID=" + std::to_string(_id),
                                                             "ORRERY_BIND_ADDR=127.0.0.1"});
  std::regex re("Room ID: ([0-9A-F]{64})");
  std::smatch m;
  std::string out;
  // The console is standard output; the event log on standard error would cut into its lines.
  bool up = _proc->waitStandardOutput([&](const std::string& o) { return std::regex_search(o, re); },
                                      START_SECONDS);
  out = _proc->standardOutput();
  if (!up || !std::regex_search(out, m, re)) {
    ADD_FAILURE() << "room did not start: " << _proc->output();
    return "";
  }
  key = m[1];
  return key;
}

void Room::kill() {
  if (_proc) _proc->stop(SIGKILL);
}

std::string Room::console(const std::string& line) {
  size_t mark = _proc->standardOutput().size();
  // The console runs a line at its carriage return.
  _proc->write(line + "\r");
  auto reply_in = [&](const std::string& out, std::string* reply) {
    size_t at = out.find("  -> ", mark);
    if (at == std::string::npos) return false;
    size_t end = out.find('\n', at);
    if (end == std::string::npos) return false;
    if (reply) *reply = out.substr(at + 5, end - at - 5);
    return true;
  };
  std::string reply;
  if (!_proc->waitStandardOutput([&](const std::string& o) { return reply_in(o, nullptr); }, 5)) return "";
  reply_in(_proc->standardOutput(), &reply);
  while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.pop_back();
  return reply;
}

// ---- Client -----------------------------------------------------------------------------------------

Client::Client(const Ether& ether, uint32_t node_id, const std::string& dir,
               std::vector<std::string> extra_args)
    : _ether(ether), _id(node_id), _dir(dir), _extra(std::move(extra_args)) {
  start();
}

void Client::start() {
  _proc.reset();
  std::vector<std::string> args = {"--json", "--ether", _ether.address(), "--node-id", std::to_string(_id),
                                   "--dir",  _dir,      "--timeout",      "30"};
  args.insert(args.end(), _extra.begin(), _extra.end());
  _proc = std::make_unique<Process>(BIN + "room-client", args, std::vector<std::string>{});
  ether::JsonValue ready;
  if (!waitEvent("ready", START_SECONDS, &ready)) {
    ADD_FAILURE() << "room-client did not start: " << _proc->output();
    return;
  }
  key = text(ready, "key");
}

void Client::kill() {
  if (_proc) _proc->stop(SIGKILL);
}

void Client::send(const std::string& line) {
  _proc->write(line + "\n");
}

std::vector<ether::JsonValue> Client::parsed() {
  std::vector<ether::JsonValue> out;
  for (const std::string& l : lines(_proc->standardOutput())) {
    ether::JsonValue v;
    ether::JsonError err;
    if (ether::parseJson(l, v, err)) out.push_back(v);
  }
  return out;
}

size_t Client::eventCount() {
  return parsed().size();
}

std::vector<ether::JsonValue> Client::events(const std::string& name) {
  std::vector<ether::JsonValue> out;
  for (const ether::JsonValue& v : parsed())
    if (text(v, "event") == name) out.push_back(v);
  return out;
}

bool Client::waitEvent(const std::string& name, int seconds, ether::JsonValue* found, size_t from,
                       const std::function<bool(const ether::JsonValue&)>& pred) {
  auto search = [&](const std::string& out, ether::JsonValue* hit) {
    size_t i = 0;
    for (const std::string& l : lines(out)) {
      ether::JsonValue v;
      ether::JsonError err;
      if (!ether::parseJson(l, v, err)) continue;
      if (i++ < from) continue;
      if (text(v, "event") == name && (!pred || pred(v))) {
        if (hit) *hit = v;
        return true;
      }
    }
    return false;
  };
  // Events are the lines of standard output; text on standard error may arrive between its reads.
  if (!_proc->waitStandardOutput([&](const std::string& o) { return search(o, nullptr); }, seconds))
    return false;
  return search(_proc->standardOutput(), found);
}

ether::JsonValue Client::run(const std::string& line, const std::string& event, int seconds) {
  size_t from = eventCount();
  send(line);
  ether::JsonValue v;
  bool ok = waitEvent(event, seconds, &v, from);
  EXPECT_TRUE(ok) << "'" << line << "' gave no " << event << " event:\n" << _proc->output();
  return v;
}

std::string text(const ether::JsonValue& v, const char* key) {
  const ether::JsonValue* m = v.member(key);
  return m ? m->text : "";
}

double number(const ether::JsonValue& v, const char* key) {
  const ether::JsonValue* m = v.member(key);
  return m ? m->number : -1;
}

bool flag(const ether::JsonValue& v, const char* key) {
  const ether::JsonValue* m = v.member(key);
  return m && m->boolean;
}

} // namespace e2e
