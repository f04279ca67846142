#pragma once
// The load generator's side of the loopback network: the clock it shares with the medium server
// (CLOCK_MONOTONIC), and the stations' sockets.

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace etherload {

uint64_t nowUs();

// A non-blocking UDP socket bound to a free loopback port, or -1 with `error` set.
int openStation(std::string& error);

// The medium server's address from a dotted IPv4 host and a port; false if the host is not one.
bool serverAddress(const std::string& host, uint16_t port, sockaddr_in& out);

} // namespace etherload
