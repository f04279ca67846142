/*
 * Starts the real programs and turns what they print into answers a test can wait for. A command
 * is sent by noting how much output there is, writing the line, and searching only what comes
 * after that mark. Each wait has two forms: with a script, simulated time runs until the condition
 * holds; without one, the wall clock is used. Under a script, the medium is told of a node's
 * start, end and input, so that simulated time does not run ahead of the processes. A failed start
 * is recorded as a test failure but does not end the test.
 */
#include "ProcessRig.h"

#include <csignal>
#include <fstream>
#include <thread>
#include <regex>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

// How long a room or client may take to start, in simulated seconds when the medium has a script.
constexpr std::chrono::seconds START{15};

// A last line without a line break is returned too: "a\nb" gives "a" and "b". Callers that parse
// JSON skip such a line while it is half written and find it whole on a later call.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

} // namespace

// ---- Ether ------------------------------------------------------------------------------------------

Ether::Ether(const std::string& topology_json, Time time) {
  std::vector<std::string> args;
  if (!topology_json.empty()) {
    std::string file = _dir.at("topology.json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server that reads it starts.
    std::ofstream(file) << topology_json;
    args = {"--topology", file};
  }
  if (time == Time::SIMULATED) args.insert(args.end(), {"--clock", "sim"});
  _server = std::make_unique<testkit::MediumServer>(args);
  if (!_server->up())
    ADD_FAILURE() << "airlume-ether did not start: " << _server->process().out() << _server->process().err();
  // up() is asked again because the failure above does not leave the constructor; a script needs a
  // running server to connect to.
  if (time == Time::SIMULATED && _server->up()) {
    _script = std::make_unique<testkit::SimScript>(_server->port());
    if (!_script->start()) ADD_FAILURE() << "the medium did not take the test as its script";
  }
}

// The script counts in microseconds: 3 seconds become 3000000.
void Ether::pause(double seconds) const {
  if (_script)
    _script->runFor(uint64_t(seconds * 1e6));
  else
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool Ether::waitFor(const std::function<bool()>& done, double seconds) const {
  if (_script) return _script->runUntil(done, uint64_t(seconds * 1e6));
  return testkit::waitUntil(done, std::chrono::milliseconds(int64_t(seconds * 1000)));
}

// ---- Room -------------------------------------------------------------------------------------------

Room::Room(const Ether& ether, uint32_t node_id, const std::string& dir)
    : _ether(ether), _id(node_id), _dir(dir) {
  start();
}

// The old process is dropped first, since a directory serves one node at a time. If the new one
// does not come up, key keeps its former value and "" is returned.
std::string Room::start() {
  _proc.reset();
  if (testkit::SimScript* script = _ether.script()) {
    script->gone(_id); // whatever ran before is gone; time waits for the new one to join
    script->expect(_id);
  }
  _proc = std::make_unique<testkit::ChildProcess>(
      testkit::programPath("simple_room_server"), std::vector<std::string>{"-d", _dir},
      testkit::Environment{{"ORRERY_ETHER", "udp://" + _ether.address()},
                           {"ORRERY_NODE_ID", std::to_string(_id)},
                           {"ORRERY_BIND_ADDR", "127.0.0.1"}});
  // All 64 digits are required, so a line that is only partly printed does not match yet.
  std::regex re("Room ID: ([0-9A-F]{64})");
  std::smatch m;
  bool up = _ether.script()
                ? _ether.waitFor([&] { return std::regex_search(_proc->out(), re); }, START.count())
                : _proc->waitOut([&](const std::string& o) { return std::regex_search(o, re); }, START);
  // A copy with a name is needed: the match results point into this string, and key is taken from
  // them below.
  const std::string out = _proc->out();
  if (!up || !std::regex_search(out, m, re)) {
    ADD_FAILURE() << "room did not start: " << out << _proc->err();
    return "";
  }
  key = m[1];
  return key;
}

// Does nothing before a first start. The ended process's object is kept until the next start, so
// process() can still be used.
void Room::kill() {
  if (!_proc) return;
  _proc->stop(SIGKILL);
  if (_ether.script()) _ether.script()->gone(_id);
}

std::string Room::console(const std::string& line) {
  // Taken before the line is written; otherwise the reply to an earlier command would be found
  // first.
  size_t mark = _proc->out().size();
  // The console runs a line at its carriage return.
  if (_ether.script() && !_ether.script()->console(_id, line.size() + 1)) return "";
  _proc->write(line + "\r");
  // Finds the first complete line after the mark that holds the reply sign, whose 5 characters are
  // skipped. In "  -> OK\r\n" the line break is at 8, so 8 - 0 - 5 = 3 characters are taken,
  // "OK\r", and the carriage return is cut off later.
  auto reply_in = [&](const std::string& out, std::string* reply) {
    size_t at = out.find("  -> ", mark);
    if (at == std::string::npos) return false;
    size_t end = out.find('\n', at);
    if (end == std::string::npos) return false;
    if (reply) *reply = out.substr(at + 5, end - at - 5);
    return true;
  };
  std::string reply;
  // In simulated time the wait also ends when the node exits, so a command that stops it does not
  // use up the 5 seconds; the reply then stays empty if none was printed.
  const bool came =
      _ether.script()
          ? _ether.waitFor([&] { return reply_in(_proc->out(), nullptr) || !_proc->running(); }, 5)
          : _proc->waitOut([&](const std::string& o) { return reply_in(o, nullptr); },
                           std::chrono::seconds(5));
  if (!came) return "";
  reply_in(_proc->out(), &reply);
  while (!reply.empty() && (reply.back() == '\r' || reply.back() == '\n')) reply.pop_back();
  return reply;
}

std::string Room::consoleLines(const std::string& line) {
  size_t mark = _proc->out().size();
  if (console(line).empty()) return "";
  // A reply is written at once: what follows its first line within a moment is the rest of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string out = _proc->out();
  // Found for certain, as console() has just seen it after the same mark. Everything from there to
  // the end of the output is taken as the reply.
  size_t at = out.find("  -> ", mark);
  std::string reply = out.substr(at + 5);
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
  if (testkit::SimScript* script = _ether.script()) {
    script->gone(_id);
    script->expect(_id);
  }
  std::vector<std::string> args = {"--json", "--ether", _ether.address(), "--node-id", std::to_string(_id),
                                   "--dir",  _dir,      "--timeout",      "30"};
  // The test's options stand behind the rig's own, so a test can pass --timeout once more with
  // another value.
  args.insert(args.end(), _extra.begin(), _extra.end());
  _proc = std::make_unique<testkit::ChildProcess>(testkit::programPath("room-client"), args);
  ether::JsonValue ready;
  if (!waitEvent("ready", int(START.count()), &ready)) {
    ADD_FAILURE() << "room-client did not start: " << _proc->out() << _proc->err();
    return;
  }
  key = text(ready, "key");
}

void Client::kill() {
  if (!_proc) return;
  _proc->stop(SIGKILL);
  if (_ether.script()) _ether.script()->gone(_id);
}

// The announced size includes the final line break. Several commands may go in one call: "room
// Nowhere\nrooms\nwait 1" is 25 bytes, announced as 26.
void Client::send(const std::string& line) {
  if (_ether.script() && !_ether.script()->console(_id, line.size() + 1)) return;
  _proc->write(line + "\n");
}

// Reads the whole output anew on each call and leaves out lines that are not JSON, so event
// numbers count events and not lines.
std::vector<ether::JsonValue> Client::parsed() {
  std::vector<ether::JsonValue> out;
  for (const std::string& l : lines(_proc->out())) {
    ether::JsonValue v;
    ether::JsonError err;
    if (ether::parseJson(l, v, err)) out.push_back(v);
  }
  return out;
}

// Counts events of every name; take it before sending and pass it as `from` to see only what
// follows.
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
      // Counted before the name is looked at, so `from` refers to all events: with 3, the events
      // 0, 1 and 2 are passed over whatever they are called.
      if (i++ < from) continue;
      if (text(v, "event") == name && (!pred || pred(v))) {
        if (hit) *hit = v;
        return true;
      }
    }
    return false;
  };
  // The search is repeated as output arrives, so pred may be called many times for one event and
  // should have no side effects.
  const bool came = _ether.script() ? _ether.waitFor([&] { return search(_proc->out(), nullptr); }, seconds)
                                    : _proc->waitOut([&](const std::string& o) { return search(o, nullptr); },
                                                     std::chrono::seconds(seconds));
  if (!came) return false;
  return search(_proc->out(), found);
}

// The mark is set before sending, so an earlier event of the same name cannot satisfy the wait. A
// missing event fails the test without stopping it, and the value returned is then an empty one.
ether::JsonValue Client::run(const std::string& line, const std::string& event, int seconds) {
  size_t from = eventCount();
  send(line);
  ether::JsonValue v;
  bool ok = waitEvent(event, seconds, &v, from);
  EXPECT_TRUE(ok) << "'" << line << "' gave no " << event << " event:\n" << _proc->out() << _proc->err();
  return v;
}

std::string text(const ether::JsonValue& v, const char* key) {
  const ether::JsonValue* m = v.member(key);
  return m ? m->text : "";
}

// A missing member gives -1, which cannot be told from a member that really is -1.
double number(const ether::JsonValue& v, const char* key) {
  const ether::JsonValue* m = v.member(key);
  return m ? m->number : -1;
}

// A missing member counts as false, so a push without "repeat" passes as a new one.
bool flag(const ether::JsonValue& v, const char* key) {
  const ether::JsonValue* m = v.member(key);
  return m && m->boolean;
}

} // namespace e2e
