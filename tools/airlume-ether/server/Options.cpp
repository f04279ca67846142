/*
 * Turns the server's command line into a ServerOptions and supplies the help text. parseOptions
 * takes the arguments one at a time, checks each value and stores it in the caller's options
 * straight away, so fields without an option keep the defaults they came with. Rules that join two
 * options are checked after the last argument, which lets them be given in any order. Integer
 * values go through parseUnsigned, which bounds them before they are narrowed to the field's type.
 * The first bad argument ends the walk with a message, and what earlier arguments stored stays in
 * place.
 */
#include "server/Options.h"

#include <NetAddress.h>
#include <OptionWalk.h>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ether {

namespace {

// Reads a plain decimal number from 0 to `max`. `max` must be at least 9, because `max - d` below
// would wrap for a digit larger than it; the smallest bound passed here is 64.
bool parseUnsigned(const std::string& s, uint64_t max, uint64_t& out) {
  // UINT64_MAX, 18446744073709551615, has 20 digits, so nothing longer is needed. Leading zeros
  // count towards the length.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    // Signs, spaces and a trailing unit are all refused here, so "-1" fails instead of wrapping to
    // a huge number as it would with strtoull.
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    // Tests v * 10 + d > max without computing it, since the product could overflow. With max
    // 65535 and the text "65536", v is 6553 at the last digit and (65535 - 6) / 10 is 6552, so it
    // is refused; for "65535" the quotient is 6553 and the digit is accepted.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  // Written only once the whole text has passed, so callers can hand in an option's field directly
  // and keep its old value on failure.
  out = v;
  return true;
}

} // namespace

bool parseListenAddress(const std::string& text, std::string& host, uint16_t& port) {
  std::string s = text.rfind("udp://", 0) == 0 ? text.substr(6) : text;
  // The last colon divides the text, so whatever follows it has to be the port alone. A text
  // without a colon is refused, as there is no default port here.
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = s.substr(0, colon);
  in_addr addr;
  uint64_t p;
  // The resolved address serves only as a check and is then discarded: `host` receives the text as
  // it was typed, so whoever binds the socket has to resolve it again. An empty port fails in
  // parseUnsigned, while port 0 passes.
  if (!resolveIPv4(h.c_str(), addr) || !parseUnsigned(s.substr(colon + 1), 65535, p)) return false;
  host = h;
  port = uint16_t(p);
  return true;
}

// The string is static because the returned pointer leads into it and must outlive the call. It is
// put together on the first call, starting from a std::string so that DEFAULT_ADDRESS can be
// joined in with +. Defaults and ranges quoted in it are typed by hand, apart from that address,
// and have to be kept in step with ServerOptions and parseOptions.
const char* usageText() {
  static const std::string text =
      std::string(
          "Usage: airlume-ether [--listen HOST:PORT] [--topology FILE] [--seed N] [--pcap FILE]\n"
          "                     [--send-threads N] [--send-queue-kb N] [--late-us N]\n"
          "                     [--max-ids-per-address N] [--max-ids-per-host N] [--max-stations N]\n"
          "                     [--max-monitors N] [--tx-skew-us N] [--overlapping-tx]\n"
          "                     [--capture-timing] [--clean-preamble-symbols N] [--interference MODEL]\n"
          "                     [--duty-cycle RULES] [--clock real|sim] [--speed X]\n"
          "                     [--start-epoch SECONDS] [--verbose]\n"
          "The medium server of the simulated ether: stations register over UDP, and every frame one\n"
          "of them transmits reaches the stations linked to it when its airtime ends.\n"
          "\n"
          "  --listen HOST:PORT  UDP address to serve, HOST a name or a dotted IPv4 address (default\n"
          "                      ") +
      DEFAULT_ADDRESS +
      "); port 0 picks a free port\n"
      "  --topology FILE     JSON file with the default link and the links between node ids\n"
      "                      (default: every pair linked at -70 dBm, +10 dB, no loss)\n"
      "  --seed N            seed of the random loss draws (default 1); equal seeds repeat a run\n"
      "  --pcap FILE         write every frame sent and every receiver's outcome to FILE as it\n"
      "                      happens (pcapng, LoRaTap link type, for Wireshark); - is standard\n"
      "                      output, and the listening line then goes to standard error\n"
      "  --send-threads N    threads sending datagrams, each for a share of the stations\n"
      "                      (default 8); 0 sends on the medium's own thread\n"
      "  --send-queue-kb N   datagrams that may wait for each sending thread, in KiB (default\n"
      "                      4096; a quarter of it for monitors); beyond it datagrams are dropped,\n"
      "                      monitors' copies of the air first, and counted\n"
      "  --late-us N         a reception sent more than N us after its frame's end counts as\n"
      "                      late (default 5000); late receptions are reported on stderr, to\n"
      "                      monitors (LATE, once a second) and in the summary\n"
      "  --max-ids-per-address N\n"
      "                      station ids one source address (IP and port) may register\n"
      "                      (default 16); a HELLO beyond it gets no WELCOME\n"
      "  --max-ids-per-host N\n"
      "                      station ids one host (IP address, any port) may register\n"
      "                      (default 1024); a HELLO beyond it gets no WELCOME\n"
      "  --max-stations N    stations registered in all (default 4096); a HELLO beyond it\n"
      "                      gets no WELCOME\n"
      "  --clock real|sim    real (default): the medium runs on the wall clock; sim: it keeps\n"
      "                      simulated time, moved on only once every station has finished what\n"
      "                      it was sent, straight to the next moment anything is due; stations\n"
      "                      must follow it (radios that do not are refused)\n"
      "  --speed X           with --clock sim: at most X simulated seconds per real second\n"
      "                      (default: as fast as the stations allow)\n"
      "  --start-epoch SECONDS\n"
      "                      with --clock sim: the stations' wall-clock time (seconds since 1970)\n"
      "                      at simulated time 0 (default 1767225600, 2026-01-01T00:00:00Z)\n"
      "  --max-monitors N    monitors registered (default 16); a HELLO beyond it gets no WELCOME\n"
      "  --tx-skew-us N      a radio sends one frame at a time: a TX is refused when the station's\n"
      "                      frames, one after the other, would still be on the air more than\n"
      "                      N us after it arrives (default 50000)\n"
      "  --overlapping-tx    let a station send while its own frames are on the air (for load\n"
      "                      generators that send as pure Poisson processes)\n"
      "  --capture-timing    a receiver locks onto the first frame it detects on a channel; a later\n"
      "                      frame takes it only in that frame's preamble and 6 dB stronger, else\n"
      "                      it is lost there (default: off)\n"
      "  --clean-preamble-symbols N\n"
      "                      with --capture-timing, the last N preamble symbols of the held frame\n"
      "                      must stay clean: later frames take the receiver only before them\n"
      "                      (default 6)\n"
      "  --interference MODEL\n"
      "                      how frames of other spreading factors on the same channel disturb one:\n"
      "                      orthogonal (never; the default), croce or goursaud (their energy against\n"
      "                      the measured isolation thresholds of Croce et al. 2018 or Goursaud and\n"
      "                      Gorce 2015)\n"
      "  --duty-cycle RULES  report each station's airtime per sub-band over a sliding hour against\n"
      "                      the band's limit: etsi-eu868 (the 863-870 MHz bands of ETSI EN 300 220-2);\n"
      "                      reporting only, no frame is held back (default: off)\n"
      "  --verbose           report registrations, forgotten stations and link changes on stderr,\n"
      "                      and a summary of frames, outcomes, refusals and lateness at the end\n"
      "  --help              show this text\n"
      "  --version           show the version\n";
  return text.c_str();
}

// Help and version return as soon as they are reached: arguments after them are not looked at, but
// a bad argument before them still gives BAD. An option given twice keeps its last value. On BAD,
// `out` may already be partly changed and should not be used to run.
OptionsResult parseOptions(int argc, const char* const* argv, ServerOptions& out, std::string& error) {
  enum {
    // Ids of options without a short form start at 256, above any character code, so they cannot
    // collide with 'v' and 'h'. Those two ids equal their short letters, which lets both spellings
    // share one case.
    LISTEN = 256,
    TOPOLOGY,
    SEED,
    PCAP,
    SEND_THREADS,
    LATE_US,
    MAX_IDS_PER_ADDRESS,
    MAX_IDS_PER_HOST,
    MAX_STATIONS,
    CLOCK,
    SPEED,
    START_EPOCH,
    MAX_MONITORS,
    SEND_QUEUE_KB,
    TX_SKEW_US,
    OVERLAPPING_TX,
    CAPTURE_TIMING,
    CLEAN_PREAMBLE_SYMBOLS,
    INTERFERENCE,
    DUTY_CYCLE,
    VERSION,
    VERBOSE = 'v',
    HELP = 'h'
  };
  // Rows pair a long name with its id and need not follow the order of the enum. The row of nulls
  // marks the end of the table and has to stay last.
  static const option LONG_OPTIONS[] = {
      {"listen", required_argument, nullptr, LISTEN},
      {"topology", required_argument, nullptr, TOPOLOGY},
      {"seed", required_argument, nullptr, SEED},
      {"pcap", required_argument, nullptr, PCAP},
      {"send-threads", required_argument, nullptr, SEND_THREADS},
      {"late-us", required_argument, nullptr, LATE_US},
      {"verbose", no_argument, nullptr, VERBOSE},
      {"help", no_argument, nullptr, HELP},
      {"version", no_argument, nullptr, VERSION},
      {"max-ids-per-address", required_argument, nullptr, MAX_IDS_PER_ADDRESS},
      {"max-ids-per-host", required_argument, nullptr, MAX_IDS_PER_HOST},
      {"max-stations", required_argument, nullptr, MAX_STATIONS},
      {"clock", required_argument, nullptr, CLOCK},
      {"speed", required_argument, nullptr, SPEED},
      {"start-epoch", required_argument, nullptr, START_EPOCH},
      {"max-monitors", required_argument, nullptr, MAX_MONITORS},
      {"send-queue-kb", required_argument, nullptr, SEND_QUEUE_KB},
      {"tx-skew-us", required_argument, nullptr, TX_SKEW_US},
      {"overlapping-tx", no_argument, nullptr, OVERLAPPING_TX},
      {"capture-timing", no_argument, nullptr, CAPTURE_TIMING},
      {"clean-preamble-symbols", required_argument, nullptr, CLEAN_PREAMBLE_SYMBOLS},
      {"interference", required_argument, nullptr, INTERFERENCE},
      {"duty-cycle", required_argument, nullptr, DUTY_CYCLE},
      {nullptr, 0, nullptr, 0},
  };
  tooloptions::OptionWalk walk(argc, argv, LONG_OPTIONS, "hv", true);
  tooloptions::OptionStep step;
  bool timing_asked = false; // --speed or --start-epoch, which only simulated time takes
  bool clean_symbols_given = false;
  while (walk.next(step)) {
    // Only a well-formed option gets past this switch to the one on its id; the other kinds end
    // the parse with a message.
    switch (step.kind) {
    case tooloptions::OptionStep::OPTION:
      break;
    case tooloptions::OptionStep::MISSING_VALUE:
      error = step.name + " needs a value";
      return OptionsResult::BAD;
    case tooloptions::OptionStep::UNWANTED_VALUE:
      error = step.name + " takes no value";
      return OptionsResult::BAD;
    // Any kind not named above is reported as an unknown option, quoting the text as given.
    default:
      error = "unknown option \"" + step.text + "\"";
      return OptionsResult::BAD;
    }
    const std::string& v = step.value;
    switch (step.id) {
    case HELP:
      return OptionsResult::SHOW_HELP;
    case VERSION:
      return OptionsResult::SHOW_VERSION;
    case VERBOSE:
      out.verbose = true;
      break;
    case LISTEN:
      if (!parseListenAddress(v, out.host, out.port)) {
        error = "--listen wants HOST:PORT with a host name or a dotted IPv4 address, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      break;
    case TOPOLOGY:
      out.topology = v;
      // An empty name, as in --topology="", would mean "no file" to the rest of the server, which
      // would then quietly link every pair of stations. It is refused instead.
      if (out.topology.empty()) {
        error = "--topology needs a file name";
        return OptionsResult::BAD;
      }
      break;
    case PCAP:
      out.pcap = v;
      // Empty stands for "no capture" in ServerOptions, so it cannot be accepted as a name. "-"
      // goes through unchanged.
      if (out.pcap.empty()) {
        error = "--pcap needs a file name (or - for standard output)";
        return OptionsResult::BAD;
      }
      break;
    case SEED:
      if (!parseUnsigned(v, UINT64_MAX, out.seed)) {
        error = "--seed wants a non-negative integer, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      break;
    // These four differ only in the field they set, so they share one check, and step.name puts
    // the right option into the message.
    case MAX_IDS_PER_ADDRESS:
    case MAX_IDS_PER_HOST:
    case MAX_MONITORS:
    case MAX_STATIONS: {
      uint64_t n;
      // Zero is refused, and the upper bound of UINT32_MAX means the cast to size_t below loses
      // nothing even where size_t has 32 bits.
      if (!parseUnsigned(v, UINT32_MAX, n) || n == 0) {
        error = step.name + " wants a positive integer, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      // Picks the field to write by reference. The last arm takes whatever is left, today
      // MAX_IDS_PER_ADDRESS, so another option added to this group needs an arm of its own or it
      // would set that limit.
      size_t& limit = step.id == MAX_STATIONS       ? out.limits.stations
                      : step.id == MAX_MONITORS     ? out.limits.monitors
                      : step.id == MAX_IDS_PER_HOST ? out.limits.ids_per_host
                                                    : out.limits.ids_per_address;
      limit = size_t(n);
      break;
    }
    case SEND_THREADS: {
      uint64_t n;
      // 0 is a valid answer here, unlike for the limits above: it means no sending threads at all.
      if (!parseUnsigned(v, 64, n)) {
        error = "--send-threads wants an integer 0..64, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      out.send_threads = unsigned(n);
      break;
    }
    case SEND_QUEUE_KB: {
      uint64_t kb;
      // The upper bound is 1 << 20 KiB, so the shift below gives at most 1 << 30 bytes, which fits
      // a 32-bit size_t. The default of 4096 KiB corresponds to 4194304 bytes.
      if (!parseUnsigned(v, 1 << 20, kb) || kb < 64) {
        error = "--send-queue-kb wants an integer 64..1048576, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      out.send_queue_bytes = size_t(kb) << 10;
      break;
    }
    case TX_SKEW_US:
      // At most 60 seconds. The value goes straight into the field, which works because
      // parseUnsigned leaves it alone when it fails.
      if (!parseUnsigned(v, 60'000'000, out.limits.tx_skew_us)) {
        error = "--tx-skew-us wants an integer 0..60000000, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      break;
    case OVERLAPPING_TX:
      // The option switches a rule off, so the flag it sets is the opposite of its name.
      out.limits.one_frame_at_a_time = false;
      break;
    case LATE_US:
      if (!parseUnsigned(v, 60'000'000, out.late_threshold_us)) {
        error = "--late-us wants an integer 0..60000000, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      break;
    case CLOCK:
      if (v != "real" && v != "sim") {
        error = "--clock wants real or sim, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      // Whether --speed and --start-epoch fit this choice is decided after the loop, since --clock
      // may follow them or be given again.
      out.sim_clock = v == "sim";
      break;
    case SPEED: {
      char* end = nullptr;
      // An empty value never reaches strtod and leaves `end` null, so the test below must check
      // v.empty() before it reads *end.
      double x = v.empty() ? 0 : std::strtod(v.c_str(), &end);
      // *end is the first character strtod did not use, so "2x" and "abc" are refused while "2.5"
      // and "1e3" pass. Writing !(x > 0) rather than x <= 0 also refuses NaN, for which every
      // comparison is false, and the upper bound refuses infinity.
      if (v.empty() || *end != '\0' || !(x > 0) || x > 1e6) {
        error = "--speed wants a number of simulated seconds per real second above 0 and at most "
                "1000000, not \"" +
                v + "\"";
        return OptionsResult::BAD;
      }
      out.sim.speed = x;
      timing_asked = true;
      break;
    }
    case START_EPOCH:
      // Up to the year 2106: the nodes keep their wall clock in 32 bits.
      if (!parseUnsigned(v, UINT32_MAX, out.sim.start_epoch_s)) {
        error = "--start-epoch wants seconds since 1970, 0..4294967295, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      timing_asked = true;
      break;
    case CAPTURE_TIMING:
      out.models.capture_timing = true;
      break;
    case CLEAN_PREAMBLE_SYMBOLS: {
      uint64_t n;
      // 65535 is the largest uint16_t, so the cast below keeps the value whole.
      if (!parseUnsigned(v, 65535, n)) {
        error = "--clean-preamble-symbols wants an integer 0..65535, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      out.models.clean_preamble_symbols = uint16_t(n);
      // Remembered separately because the value given may equal the default, and the field alone
      // would then not show that the option was used.
      clean_symbols_given = true;
      break;
    }
    case INTERFERENCE:
      if (!interferenceByName(v, out.models.interference)) {
        error = "--interference wants orthogonal, croce or goursaud, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      break;
    case DUTY_CYCLE:
      // One rule set is known, so a flag is enough to record it and the name itself is not kept.
      if (v != "etsi-eu868") {
        error = "--duty-cycle wants etsi-eu868, not \"" + v + "\"";
        return OptionsResult::BAD;
      }
      out.models.duty_cycle = true;
      break;
    }
  }
  // Checked only now because --capture-timing may come after --clean-preamble-symbols on the
  // command line.
  if (clean_symbols_given && !out.models.capture_timing) {
    error = "--clean-preamble-symbols applies to --capture-timing only";
    return OptionsResult::BAD;
  }
  // The last --clock decides: "--clock sim --speed 2 --clock real" ends here as BAD.
  if (timing_asked && !out.sim_clock) {
    error = "--speed and --start-epoch take effect only with --clock sim";
    return OptionsResult::BAD;
  }
  return OptionsResult::RUN;
}

} // namespace ether
