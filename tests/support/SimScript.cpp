/*
 * Plays a monitor towards the medium over UDP: a background thread repeats its hello and turns the
 * answers into the current time and sequence number, and callers wait on the condition variable
 * for those to change. Simulated time is let go by reporting idle up to a given moment. The thread
 * is started by start(), so call that before anything that waits for an answer.
 */
#include "SimScript.h"

#include <EtherWire.h>

namespace testkit {

SimScript::SimScript(uint16_t medium_port) : _medium(medium_port) {}

SimScript::~SimScript() {
  _stop = true;
  // Joined before the farewell, so that no hello from the thread can follow the bye.
  if (_thread.joinable()) _thread.join();
  uint8_t b[ether::MAX_MESSAGE_SIZE];
  _sock.sendTo(_medium, b, ether::encodeBye(b, NODE_ID));
}

void SimScript::receive() {
  using Clock = std::chrono::steady_clock;
  auto next_hello = Clock::now();
  while (!_stop) {
    if (Clock::now() >= next_hello) {
      uint8_t b[ether::MAX_MESSAGE_SIZE];
      _sock.sendTo(_medium, b, ether::encodeHello(b, NODE_ID, ether::ROLE_MONITOR));
      next_hello = Clock::now() + std::chrono::milliseconds(_welcomed ? 2000 : 200);
    }
    Bytes m = _sock.receive(std::chrono::milliseconds(100));
    ether::Header h;
    if (m.empty() || !ether::decodeHeader(m.data(), m.size(), h) || h.node_id != NODE_ID) continue;
    uint64_t server_time;
    ether::TimeTick tick;
    std::lock_guard<std::mutex> lock(_mu);
    if (ether::decodeWelcome(m.data(), m.size(), server_time)) {
      // Hellos are repeated, so welcomes may be too; only the first sets the time, and after that
      // it moves by ticks alone.
      if (!_welcomed) _now = server_time;
      _welcomed = true;
    } else if (ether::decodeTime(m.data(), m.size(), tick)) {
      if (tick.time_us > _now) _now = tick.time_us;
      _seq = tick.seq;
    } else {
      continue;
    }
    _cv.notify_all();
  }
}

bool SimScript::start() {
  _thread = std::thread(&SimScript::receive, this);
  {
    std::unique_lock<std::mutex> lock(_mu);
    if (!_cv.wait_for(lock, std::chrono::seconds(5), [this] { return _welcomed; })) return false;
  }
  return runUntil(now() + 1);
}

uint64_t SimScript::now() {
  std::lock_guard<std::mutex> lock(_mu);
  return _now;
}

bool SimScript::runUntil(uint64_t until_us, milliseconds real) {
  const auto deadline = std::chrono::steady_clock::now() + real;
  std::unique_lock<std::mutex> lock(_mu);
  // Differs from _seq whatever its value, so the first round sends an idle report even if no new
  // tick has come.
  uint32_t told = ~_seq;
  while (_now < until_us) {
    if (told != _seq) {
      // Each TIME counts: an IDLE that has not seen the latest would keep time waiting.
      told = _seq;
      uint8_t b[ether::MAX_MESSAGE_SIZE];
      _sock.sendTo(_medium, b, ether::encodeIdle(b, NODE_ID, ether::IdleReport{told, until_us, 0}));
    }
    // Waiting releases the lock, without which the receiving thread could not store the next tick.
    if (_cv.wait_until(lock, deadline) == std::cv_status::timeout && _now < until_us) return false;
  }
  return true;
}

bool SimScript::runUntil(const std::function<bool()>& done, uint64_t for_us, uint64_t step_us) {
  const uint64_t end = now() + for_us;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Called without the lock held, so it may use now().
  while (!done()) {
    const uint64_t t = now();
    if (t >= end || std::chrono::steady_clock::now() >= give_up) return false;
    // While time does not move (a station it waits for is slow, or gone without a word), `done` is
    // looked at again every so often: what it waits for may be a process that ended.
    runUntil(std::min(t + step_us, end), std::chrono::milliseconds(250));
  }
  return true;
}

void SimScript::cue(uint32_t station, uint8_t kind, uint64_t bytes) {
  uint8_t b[ether::MAX_MESSAGE_SIZE];
  _sock.sendTo(_medium, b, ether::encodeCue(b, NODE_ID, ether::Cue{station, kind, bytes}));
}

// A station started again counts its console bytes from 0.
void SimScript::expect(uint32_t station) {
  {
    std::lock_guard<std::mutex> lock(_mu);
    _written.erase(station);
  }
  cue(station, ether::CUE_EXPECT);
}

void SimScript::gone(uint32_t station) {
  {
    std::lock_guard<std::mutex> lock(_mu);
    _written.erase(station);
  }
  cue(station, ether::CUE_GONE);
}

bool SimScript::console(uint32_t station, uint64_t more) {
  std::unique_lock<std::mutex> lock(_mu);
  const uint32_t before = _seq;
  // The cue carries the running total: writes of 5 and 3 bytes are cued as 5 and 8. The lock is
  // held from reading _seq until the wait, so an answer that comes at once is not missed.
  _written[station] += more;
  cue(station, ether::CUE_CONSOLE, _written[station]);
  return _cv.wait_for(lock, std::chrono::seconds(10), [&] { return _seq != before; });
}

} // namespace testkit
