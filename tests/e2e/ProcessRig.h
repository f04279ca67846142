#pragma once
// Real processes on loopback for end-to-end tests: the medium server, room servers (and relays) and
// room clients, started through the test kit. Every wait is bounded; every process is stopped when
// its object goes, and every file tree lives in a temporary directory.
//
// The medium may keep simulated time: the test is then its script (testkit::SimScript), every wait
// lets simulated time run as long as it may last (in seconds of simulated time), and what the test
// writes to a node and the nodes it starts and stops hold time until taken. Nothing of the test
// changes but how long it takes.

#include "medium/Json.h"

#include <ChildProcess.h>
#include <MediumServer.h>
#include <SimScript.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

using testkit::TempDir;

enum class Time { REAL, SIMULATED };

// The medium server on a free loopback port.
class Ether {
 public:
  // topology_json: the topology file's text, or empty for every pair linked.
  explicit Ether(const std::string& topology_json = "", Time time = Time::REAL);
  explicit Ether(Time time) : Ether("", time) {}
  std::string address() const { return _server->address(); }

  // The script of simulated time; null on the wall clock.
  testkit::SimScript* script() const { return _script.get(); }
  // Lets `seconds` pass.
  void pause(double seconds) const;
  // Waits until `done` holds, at most `seconds`; whether it held.
  bool waitFor(const std::function<bool()>& done, double seconds) const;

 private:
  testkit::TempDir _dir{"e2e-ether"};
  std::unique_ptr<testkit::MediumServer> _server;
  std::unique_ptr<testkit::SimScript> _script;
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
  // The same, with every line of a reply that has several.
  std::string consoleLines(const std::string& line);
  std::string key;
  testkit::ChildProcess& process() { return *_proc; }

 private:
  const Ether& _ether;
  uint32_t _id;
  std::string _dir;
  std::unique_ptr<testkit::ChildProcess> _proc;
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
  testkit::ChildProcess& process() { return *_proc; }
  std::string key; // from its ready event

 private:
  std::vector<ether::JsonValue> parsed();
  const Ether& _ether;
  uint32_t _id;
  std::string _dir;
  std::vector<std::string> _extra;
  std::unique_ptr<testkit::ChildProcess> _proc;
};

std::string text(const ether::JsonValue& v, const char* key);
double number(const ether::JsonValue& v, const char* key);
bool flag(const ether::JsonValue& v, const char* key);

} // namespace e2e
