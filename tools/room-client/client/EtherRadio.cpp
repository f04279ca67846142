/*
 * Registers a node with a UDP medium, turns the medium's datagrams into received frames and the
 * node's frames into datagrams. open() trades a hello for a welcome, and the kind of welcome picks
 * real or simulated time for what follows. From then on service() drains the socket into
 * handleDatagram(), which locks on a frame at its start message and queues the payload at its end;
 * recvRaw() empties that queue. Sending runs from startSendRaw() over isSendComplete() to
 * onSendFinished(), and no new frame is locked on in between. In simulated time the caller
 * alternates service() and simWait(), since the clock moves when the medium's time messages are
 * read.
 */
#include "EtherRadio.h"

#include "EtherWire.h"

#include <NetAddress.h>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace roomclient {

namespace {

constexpr int WELCOME_WAIT_MS = 2000;
constexpr int HELLO_RETRY_MS = 250;
// A frame we locked on whose end never came is given up this long after its airtime.
constexpr unsigned long LOCK_GRACE_MS = 500;

long long realMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Inverted IQ is not set here, which agrees with matchesOwn(): it refuses frames that carry that
// flag.
uint8_t frameFlags(const LoraSettings& s) {
  return uint8_t((s.crc ? ether::FRAME_CRC_ON : 0) | (s.implicit ? ether::FRAME_IMPLICIT_HEADER : 0));
}

} // namespace

// Splits at the last colon and writes ip and port, both in host byte order, once the whole text
// has passed, so a failed parse leaves them as they were. The port is checked after each digit,
// which keeps p from overflowing on a long run of digits: 65536 stands at 6553 after four digits
// and fails on the fifth.
bool parseEtherAddress(const std::string& text, uint32_t& ip, uint16_t& port) {
  std::string s = text;
  if (s.rfind("udp://", 0) == 0) s = s.substr(6);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return false;
  std::string host = s.substr(0, colon), port_text = s.substr(colon + 1);
  in_addr a{};
  if (!resolveIPv4(host.c_str(), a)) return false;
  unsigned long p = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + unsigned(c - '0');
    if (p > 65535) return false;
  }
  if (p == 0) return false;
  ip = ntohl(a.s_addr);
  port = uint16_t(p);
  return true;
}

EtherRadio::EtherRadio(mesh::MillisecondClock& ms, const LoraSettings& settings)
    : _ms(ms), _settings(settings) {}

// Inside a destructor the virtual sendDatagram() resolves to this class's own version, so a
// subclass's replacement does not see this goodbye.
EtherRadio::~EtherRadio() {
  close();
}

bool EtherRadio::open(const std::string& ether_text, const std::string& bind_ip, uint32_t node_id,
                      std::string& error) {
  if (!parseEtherAddress(ether_text, _server_ip, _server_port)) {
    error = "bad ether address '" + ether_text +
            "' (want HOST:PORT, HOST a name or a dotted IPv4 address, PORT 1-65535)";
    return false;
  }
  in_addr bind_addr{};
  if (inet_pton(AF_INET, bind_ip.c_str(), &bind_addr) != 1) {
    error = "bad bind address '" + bind_ip + "'";
    return false;
  }
  // Non-blocking, because service() reads until recvfrom() reports that nothing is left; a
  // blocking socket would hang the client there.
  _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (_fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = bind_addr;
  if (bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    error = "cannot bind " + bind_ip + ": " + std::strerror(errno);
    close();
    return false;
  }
  // Set before the first hello, since the hello carries it and the replies are checked against it.
  _node_id = node_id;

  // Register and wait for the welcome, repeating the hello now and then in case one is lost.
  unsigned long start = _ms.getMillis();
  unsigned long last_hello = 0;
  bool first = true;
  // Elapsed time as an unsigned difference stays right when the millisecond counter wraps. The
  // poll waits at most 50 ms, so the retry check comes round often enough to repeat the hello
  // about every 250 ms.
  while (_ms.getMillis() - start < unsigned(WELCOME_WAIT_MS)) {
    if (first || _ms.getMillis() - last_hello >= unsigned(HELLO_RETRY_MS)) {
      sendHello();
      last_hello = _ms.getMillis();
      first = false;
    }
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    // One byte more than the largest message: an oversized datagram then shows a length above the
    // maximum instead of being cut to one that could pass.
    uint8_t buf[ether::MAX_MESSAGE_SIZE + 1];
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0 || ntohl(from.sin_addr.s_addr) != _server_ip || ntohs(from.sin_port) != _server_port) continue;
    ether::Header h;
    uint64_t server_time;
    if (ether::decodeHeader(buf, size_t(n), h) && h.type == ether::MSG_WELCOME && h.node_id == _node_id &&
        ether::decodeWelcome(buf, size_t(n), server_time)) {
      _next_hello = _ms.getMillis() + HELLO_INTERVAL_MS;
      return true;
    }
    // This kind of welcome switches the radio to simulated time. The clock starts at the medium's
    // time, but the next greeting is set by the real clock, since simulated time stands still
    // between time messages.
    if (ether::decodeHeader(buf, size_t(n), h) && h.node_id == _node_id &&
        ether::decodeSimWelcome(buf, size_t(n), _welcome)) {
      _sim = true;
      _sim_now = _welcome.time_us;
      _next_hello_real_ms = realMillis() + long(HELLO_INTERVAL_MS);
      return true;
    }
  }
  error = "no answer from the ether at " + ether_text;
  close();
  return false;
}

// The goodbye has to leave before the descriptor is closed, and _fd = -1 makes a second call, such
// as the destructor's, do nothing.
void EtherRadio::close() {
  if (_fd < 0) return;
  uint8_t buf[ether::BYE_SIZE];
  sendDatagram(buf, ether::encodeBye(buf, _node_id));
  ::close(_fd);
  _fd = -1;
}

void EtherRadio::sendHello() {
  uint8_t buf[ether::HELLO_SIZE];
  sendDatagram(buf, ether::encodeHello(buf, _node_id, ether::ROLE_RADIO));
}

void EtherRadio::sendDatagram(const uint8_t* data, size_t len) {
  if (_fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(_server_ip);
  to.sin_port = htons(_server_port);
  // A datagram the socket refuses is lost, as a frame on the air can be.
  (void)sendto(_fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void EtherRadio::service() {
  if (_fd >= 0) {
    uint8_t buf[ether::MAX_MESSAGE_SIZE + 1];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof(from);
      ssize_t n = recvfrom(_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (ntohl(from.sin_addr.s_addr) != _server_ip || ntohs(from.sin_port) != _server_port) continue;
      // A change in _seq shows that handleDatagram() took a piece of work. Datagrams still queued
      // stay in the socket, where the first poll in simWait() finds them and returns at once for
      // another pass.
      const uint32_t seq = _seq;
      handleDatagram(buf, size_t(n));
      // In simulated time the client reacts to each piece of work before the next one is taken, so
      // that what it does never hangs on how fast datagrams came.
      if (_sim && _seq != seq) break;
    }
  }
  if (_sim) {
    // The frame leaves on the first pass at or after its start time. simWait() caps its deadline
    // at that time, so the client does not report itself idle past it.
    if (_tx_waiting && _sim_now >= _tx_start_us) {
      _tx_waiting = false;
      uint8_t out[ether::MAX_MESSAGE_SIZE];
      sendDatagram(out, ether::encodeTx(out, _node_id, _tx_frame));
    }
    if (realMillis() >= _next_hello_real_ms) {
      sendHello();
      _next_hello_real_ms = realMillis() + long(HELLO_INTERVAL_MS);
    }
    return;
  }
  // The signed difference keeps the test right across a wrap of the counter, where comparing the
  // two values directly would fail.
  if (long(_ms.getMillis() - _next_hello) >= 0) {
    sendHello();
    _next_hello = _ms.getMillis() + HELLO_INTERVAL_MS;
  }
}

void EtherRadio::simWait(uint64_t until_us, int input_fd, uint64_t console_bytes) {
  // A frame waiting out its ramp is work too: with until_us 5000000 and a start at 1000326, the
  // client reports idle until 1000326.
  if (_tx_waiting && _tx_start_us < until_us) until_us = _tx_start_us;
  if (!_sim || _fd < 0 || _sim_now >= until_us) return;
  pollfd fds[2] = {{_fd, POLLIN, 0}, {input_fd, POLLIN, 0}};
  const nfds_t n = input_fd >= 0 ? 2 : 1;
  if (poll(fds, n, 0) > 0) return; // a datagram or input first
  ether::IdleReport r{_seq, until_us, console_bytes};
  // A report is repeated when one of its fields differs from the last one sent, so waking up
  // without any progress does not send it again.
  if (!_idle_sent || r.seq != _last_idle.seq || r.until_us != _last_idle.until_us ||
      r.console_bytes != _last_idle.console_bytes) {
    uint8_t buf[ether::MAX_MESSAGE_SIZE];
    sendDatagram(buf, ether::encodeIdle(buf, _node_id, r));
    _last_idle = r;
    _idle_sent = true;
  }
  long long left = _next_hello_real_ms - realMillis();
  // Silence until the greeting: the IDLE may have been lost on its way, and goes again.
  if (poll(fds, n, int(left > 0 ? left : 0)) == 0) _idle_sent = false;
}

unsigned long EtherRadio::millisUntilService() {
  if (_sim) return ~0ul; // greetings go by the wall clock, in simWait()
  long left = long(_next_hello - _ms.getMillis());
  return left > 0 ? static_cast<unsigned long>(left) : 0;
}

// The carrier may be off by up to a quarter of the bandwidth: at 250000 Hz an offset of 62500
// passes and 62501 does not. The difference is taken in 64 signed bits because the unsigned
// frequencies would wrap when the other one is lower.
bool EtherRadio::matchesOwn(uint32_t freq_hz, uint32_t bw_hz, uint8_t sf, uint8_t sync, uint8_t flags) const {
  uint32_t own_bw = _settings.bandwidthHz();
  int64_t diff = int64_t(freq_hz) - int64_t(_settings.frequencyHz());
  if (diff < 0) diff = -diff;
  return bw_hz == own_bw && sf == _settings.sf && sync == _settings.sync_word &&
         (flags & ether::FRAME_INVERTED_IQ) == 0 && diff * 4 <= int64_t(own_bw);
}

void EtherRadio::handleDatagram(const uint8_t* data, size_t len) {
  ether::Header h;
  if (!ether::decodeHeader(data, len, h) || h.node_id != _node_id) return;
  if (_sim) {
    ether::TimeTick tick;
    if (h.type == ether::MSG_TIME && ether::decodeTime(data, len, tick)) {
      // A late or repeated tick cannot turn the clock back.
      if (tick.time_us > _sim_now) _sim_now = tick.time_us;
      _seq = tick.seq;
      return;
    }
    // Counted before the checks below, so a frame that is then ignored, for instance while
    // transmitting, is still part of the number in the next idle report.
    if (h.type == ether::MSG_RX_START || h.type == ether::MSG_RX_END) _seq++;
  }
  unsigned long now = _ms.getMillis();
  if (h.type == ether::MSG_RX_START) {
    ether::RxStart m;
    if (!ether::decodeRxStart(data, len, m) || _transmitting) return;
    // An expired lock does not block: a matching new frame takes its place.
    if (_locked && long(now - _locked_until) < 0) return; // busy with another frame
    const ether::RadioParams& r = m.params;
    if (!matchesOwn(r.frequency_hz, r.bandwidth_hz, r.spreading_factor, r.sync_word, r.flags)) return;
    _locked = true;
    _locked_frame = m.frame_id;
    // A frame of 370000 us holds the lock for 370 + 500 = 870 ms if its end message does not come.
    _locked_until = now + m.airtime_us / 1000 + LOCK_GRACE_MS;
  } else if (h.type == ether::MSG_RX_END) {
    ether::RxEnd m;
    // An end message has no effect if its frame's start was ignored or if startSendRaw() has
    // cleared the lock since.
    if (!ether::decodeRxEnd(data, len, m) || !_locked || m.frame_id != _locked_frame) return;
    _locked = false;
    if (m.outcome == ether::OUTCOME_LOST) return; // the medium took the frame from us: nothing received
    if (m.outcome != ether::OUTCOME_INTACT || m.payload_len == 0) {
      _counters.frames_corrupted++;
      return;
    }
    // A full queue drops the new frame and keeps the older ones.
    if (_inbox_count == INBOX_SIZE) {
      _counters.frames_dropped++;
      return;
    }
    // The first free slot follows the waiting entries around the ring: with the head at 6 and 3
    // waiting, the frame goes to (6 + 3) % 8 = 1.
    Received& r = _inbox[(_inbox_head + _inbox_count++) % INBOX_SIZE];
    r.len = m.payload_len;
    memcpy(r.bytes, m.payload, m.payload_len);
    r.snr = float(m.snr_x10) / 10.0f;
    r.rssi = float(m.rssi_x10) / 10.0f;
    _counters.frames_received++;
  }
}

// Takes the oldest frame, or returns 0 when none waits. A frame longer than sz is cut and its rest
// is lost, as the entry is already consumed. The signal values are set here, so they belong to the
// frame last returned and not to the newest one queued.
int EtherRadio::recvRaw(uint8_t* bytes, int sz) {
  if (_inbox_count == 0 || sz <= 0) return 0;
  Received& r = _inbox[_inbox_head];
  _inbox_head = (_inbox_head + 1) % INBOX_SIZE;
  _inbox_count--;
  int n = r.len < sz ? r.len : sz;
  memcpy(bytes, r.bytes, size_t(n));
  _last_snr = r.snr;
  _last_rssi = r.rssi;
  return n;
}

// Rounds down to whole milliseconds, while the end of a real transmission is rounded up in
// startSendRaw().
uint32_t EtherRadio::getEstAirtimeFor(int len_bytes) {
  return timeOnAirMicros(_settings, len_bytes) / 1000;
}

float EtherRadio::packetScore(float snr, int packet_len) {
  return radio_policy::packetScore(snr, _settings.sf, packet_len);
}

bool EtherRadio::startSendRaw(const uint8_t* bytes, int len) {
  // A second frame is refused until onSendFinished() has been called for the one before.
  if (len <= 0 || len > int(ether::MAX_PAYLOAD) || _transmitting) return false;
  ether::Frame f;
  f.params.frequency_hz = _settings.frequencyHz();
  f.params.bandwidth_hz = _settings.bandwidthHz();
  f.params.spreading_factor = _settings.sf;
  f.params.coding_rate = _settings.cr;
  f.params.sync_word = _settings.sync_word;
  f.params.power_dbm = _settings.power_dbm;
  f.params.preamble_symbols = _settings.preambleSymbols();
  f.params.flags = frameFlags(_settings);
  f.airtime_us = timeOnAirMicros(_settings, len);
  f.payload_len = uint8_t(len);
  memcpy(f.payload, bytes, size_t(len));
  if (_sim) {
    // The frame goes out once the ramp is over (service() sends it then).
    _tx_frame = f;
    _tx_waiting = true;
    _tx_start_us = _sim_now + TX_RAMP_US;
    _transmitting = true;
    // Rounded up so that the send does not end early: a start at 1000326 us plus 370500 us of
    // airtime ends at 1370826 us, which gives 1371 ms. This holds as long as _ms counts from the
    // same zero as _sim_now.
    _tx_end = static_cast<unsigned long>((_tx_start_us + f.airtime_us + 999) / 1000);
  } else {
    uint8_t buf[ether::MAX_MESSAGE_SIZE];
    sendDatagram(buf, ether::encodeTx(buf, _node_id, f));
    _transmitting = true;
    _tx_end = _ms.getMillis() + (f.airtime_us + 999) / 1000;
  }
  _locked = false; // half duplex: a frame being received is lost
  // Counted when the frame is accepted, which in simulated time is before it leaves.
  _counters.frames_sent++;
  _counters.airtime_us += f.airtime_us;
  return true;
}

// Stays true from the end of the airtime until onSendFinished() is called, and is false when
// nothing is being sent.
bool EtherRadio::isSendComplete() {
  return _transmitting && long(_ms.getMillis() - _tx_end) >= 0;
}

// Reopens the radio for both directions: until this call new receptions are ignored and
// startSendRaw() refuses.
void EtherRadio::onSendFinished() {
  _transmitting = false;
}

// Milliseconds until the radio's state needs a look: 0 for a waiting frame or a passed deadline,
// -1 when no deadline is running. The datagrams themselves are not covered; the caller watches
// fd() for those.
int EtherRadio::pollMillis() {
  if (_inbox_count > 0) return 0;
  if (_transmitting) {
    long left = long(_tx_end - _ms.getMillis());
    return left > 0 ? int(left) : 0;
  }
  if (_locked) {
    long left = long(_locked_until - _ms.getMillis());
    return left > 0 ? int(left) : 0;
  }
  return -1;
}

// Also the place where an overdue lock is dropped, so the call can change state.
bool EtherRadio::isReceiving() {
  if (_locked && long(_ms.getMillis() - _locked_until) >= 0) _locked = false;
  return _locked;
}

} // namespace roomclient
