// ether_load: a load generator for the medium server, N stations on loopback sockets, in one of two
// modes.
// - Poisson (the default): each station sends frames as a Poisson process, a monitor watches what the
//   medium decides, and the same schedule also runs through the medium model in process. Prints one
//   JSON object: the share of (frame, receiver) pairs that arrived intact in both, the pure ALOHA
//   closed form, and where the time went on the sockets.
// - Real time (--realtime): the stations send in turn at an even total rate, and every RX_END is
//   measured against its frame's send time plus airtime. Prints one line of key=value figures.

#include "LoadSettings.h"
#include "MediumView.h"
#include "ModelReplay.h"
#include "RealtimeLoad.h"
#include "SocketLoad.h"

#include <getopt.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace etherload;

namespace {

const char USAGE[] =
    "Usage: ether_load [--ether HOST:PORT] [--stations N] [--rate R] [--payload BYTES] [--sf SF]\n"
    "                  [--bandwidth HZ] [--seconds S] [--seed N] [--first-id ID] [--no-monitor]\n"
    "                  [--model-only] [--realtime [--frames-per-s F] [--threads N]]\n"
    "Sends frames from N stations, each a Poisson process of R frames per second, to a medium\n"
    "server on this machine for S seconds, and prints what the medium decided as JSON. With\n"
    "--realtime the stations send in turn, F frames per second in all, and every RX_END's lateness\n"
    "against send time plus airtime is printed as one line of key=value figures.\n"
    "\n"
    "  --ether HOST:PORT  the medium server, HOST a loopback address (default 127.0.0.1:47100)\n"
    "  --stations N       stations, node ids ID .. ID+N-1; the monitor is ID+N (default 10)\n"
    "  --rate R           frame starts per second of each station (default 0.2)\n"
    "  --payload BYTES    payload length, 4..255 (default 20)\n"
    "  --sf SF            spreading factor 5..12 (default 8); coding rate 4/5, CRC on\n"
    "  --bandwidth HZ     LoRa bandwidth in Hz (default 62500)\n"
    "  --seconds S        sending time, at most 3600 (default 300)\n"
    "  --seed N           seed of the schedule (default 1)\n"
    "  --first-id ID      first node id (default 1)\n"
    "  --no-monitor       no monitor: the server's work is the stations' traffic alone\n"
    "  --model-only       no sockets: only the medium model in process\n"
    "  --realtime         lateness of every reception instead of outcome shares; payload 12..255\n"
    "  --frames-per-s F   with --realtime: frames per second, all stations together (default 100)\n"
    "  --threads N        with --realtime: busy-polling receiving threads, 1..64 (default 4)\n";

// Accepts the text only if all of it is a number within lo and hi, so "10x" and an empty string
// fail, and out is then left as it was. Fractions pass, and callers that need an integer cut them
// off: 2.7 stations become 2.
bool number(const char* text, double lo, double hi, double& out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // The range test is written as a negated "inside", so that NaN, which fails every comparison, is
  // refused as well.
  if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
  out = v;
  return true;
}

struct Spread {
  double mean = 0, p50 = 0, p99 = 0, max = 0;
};

// Takes its own copy because it sorts. An empty list gives zeros throughout, and values may be
// negative.
Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  for (double x : v) s.mean += x;
  s.mean /= double(v.size());
  // With an even count this is the upper of the two middle values: index 2 of four.
  s.p50 = v[v.size() / 2];
  // For 200 values this is index 198, the second largest.
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.max = v.back();
  return s;
}

// Prints one member of the JSON object without a comma or outer brace; the caller supplies the
// separators.
void printSpread(const char* name, const Spread& s) {
  std::printf("\"%s\":{\"mean\":%.1f,\"p50\":%.0f,\"p99\":%.0f,\"max\":%.0f}", name, s.mean, s.p50, s.p99,
              s.max);
}

// The ratio sets the measured share against the closed form, so 1 means that they agree. It is
// printed as 0 when the prediction itself is 0, which avoids a division by zero.
void printShare(const char* name, const ShareFigures& f, double aloha) {
  std::printf("\"%s\":{\"frames\":%" PRIu64 ",\"clean_frames\":%" PRIu64 ",\"pairs\":%" PRIu64
              ",\"intact\":%" PRIu64 ",\"corrupted\":%" PRIu64 ",\"missed\":%" PRIu64
              ",\"outcomes_missing\":%" PRIu64 ",\"share\":%.5f,\"ratio\":%.4f}",
              name, f.frames, f.clean_frames, f.pairs, f.intact, f.corrupted, f.missed, f.outcomes_missing,
              f.share(), aloha > 0 ? f.share() / aloha : 0.0);
}

double percentileMs(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = size_t(std::ceil(p * double(sorted.size()))) - 1;
  return sorted[std::min(i, sorted.size() - 1)] / 1000.0;
}

int runRealtimeMode(const LoadSettings& s, const RealtimeSettings& rt, const std::string& host,
                    uint16_t port) {
  RealtimeResult r = runRealtime(s, rt, host, port);
  if (!r.ok) {
    std::fprintf(stderr, "ether_load: %s\n", r.error.c_str());
    return 1;
  }
  const std::vector<uint32_t>& all = r.lateness_us;
  // Each frame could be received by all stations but its sender: 1,000 frames among 10 stations
  // make 9,000.
  const uint64_t expected = r.frames * (s.stations - 1);
  const double sending_s = double(r.sending_us) / 1e6;
  // Corrupted receptions have a lateness too, so they count in receptions and in this share,
  // unlike the intact share of the Poisson mode.
  std::printf("stations=%u rate=%.0f seconds=%.1f airtime_us=%u frames=%" PRIu64
              " receptions=%zu expected=%" PRIu64 " share=%.4f receptions_per_s=%.0f rx_start=%" PRIu64
              " corrupted=%" PRIu64 " p50_ms=%.2f p99_ms=%.2f p999_ms=%.2f max_ms=%.2f\n",
              s.stations, rt.frames_per_s, sending_s, r.airtime_us, r.frames, all.size(), expected,
              expected ? double(all.size()) / double(expected) : 0.0, double(all.size()) / sending_s,
              r.rx_start, r.corrupted, percentileMs(all, 0.50), percentileMs(all, 0.99),
              percentileMs(all, 0.999), all.empty() ? 0.0 : all.back() / 1000.0);
  return 0;
}

// The medium's own stamps as a schedule, to run them through the model.
std::vector<Send> stampedSchedule(const LoadSettings& s, const MediumView& view) {
  std::vector<Send> out;
  uint64_t first = UINT64_MAX;
  // The earliest stamp becomes time zero, so stamps 5,000,300 and 5,000,000 turn into 300 and 0.
  // With no frames, the second loop adds nothing and the starting value of first is never used.
  for (const auto& [id, f] : view.frames) first = std::min(first, f.start_us);
  for (const auto& [id, f] : view.frames) out.push_back({f.sender - s.first_id, f.start_us - first});
  // The frames come out of an unordered map, while the replay needs its sends in time order.
  std::sort(out.begin(), out.end(), [](const Send& a, const Send& b) { return a.at_us < b.at_us; });
  return out;
}

} // namespace

int main(int argc, char** argv) {
  LoadSettings s;
  std::string host = "127.0.0.1";
  uint16_t port = 47100;
  bool monitor = true, model_only = false, realtime = false;
  RealtimeSettings rt;
  // The letters are only codes for the switch below. The short-option string holds nothing but h,
  // so the other options work by their long names alone.
  const option longs[] = {{"ether", required_argument, nullptr, 'e'},
                          {"stations", required_argument, nullptr, 'n'},
                          {"rate", required_argument, nullptr, 'r'},
                          {"payload", required_argument, nullptr, 'p'},
                          {"sf", required_argument, nullptr, 'f'},
                          {"bandwidth", required_argument, nullptr, 'b'},
                          {"seconds", required_argument, nullptr, 't'},
                          {"seed", required_argument, nullptr, 's'},
                          {"first-id", required_argument, nullptr, 'i'},
                          {"no-monitor", no_argument, nullptr, 'M'},
                          {"model-only", no_argument, nullptr, 'O'},
                          {"realtime", no_argument, nullptr, 'R'},
                          {"frames-per-s", required_argument, nullptr, 'F'},
                          {"threads", required_argument, nullptr, 'T'},
                          {"help", no_argument, nullptr, 'h'},
                          {nullptr, 0, nullptr, 0}};
  // getopt_long sets this only when it matches a long option. It is reset after each round so that
  // an error message cannot name the option before.
  int which = -1;
  for (int c; (c = getopt_long(argc, argv, "h", longs, &which)) != -1; which = -1) {
    double v = 0;
    bool ok = true;
    switch (c) {
    case 'e': {
      std::string a = optarg;
      size_t colon = a.rfind(':');
      ok = colon != std::string::npos && number(a.c_str() + colon + 1, 1, 65535, v);
      host = a.substr(0, colon);
      port = uint16_t(v);
      // Tests the prefix only; whether the rest is a proper dotted address shows later, when
      // serverAddress parses it.
      ok = ok && host.rfind("127.", 0) == 0; // loopback only
      break;
    }
    case 'n':
      // At least two stations, since a frame needs someone other than its sender to receive it. As
      // in the other cases, the value is stored before ok is checked, which does no harm because a
      // failed check ends the program.
      ok = number(optarg, 2, 60000, v);
      s.stations = uint32_t(v);
      break;
    case 'r':
      ok = number(optarg, 1e-6, 1000, v);
      s.rate_per_s = v;
      break;
    case 'p':
      // The sequence number fills the first four bytes of the payload, which sets the lower limit.
      ok = number(optarg, 4, 255, v);
      s.payload = uint8_t(v);
      break;
    case 'f':
      ok = number(optarg, 5, 12, v);
      s.sf = uint8_t(v);
      break;
    case 'b':
      ok = number(optarg, 7'800, 500'000, v);
      s.bandwidth_hz = uint32_t(v);
      break;
    case 't':
      ok = number(optarg, 0.001, 3600, v);
      s.seconds = v;
      break;
    case 's':
      // The limit lies below 2^53, so each whole number up to it is held exactly by the double it
      // passes through.
      ok = number(optarg, 0, 9.0e15, v);
      s.seed = uint64_t(v);
      break;
    case 'i':
      // Leaves room below 2^32 for the ids that follow: 4,000,000,000 plus 60,000 stations and the
      // monitor does not wrap.
      ok = number(optarg, 0, 4.0e9, v);
      s.first_id = uint32_t(v);
      break;
    case 'M':
      monitor = false;
      break;
    case 'O':
      model_only = true;
      break;
    case 'R':
      realtime = true;
      break;
    case 'F':
      ok = number(optarg, 1e-3, 100'000, v);
      rt.frames_per_s = v;
      break;
    case 'T':
      ok = number(optarg, 1, 64, v);
      rt.threads = unsigned(v);
      break;
    case 'h':
      std::fputs(USAGE, stdout);
      return 0;
    default:
      ok = false;
      break;
    }
    if (!ok) {
      // Options without a value leave optarg null, so the value is printed only if there is one.
      if (which >= 0 && optarg)
        std::fprintf(stderr, "ether_load: bad value \"%s\" for --%s\n%s", optarg, longs[which].name, USAGE);
      else
        std::fputs(USAGE, stderr); // getopt_long has named the option
      return 64;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "ether_load: unexpected argument \"%s\"\n%s", argv[optind], USAGE);
    return 64;
  }

  // Checked after all options are read, because --payload and --model-only may come before or
  // after --realtime. This mode returns here and uses neither the Poisson schedule nor the seed
  // and the rate per station.
  if (realtime) {
    if (s.payload < REALTIME_MIN_PAYLOAD || model_only) {
      std::fprintf(stderr, "ether_load: --realtime needs sockets and a payload of %u bytes at least\n%s",
                   unsigned(REALTIME_MIN_PAYLOAD), USAGE);
      return 64;
    }
    return runRealtimeMode(s, rt, host, port);
  }

  // The same schedule goes to the model and to the sockets, so a difference between their figures
  // does not come from different random draws.
  const std::vector<Send> schedule = poissonSchedule(s);
  const uint32_t airtime = loadFrame(s).airtime_us;
  const double aloha = alohaShare(s.stations, s.rate_per_s, airtime);

  // Opens the JSON object and ends with a comma for the model's member. Each path from here on has
  // to print the closing brace.
  std::printf(
      "{\"stations\":%u,\"rate_per_s\":%g,\"payload\":%u,\"sf\":%u,\"bandwidth_hz\":%u,\"seconds\":%g,"
      "\"seed\":%" PRIu64 ",\"airtime_us\":%u,\"frames_scheduled\":%zu,\"aloha\":%.5f,",
      s.stations, s.rate_per_s, unsigned(s.payload), unsigned(s.sf), s.bandwidth_hz, s.seconds, s.seed,
      airtime, schedule.size(), aloha);
  printShare("model", cleanShare(replayInModel(s, schedule), airtime, s.stations), aloha);
  if (model_only) {
    std::printf("}\n");
    return 0;
  }
  // Shows the model's figures before the socket run, which takes about as long as the schedule
  // itself.
  std::fflush(stdout);

  SocketLoadResult r = runOnSockets(s, schedule, host, port, monitor);
  if (!r.ok) {
    // Closes the object even on failure, so standard output still holds valid JSON; the reason
    // goes to standard error.
    std::printf("}\n");
    std::fprintf(stderr, "ether_load: %s\n", r.error.c_str());
    return 1;
  }
  // Two delays are told apart: how far behind schedule sendto returned, and how far the medium's
  // stamp lies from that return. Failed sends are left out of both.
  std::vector<double> late, stamp_delay;
  for (size_t k = 0; k < schedule.size(); k++)
    if (r.sent_us[k]) late.push_back(double(r.sent_us[k]) - double(r.start_us + schedule[k].at_us));
  // The sequence number in a frame is its index in the schedule, which links the medium's stamp to
  // the send; the range check drops numbers outside it. Both times become doubles before the
  // subtraction because the stamp can precede the return of sendto: 1,000,040 against 1,000,050
  // gives -10, where unsigned arithmetic would wrap.
  for (const auto& [id, f] : r.view.frames)
    if (f.sequence < r.sent_us.size() && r.sent_us[f.sequence])
      stamp_delay.push_back(double(f.start_us) - double(r.sent_us[f.sequence]));
  // The second share replays the starts as the medium stamped them, so comparing it with the first
  // leaves out the effect of delays on the way to the server.
  if (monitor) {
    std::printf(",");
    printShare("sockets", cleanShare(r.view, airtime, s.stations), aloha);
    std::printf(",");
    printShare("stamped_in_model",
               cleanShare(replayInModel(s, stampedSchedule(s, r.view)), airtime, s.stations), aloha);
  }
  std::printf(",\"rx_start\":%" PRIu64 ",\"rx_end_intact\":%" PRIu64 ",\"rx_end_corrupted\":%" PRIu64
              ",\"send_failures\":%" PRIu64 ",",
              r.rx_start, r.rx_end_intact, r.rx_end_corrupted, r.send_failures);
  printSpread("send_late_us", spread(late));
  std::printf(",");
  // Without a monitor no frames were seen, so this prints zeros.
  printSpread("stamp_delay_us", spread(stamp_delay));
  std::printf("}\n");
  return 0;
}
