#pragma once
// The room client's command line.

#include "LoraSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace roomclient {

struct ClientOptions {
  std::string ether;   // HOST:PORT of the medium
  std::string bind_ip; // local address of the station
  bool node_id_set = false;
  uint32_t node_id = 0; // station id; from the key when not set
  std::string dir;      // identity and known nodes
  std::string room;     // name or key of the room to talk to
  std::string password;
  std::string name = "room-client"; // in our own adverts
  std::vector<std::string> regions;
  bool json = false;
  bool from_start = false;           // log in asking for every post, also those already received
  std::vector<std::string> commands; // from --exec and the trailing arguments; empty: read stdin
  double timeout_s = 30;
  int attempts = 3;
  LoraSettings radio;
  std::string web;               // ADDR:PORT (or PORT) where --web serves the page; empty: no page
  bool web_allow_remote = false; // the page may be served on an address other than loopback
};

enum class OptionsResult { RUN, HELP, VERSION, BAD };

// env(name) gives an environment variable or null; the defaults of --ether, --bind, --node-id and
// --dir come from it.
OptionsResult parseClientOptions(int argc, const char* const* argv, const char* (*env)(const char*),
                                 ClientOptions& out, std::string& error);

const char* clientUsage();

} // namespace roomclient
