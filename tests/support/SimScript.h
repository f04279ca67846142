#pragma once
// A script on a medium that keeps simulated time (airlume-ether --clock sim): a monitor that takes
// part, as the scenario runner's monitor does. Time waits for it while it acts and runs while it
// waits; the stations it starts and stops and the console bytes it writes are cued to the medium, so
// that time waits for them too. Every wait is bounded by the wall clock.

#include "UdpStation.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace testkit {

class SimScript {
 public:
  static constexpr uint32_t NODE_ID = 0xFFFFFFE8;

  explicit SimScript(uint16_t medium_port);
  ~SimScript();
  SimScript(const SimScript&) = delete;
  SimScript& operator=(const SimScript&) = delete;

  // Joins the medium and takes hold of time (from its first microsecond on); false when the medium
  // did not answer.
  bool start();
  // Simulated microseconds as the medium last told them.
  uint64_t now();
  // Lets time run until `until_us` and holds it again; false when it did not get there in `real`.
  bool runUntil(uint64_t until_us, milliseconds real = std::chrono::seconds(60));
  bool runFor(uint64_t us) { return runUntil(now() + us); }
  // Lets time run, `step_us` at a time, until `done` holds or `for_us` have passed; whether it held.
  bool runUntil(const std::function<bool()>& done, uint64_t for_us, uint64_t step_us = 20'000);

  // A station is about to be started (time waits until it has joined), or has been killed.
  void expect(uint32_t station);
  void gone(uint32_t station);
  // `more` bytes are about to be written to the station's console: tells the medium, and waits for
  // its answer (the station then knows the present time). False when no answer came.
  bool console(uint32_t station, uint64_t more);

 private:
  void receive();
  void cue(uint32_t station, uint8_t kind, uint64_t bytes = 0);

  uint16_t _medium;
  UdpSocket _sock;
  std::mutex _mu;
  std::condition_variable _cv;
  bool _welcomed = false;
  uint64_t _now = 0;
  uint32_t _seq = 0;
  std::map<uint32_t, uint64_t> _written; // console bytes per station
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

} // namespace testkit
