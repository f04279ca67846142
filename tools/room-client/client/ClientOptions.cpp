/*
 * Turns environment variables and the command line into one ClientOptions, and builds the help
 * text with its defaults. Values come in layers: first the environment or a fixed default, then
 * the options in the order typed, so that a later option replaces an earlier one, while regions
 * and commands pile up. Values that must have a certain form or range are checked as they are
 * read, and the first bad one stops the parse with a message. The rules that tie options together,
 * those of the web page, come last, when every option is known. After a BAD result the options may
 * be partly filled.
 */
#include "ClientOptions.h"

#include "WebFront.h"

#include <EtherWire.h>
#include <OptionWalk.h>
#include <helpers/RadioPolicy.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace roomclient {

namespace {

// Takes the whole text or nothing: strtod stops at the first character it cannot use, so "30s"
// leaves `end` at the "s" and is refused. Empty text needs its own test, because there `end`
// already points at the terminating zero. isfinite keeps out "nan", which would pass both range
// comparisons. On failure `out` keeps its old value.
bool parseNumber(const std::string& s, double lo, double hi, double& out) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != 0 || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The limit of 12 characters keeps the number far below what a long long holds, so there is no
// overflow in strtoll to look for. The largest node id, 4294967295, still fits with its 10 digits.
// Trailing text is refused and `out` is left alone on failure, as in parseNumber.
bool parseInteger(const std::string& s, long long lo, long long hi, long long& out) {
  if (s.empty() || s.size() > 12) return false;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != 0 || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Takes the first line alone. A file that opens but is empty gives an empty password and still
// counts as read.
bool readPasswordFile(const std::string& path, std::string& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read password file " + path;
    return false;
  }
  std::getline(in, out);
  // getline drops the newline but leaves the carriage return of a file with CRLF line ends, which
  // would otherwise become part of the password.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

// The usage, with the defaults that come from the medium's and the radio policy's constants.
std::string usageWithDefaults() {
  char radio[64];
  const radio_policy::Channel& c = radio_policy::ROOM_CHANNEL;
  // %g drops trailing zeros, so a bandwidth of 250.0 shows as 250 and one of 62.5 as 62.5.
  snprintf(radio, sizeof(radio), "%g, %g, %u, %u, %d", c.freq_mhz, double(c.bw_khz), unsigned(c.sf),
           unsigned(c.cr), int(c.power_dbm));
  return std::string(
             "usage: room-client [OPTIONS] [COMMAND [ARGS...]]\n"
             "A client of room servers on the simulated ether: logs in, posts, shows pushed posts as they\n"
             "arrive and acknowledges them, asks for statistics, telemetry and the admin list, runs remote\n"
             "commands. Without a command it reads command lines from standard input (type help).\n"
             "\n"
             "  --ether HOST:PORT     the medium server (default $ORRERY_ETHER, else ") +
         ether::DEFAULT_ADDRESS +
         ")\n"
         "  --bind IP             local address of this station (default $ORRERY_BIND_ADDR, else 127.0.0.1)\n"
         "  --node-id N           station id on the medium (default $ORRERY_NODE_ID, else from the key)\n"
         "  --dir DIR             keeps the identity, the nodes heard, each room's sync point and the\n"
         "                        key of each room chosen by name (default ~/.room-client); one client\n"
         "                        at a time uses it\n"
         "  --room NAME|KEY       the room to talk to (waits for its advert when it is not known yet); a\n"
         "                        name stands for the key it had when first chosen\n"
         "  --password TEXT       password to log in with; a command that needs a login logs in first\n"
         "  --password-file FILE  the same, from the first line of FILE\n"
         "  --name NAME           the name in our own adverts (default room-client)\n"
         "  --region NAME         flood in this region; scoped floods of regions not given are ignored\n"
         "                        (repeat it to take part in more regions; the first scopes our floods)\n"
         "  --json                one JSON object per line instead of text for people\n"
         "  --from-start          at login ask for every post, also those received before (the\n"
         "                        newest post received from each room is kept in DIR/sync)\n"
         "  -x, --exec LINE       run this command line (repeatable), then leave\n"
         "  --web [ADDR:]PORT     serve a web page for the rooms instead (ADDR 127.0.0.1 when left out,\n"
         "                        a loopback address unless --web-allow-remote; port 0 picks a free one)\n"
         "  --web-allow-remote    let --web serve another address: whoever reaches it reads and posts\n"
         "                        as this client\n"
         "  --timeout SECONDS     how long a command waits for its answer (default 30)\n"
         "  --attempts N          tries per message before giving up (default 3)\n"
         "  --freq MHZ --bw KHZ --sf N --cr N --power DBM\n"
         "                        radio settings (default " +
         radio +
         ": those of the room)\n"
         "  -h, --help            this text\n"
         "  --version             the version\n"
         "\n"
         "Exit status: 0 all commands succeeded, 1 a command got no answer or was refused, or DIR is\n"
         "in use by another client, 2 a command line was not understood, 64 bad option, address or\n"
         "port, 69 the medium did not answer, 74 identity or state files unusable.\n";
}

// The page has no login of its own: it is served on a loopback address unless the user says otherwise,
// and it takes its commands from the browser only.
bool checkWeb(const ClientOptions& o, std::string& error) {
  if (o.web.empty()) {
    if (o.web_allow_remote) error = "--web-allow-remote goes with --web";
    return !o.web_allow_remote;
  }
  std::string ip;
  uint16_t port;
  // The result needs no test here: o.web is set by the WEB case of parseClientOptions, and an
  // address that does not parse has ended the parse there. The port plays no part in this check.
  parseWebAddress(o.web, ip, port);
  if (!o.web_allow_remote && !isLoopbackAddress(ip)) {
    error = "--web " + o.web +
            " is not a loopback address (127.0.0.0/8): the page has no login, so "
            "another address needs --web-allow-remote";
    return false;
  }
  // The trailing arguments count as well, since they have joined o.commands before this check
  // runs.
  if (!o.commands.empty()) {
    error = "--web serves the page and runs no commands (" + o.commands.front() + ")";
    return false;
  }
  return true;
}

} // namespace

const char* clientUsage() {
  // Built on the first call and kept for the life of the program, so the pointer handed out stays
  // valid and the caller has nothing to free.
  static const std::string text = usageWithDefaults();
  return text.c_str();
}

// Lays down the defaults, lets the options overwrite them and ends with checkWeb. HELP and VERSION
// are returned as soon as they are met, without looking at what follows them on the line.
OptionsResult parseClientOptions(int argc, const char* const* argv, const char* (*env)(const char*),
                                 ClientOptions& o, std::string& error) {
  const char* e = env("ORRERY_ETHER");
  // A variable that is set but empty counts as not set, here and for the other three.
  o.ether = e && *e ? e : ether::DEFAULT_ADDRESS;
  e = env("ORRERY_BIND_ADDR");
  o.bind_ip = e && *e ? e : "127.0.0.1";
  e = env("ORRERY_NODE_ID");
  if (e && *e) {
    long long id;
    // Checked before the command line is read, so a bad ORRERY_NODE_ID ends the parse even when
    // --node-id is given. The range makes the cast to uint32_t below lossless.
    if (!parseInteger(e, 0, 0xFFFFFFFFll, id)) {
      error = std::string("ORRERY_NODE_ID is not a node number: ") + e;
      return OptionsResult::BAD;
    }
    o.node_id_set = true;
    o.node_id = uint32_t(id);
  }
  e = env("HOME");
  // Without HOME the directory is ./.room-client, relative to where the client was started.
  o.dir = std::string(e && *e ? e : ".") + "/.room-client";

  // The long options start at 256, above the character codes, so they cannot collide with the
  // short options or with the ':' and '?' by which getopt_long reports errors. HELP and EXEC are
  // the letters themselves, which brings -h and --help, and -x and --exec, to the same case.
  enum {
    ETHER = 256,
    BIND,
    NODE_ID,
    DIR,
    ROOM,
    NAME,
    PASSWORD,
    PASSWORD_FILE,
    REGION,
    TIMEOUT,
    ATTEMPTS,
    FREQ,
    BW,
    SF,
    CR,
    POWER,
    JSON,
    FROM_START,
    WEB,
    WEB_ALLOW_REMOTE,
    VERSION,
    HELP = 'h',
    EXEC = 'x'
  };
  static const option LONG_OPTIONS[] = {
      {"ether", required_argument, nullptr, ETHER},
      {"bind", required_argument, nullptr, BIND},
      {"node-id", required_argument, nullptr, NODE_ID},
      {"dir", required_argument, nullptr, DIR},
      {"room", required_argument, nullptr, ROOM},
      {"name", required_argument, nullptr, NAME},
      {"password", required_argument, nullptr, PASSWORD},
      {"password-file", required_argument, nullptr, PASSWORD_FILE},
      {"region", required_argument, nullptr, REGION},
      {"exec", required_argument, nullptr, EXEC},
      {"timeout", required_argument, nullptr, TIMEOUT},
      {"attempts", required_argument, nullptr, ATTEMPTS},
      {"freq", required_argument, nullptr, FREQ},
      {"bw", required_argument, nullptr, BW},
      {"sf", required_argument, nullptr, SF},
      {"cr", required_argument, nullptr, CR},
      {"power", required_argument, nullptr, POWER},
      {"json", no_argument, nullptr, JSON},
      {"from-start", no_argument, nullptr, FROM_START},
      {"web", required_argument, nullptr, WEB},
      {"web-allow-remote", no_argument, nullptr, WEB_ALLOW_REMOTE},
      {"help", no_argument, nullptr, HELP},
      {"version", no_argument, nullptr, VERSION},
      {nullptr, 0, nullptr, 0},
  };
  std::vector<std::string> positional;
  // The final false makes "--dir=x" an unknown option: a value has to be the next argument.
  tooloptions::OptionWalk walk(argc, argv, LONG_OPTIONS, "hx:", false);
  tooloptions::OptionStep step;
  while (walk.next(step)) {
    if (step.kind == tooloptions::OptionStep::END_OF_OPTIONS) continue;
    if (step.kind == tooloptions::OptionStep::ARGUMENT) {
      // An argument does not end the options: in "post hi --json" the last word is still an
      // option. After "--" everything lands here, so "post -- -5 degrees" becomes the line "post
      // -5 degrees".
      positional.push_back(step.text);
      continue;
    }
    if (step.kind == tooloptions::OptionStep::MISSING_VALUE) {
      error = step.name + " needs a value";
      return OptionsResult::BAD;
    }
    if (step.kind != tooloptions::OptionStep::OPTION) {
      error = "unknown option " + step.text;
      return OptionsResult::BAD;
    }
    const std::string& v = step.value;
    long long n = 0;
    bool ok = true;
    // A case may store its value even when the check failed; the test of `ok` after the switch
    // then returns BAD.
    switch (step.id) {
    case HELP:
      return OptionsResult::HELP;
    case VERSION:
      return OptionsResult::VERSION;
    case JSON:
      o.json = true;
      break;
    case FROM_START:
      o.from_start = true;
      break;
    case WEB: {
      std::string ip;
      uint16_t port;
      // Parsed here for the check alone. The text is what is kept, and checkWeb parses it again
      // once it is known whether --web-allow-remote was given, before or after --web.
      ok = parseWebAddress(v, ip, port);
      o.web = v;
      break;
    }
    case WEB_ALLOW_REMOTE:
      o.web_allow_remote = true;
      break;
    case ETHER:
      o.ether = v;
      break;
    case BIND:
      o.bind_ip = v;
      break;
    case NODE_ID:
      ok = parseInteger(v, 0, 0xFFFFFFFFll, n);
      o.node_id = uint32_t(n);
      o.node_id_set = true;
      break;
    case DIR:
      ok = !v.empty();
      o.dir = v;
      break;
    case ROOM:
      o.room = v;
      break;
    case NAME:
      ok = !v.empty() && v.size() <= 31;
      o.name = v;
      break;
    case PASSWORD:
      o.password = v;
      break;
    case PASSWORD_FILE:
      if (!readPasswordFile(v, o.password, error)) return OptionsResult::BAD;
      break;
    case REGION: {
      // A leading '#' is taken off for the check only: "#" alone is refused, while "#north" is
      // stored as typed.
      std::string name = v.size() && v[0] == '#' ? v.substr(1) : v;
      ok = !name.empty() && name.find_first_of(" ,*") == std::string::npos;
      o.regions.push_back(v);
      break;
    }
    case EXEC:
      o.commands.push_back(v);
      break;
    case TIMEOUT:
      ok = parseNumber(v, 0.1, 86400, o.timeout_s);
      break;
    case ATTEMPTS:
      ok = parseInteger(v, 1, 4, n); // the attempt number has two bits
      o.attempts = int(n);
      break;
    case FREQ:
      ok = parseNumber(v, 150, 960, o.radio.freq_mhz);
      break;
    case BW:
      ok = parseNumber(v, 7, 510, o.radio.bw_khz);
      break;
    case SF:
      ok = parseInteger(v, 5, 12, n);
      o.radio.sf = uint8_t(n);
      break;
    case CR:
      ok = parseInteger(v, 5, 8, n);
      o.radio.cr = uint8_t(n);
      break;
    case POWER:
      ok = parseInteger(v, -9, 22, n);
      o.radio.power_dbm = int8_t(n);
      break;
    }
    if (!ok) {
      error = "bad value for " + step.name + ": " + v;
      return OptionsResult::BAD;
    }
  }
  if (!positional.empty()) {
    std::string line;
    // The words are joined by single blanks into one command line, which goes behind those of -x
    // wherever it stood: "post hi -x stats" runs "stats" first and then "post hi".
    for (const std::string& p : positional) line += (line.empty() ? "" : " ") + p;
    o.commands.push_back(line);
  }
  return checkWeb(o, error) ? OptionsResult::RUN : OptionsResult::BAD;
}

} // namespace roomclient
