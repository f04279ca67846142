#pragma once
// Real processes on loopback for end-to-end tests: the medium server, room servers (and relays) and
// room clients, each with its output collected by a thread. Every wait is bounded; every process is
// stopped when its object goes, and every file tree lives in a temporary directory.

#include "medium/Json.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A program with its standard input on a pipe and its output collected: both streams together, and
// each one alone.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void write(const std::string& text);
  // Ends it with this signal (then SIGKILL if it lingers) and waits for it; returns its status.
  int stop(int sig);
  // Waits for it to end by itself; its exit status (with all its output read), or -1 when it did
  // not end in time.
  int waitExit(int seconds);
  bool running();

  // The output so far: both streams as they came, standard output alone, standard error alone.
  std::string output();
  std::string standardOutput();
  std::string standardError();
  // Waits until pred(output) holds or the time is up; true when it held.
  bool waitOutput(const std::function<bool(const std::string&)>& pred, int seconds);
  // The same for standard output alone.
  bool waitStandardOutput(const std::function<bool(const std::string&)>& pred, int seconds);

 private:
  void readLoop(int fd, std::string& alone);

  pid_t _pid = -1;
  int _in = -1;
  int _status = -1;
  std::thread _reader;
  std::thread _err_reader;
  std::mutex _mu;
  std::condition_variable _cv;
  std::string _out;
  std::string _stdout;
  std::string _stderr;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path;
};

// The medium server on a free loopback port.
class Ether {
 public:
  // topology_json: the topology file's text, or empty for every pair linked.
  explicit Ether(const std::string& topology_json = "");
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;

 private:
  TempDir _dir;
  std::unique_ptr<Process> _proc;
};

// A simple_room_server on the medium, its file tree in dir.
class Room {
 public:
  Room(const Ether& ether, uint32_t node_id, const std::string& dir);
  // Starts (again) with the same file tree; returns its key as printed at start.
  std::string start();
  void kill();
  // A console command; returns its reply ("" when it gives none within the time).
  std::string console(const std::string& line);
  std::string key;
  Process& process() { return *_proc; }

 private:
  const Ether& _ether;
  uint32_t _id;
  std::string _dir;
  std::unique_ptr<Process> _proc;
};

// A room-client in its scriptable form (JSON events), its identity in dir.
class Client {
 public:
  Client(const Ether& ether, uint32_t node_id, const std::string& dir,
         std::vector<std::string> extra_args = {});
  void start();
  void kill();
  // Hands one command line to the client.
  void send(const std::string& line);
  // Waits for an event of this name (and, if given, pred), counting from event number `from`.
  bool waitEvent(const std::string& name, int seconds, ether::JsonValue* out = nullptr, size_t from = 0,
                 const std::function<bool(const ether::JsonValue&)>& pred = nullptr);
  // Sends a command and waits for its event; fails the test if it does not come.
  ether::JsonValue run(const std::string& line, const std::string& event, int seconds = 40);
  // Every event of this name so far.
  std::vector<ether::JsonValue> events(const std::string& name);
  size_t eventCount();
  std::string key; // from its ready event

 private:
  std::vector<ether::JsonValue> parsed();
  const Ether& _ether;
  uint32_t _id;
  std::string _dir;
  std::vector<std::string> _extra;
  std::unique_ptr<Process> _proc;
};

std::string text(const ether::JsonValue& v, const char* key);
double number(const ether::JsonValue& v, const char* key);
bool flag(const ether::JsonValue& v, const char* key);

} // namespace e2e
