#pragma once
// room-client --web: the page is served by the web front (tools/room-client/web/room-web, Python
// on aiohttp), which runs this program once more, with --json, as the one client it drives. This
// side checks the options, then hands over to the front in the same process.

#include "ClientOptions.h"

#include <cstdint>
#include <string>
#include <vector>

namespace roomclient {

// "PORT" or "ADDR:PORT", ADDR a dotted IPv4 address or localhost (127.0.0.1); port 0 picks a free one.
bool parseWebAddress(const std::string& text, std::string& ip, uint16_t& port);
bool isLoopbackAddress(const std::string& ip);

// The options of the client the front runs: everything that shapes the client on the air and its
// files, spelled out, and --json. What the front does itself (the room, the password, --from-start)
// stays with the front.
std::vector<std::string> webClientArguments(const ClientOptions& o);

// The front's own command line: front, its options, "--", this program, then webClientArguments.
// password_fd: the descriptor the front reads the password from, or -1 for none.
std::vector<std::string> webFrontArguments(const ClientOptions& o, const std::string& front,
                                           const std::string& client_program, int password_fd);

// Runs the front in place of this program; returns only when it could not (error says why).
void execWebFront(const ClientOptions& o, const std::string& front, std::string& error);

} // namespace roomclient
