#pragma once
// UDP on loopback for tests: a socket at a free port of 127.0.0.1 that sends and receives datagrams
// with bounded waits, and a station of the medium that speaks its datagram codec to one medium server.

#include <EtherWire.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

class UdpSocket {
 public:
  // Throws when no socket can be had.
  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  uint16_t port() const { return _port; }
  // "127.0.0.1:PORT"
  std::string address() const;

  // To a port of 127.0.0.1, or to a sender a datagram came from; false when it was not sent whole.
  bool sendTo(uint16_t port, const uint8_t* data, size_t len) const;
  bool sendTo(uint16_t port, const Bytes& datagram) const {
    return sendTo(port, datagram.data(), datagram.size());
  }
  bool sendTo(const sockaddr_in& to, const uint8_t* data, size_t len) const;
  bool sendTo(const sockaddr_in& to, const Bytes& datagram) const {
    return sendTo(to, datagram.data(), datagram.size());
  }

  // The next datagram within `within`, and who sent it; empty when none came.
  Bytes receive(milliseconds within, sockaddr_in* from = nullptr) const;
  // The next datagram of the medium's message type `type`, skipping every other; empty when none came.
  Bytes receiveType(uint8_t type, milliseconds within, sockaddr_in* from = nullptr) const;
  // Reads every datagram that is waiting, without waiting; how many there were.
  int drain() const;

 private:
  int _fd = -1;
  uint16_t _port = 0;
};

// A station of the medium server at `medium_port`: joins it and hears what it sends.
class EtherStation : public UdpSocket {
 public:
  EtherStation(uint16_t medium_port, uint32_t node_id, uint8_t role = ether::ROLE_RADIO)
      : _medium(medium_port), _node(node_id), _role(role) {}

  uint32_t node() const { return _node; }
  // HELLO with this station's id and role; the medium forgets a station that stays quiet.
  bool hello() const;
  // HELLO, then WELCOME within `within`.
  bool join(milliseconds within);
  bool send(const uint8_t* data, size_t len) const { return sendTo(_medium, data, len); }
  bool send(const Bytes& datagram) const { return sendTo(_medium, datagram); }
  // A frame sent as this station.
  bool transmit(const ether::Frame& frame) const;

  // Simulated time (a medium run with --clock sim). HELLO, then SIM_WELCOME within `within`.
  bool joinSimulated(milliseconds within, ether::SimWelcome* welcome = nullptr);
  // IDLE: `seq` work datagrams handled, nothing to do before `until_us`.
  bool idle(uint32_t seq, uint64_t until_us = ether::NO_DEADLINE, uint64_t console_bytes = 0) const;
  // The next TIME within `within`, skipping every other message; nullopt-like (time_us 0, seq 0) when
  // none came.
  ether::TimeTick receiveTime(milliseconds within) const;

 private:
  uint16_t _medium;
  uint32_t _node;
  uint8_t _role;
};

} // namespace testkit
