#pragma once
// One station of the simulated medium: a UDP link to the medium server (or none, for a station that
// runs alone), the emulated chip behind it, and a background thread that receives datagrams, fires
// the chip's timers and repeats HELLO every 2 s. Every call into the chip takes the station's lock, so
// the chip's pin callback runs with that lock held, on the caller's thread or on the station's.
//
// When the medium keeps simulated time (it answers HELLO with SIM_WELCOME) the station follows it: its
// clock is the medium's, the chip's timers fire on that clock, and the medium's datagrams are handled
// only inside simIdle(), on the caller's thread, one after the other; the background thread then only
// greets the medium every 2 s of real time. The random-number registers give a sequence drawn from the
// medium's seed and the node id.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <EtherWire.h>

#include "EmulatedChip.h"

namespace airlume {

// "HOST:PORT" with an optional "udp://" prefix; HOST is a dotted IPv4 address.
bool parseEtherAddress(const char* text, sockaddr_in& out);
// A dotted IPv4 address; null or empty means 127.0.0.1.
bool parseBindAddress(const char* text, in_addr& out);
// Microseconds of the monotonic clock.
uint64_t monotonicUs();

class Station : public Transmitter {
 public:
  static constexpr uint64_t HELLO_PERIOD_US = 2000000;
  static constexpr uint64_t WELCOME_WAIT_US = 2000000;
  // Without a welcome for this long (three greetings unanswered) the medium counts as lost.
  static constexpr uint64_t MEDIUM_LOST_AFTER_US = 3 * HELLO_PERIOD_US + HELLO_PERIOD_US / 2;

  Station() = default;
  ~Station() override;
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Joins the medium at `ether` (null or empty: runs alone). 0 on success; a failed join may be retried.
  int open(uint32_t node, const char* bind_addr, const char* ether);
  bool isOpen() const { return _open; }
  // Creates the station's chip; null when it already has one or the station is not open.
  bool openChip(PinCallback cb, void* user, ChipOptions options = {});
  bool hasChip() const { return _chip != nullptr; }
  void transfer(const uint8_t* out, size_t len, uint8_t* in);
  void reset();
  int pin(int which) const;
  // Says BYE to the server, stops the thread and closes the socket. The chip stays as it is.
  void close();
  // The port the station's socket is bound to (0 when alone).
  uint16_t localPort() const;

  void transmit(const AirFrame& frame) override;
  // One datagram from the medium, as the station's thread hands it over (tests and fuzzers call it
  // directly).
  void handleDatagram(const uint8_t* msg, size_t len);

  // Simulated time: whether the medium keeps it, and its state.
  bool simulated() const { return _sim; }
  uint64_t simNow() const { return _sim_now.load(std::memory_order_relaxed); }
  const ether::SimWelcome& simWelcome() const { return _welcome; }
  // The program has nothing to do before `until_us` of simulated time: tells the medium so (with the
  // console bytes it has taken) and handles the medium's datagrams until something is to be done. 1
  // once `wake_fd` (unless negative) is readable, 0 once time has reached `until_us`. Call from one
  // thread only.
  int simIdle(uint64_t until_us, int wake_fd, uint64_t console_bytes);

 private:
  void run();
  void greet();
  uint64_t now() const;
  void sendHello();
  bool awaitWelcome();
  void afterChipCall();
  // The medium stopped answering, or answers again: one line on standard error, stamped in UTC.
  void noteMedium(bool answering);

  uint32_t _node = 0;
  int _sock = -1;
  int _wake_fd = -1;
  bool _open = false;
  std::atomic<bool> _stop{false};
  std::thread _thread;
  mutable std::mutex _mu; // guards _chip and _planned_wake
  std::unique_ptr<EmulatedChip> _chip;
  uint64_t _planned_wake = EmulatedChip::NO_DEADLINE;
  char _ether[128] = {}; // the medium's address as given, for the lines about it
  std::atomic<uint64_t> _last_welcome_us{0};
  bool _medium_lost = false;
  bool _sim = false;
  ether::SimWelcome _welcome;
  std::atomic<uint64_t> _sim_now{0};
  uint32_t _seq = 0; // work datagrams handled (simulated time)
  bool _idle_sent = false;
  ether::IdleReport _last_idle;
};

} // namespace airlume
