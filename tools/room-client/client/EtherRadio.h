#pragma once
// The client's radio: a station of the simulated ether that speaks its UDP datagrams directly. It
// announces each frame with the airtime the real transceiver would need, takes the receptions that
// match its own settings, and is deaf while it transmits.
//
// A medium that keeps simulated time answers with SIM_WELCOME: the radio then follows its clock
// (simNowUs()), counts the work datagrams it handles, and in place of sleeping the client calls
// simWait(), which reports idle to the medium; greetings go on every 2 s of real time.

#include "LoraSettings.h"

#include <Dispatcher.h>
#include <Varnholt.h>

#include <EtherWire.h>

#include <cstdint>
#include <string>

namespace roomclient {

// "HOST:PORT" with an optional "udp://" prefix, HOST a dotted IPv4 address.
bool parseEtherAddress(const std::string& text, uint32_t& ip_host_order, uint16_t& port);

struct EtherCounters {
  uint32_t frames_sent = 0;
  uint32_t frames_received = 0;  // intact, matching, handed to the node
  uint32_t frames_corrupted = 0; // locked on, ended corrupted
  uint32_t frames_dropped = 0;   // the inbox was full
  uint64_t airtime_us = 0;       // of every frame sent
};

class EtherRadio : public mesh::Radio {
 public:
  static constexpr int INBOX_SIZE = 8;
  static constexpr unsigned long HELLO_INTERVAL_MS = 2000;

  EtherRadio(mesh::MillisecondClock& ms, const LoraSettings& settings);
  ~EtherRadio() override;

  // Binds a UDP socket to bind_ip (port 0), registers as node_id and waits up to 2 s for the
  // medium's welcome. False with error set when there is no answer.
  bool open(const std::string& ether, const std::string& bind_ip, uint32_t node_id, std::string& error);
  // Says goodbye to the medium and closes the socket.
  void close();
  int fd() const { return _fd; }

  // Reads every waiting datagram and repeats the registration when due. Call before each pass.
  void service();
  // Milliseconds until service() has something to do on its own (the next registration).
  unsigned long millisUntilService();

  // One datagram from the medium, as service() hands it on (tests call it directly).
  void handleDatagram(const uint8_t* data, size_t len);

  // Simulated time.
  bool simulated() const { return _sim; }
  uint64_t simNowUs() const { return _sim_now; }
  const ether::SimWelcome& simWelcome() const { return _welcome; }
  // The client has nothing to do before `until_us` and has taken `console_bytes` bytes of its input:
  // unless a datagram already waits (service() handles it), tells the medium and waits until a
  // datagram comes, `input_fd` (unless negative) is readable, or a greeting is due. The caller
  // then runs a pass of its loop, and calls again.
  void simWait(uint64_t until_us, int input_fd, uint64_t console_bytes);

  const EtherCounters& counters() const { return _counters; }
  const LoraSettings& settings() const { return _settings; }
  uint32_t nodeId() const { return _node_id; }

  // mesh::Radio
  int recvRaw(uint8_t* bytes, int sz) override;
  uint32_t getEstAirtimeFor(int len_bytes) override;
  float packetScore(float snr, int packet_len) override;
  bool startSendRaw(const uint8_t* bytes, int len) override;
  bool isSendComplete() override;
  void onSendFinished() override;
  bool isInRecvMode() override { return !_transmitting; }
  int pollMillis() override;
  bool isReceiving() override;
  float getLastRSSI() override { return _last_rssi; }
  float getLastSNR() override { return _last_snr; }

 protected:
  // Puts one datagram on the socket; tests replace it.
  virtual void sendDatagram(const uint8_t* data, size_t len);

 private:
  struct Received {
    uint8_t len;
    uint8_t bytes[255];
    float snr, rssi;
  };
  bool matchesOwn(uint32_t freq_hz, uint32_t bw_hz, uint8_t sf, uint8_t sync, uint8_t flags) const;
  void sendHello();

  mesh::MillisecondClock& _ms;
  LoraSettings _settings;
  int _fd = -1;
  uint32_t _server_ip = 0;
  uint16_t _server_port = 0;
  uint32_t _node_id = 0;
  unsigned long _next_hello = 0;

  bool _transmitting = false;
  unsigned long _tx_end = 0;

  bool _locked = false; // receiving one frame
  uint32_t _locked_frame = 0;
  unsigned long _locked_until = 0;

  bool _sim = false;
  ether::SimWelcome _welcome;
  uint64_t _sim_now = 0;
  uint32_t _seq = 0; // work datagrams handled
  // A frame goes on the air once the transceiver has switched to TX and ramped up (simulated time).
  static constexpr uint64_t TX_RAMP_US = 126 + 200;
  bool _tx_waiting = false;
  uint64_t _tx_start_us = 0;
  ether::Frame _tx_frame;
  bool _idle_sent = false;
  ether::IdleReport _last_idle;
  long long _next_hello_real_ms = 0; // greetings in simulated time go by the wall clock

  Received _inbox[INBOX_SIZE];
  int _inbox_head = 0, _inbox_count = 0;
  float _last_snr = 0, _last_rssi = 0;
  EtherCounters _counters;
};

} // namespace roomclient
