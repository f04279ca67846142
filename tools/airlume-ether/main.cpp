// airlume-ether: the medium server of the simulated ether.

#include "capture/CaptureFile.h"
#include "medium/Topology.h"
#include "server/EtherServer.h"
#include "server/LineLog.h"
#include "server/Options.h"

#include <BuildInfo.h>

#include <csignal>
#include <optional>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Set by the signal handler and passed by address to run(). volatile sig_atomic_t is the type a
// handler may portably store to.
volatile std::sig_atomic_t g_stop = 0;

// Stores a flag and nothing else, because logging, allocating or closing files is not allowed
// inside a signal handler. The shutdown work happens in main() once run() has returned.
void onSignal(int) {
  g_stop = 1;
}

// Everything the server says while it serves goes through here: a standard error nobody reads never
// holds the medium up.
ether::LineLog* g_log = nullptr;

// A plain function, so it can be handed out as a callback. It uses g_log unchecked, so main() must
// set that pointer before passing this on.
void logLine(const std::string& line) {
  g_log->write(line);
}

// Tail of the verbose seed line. Each part brings its own leading comma, so with no model on the
// result is empty and the line ends after the seed.
std::string modelsText(const ether::ReceptionModels& m) {
  std::string out;
  if (m.capture_timing)
    out += ", capture timing (" + std::to_string(m.clean_preamble_symbols) + " clean preamble symbols)";
  if (m.interference != ether::Interference::ORTHOGONAL)
    out += std::string(", interference ") + ether::interferenceName(m.interference);
  if (m.duty_cycle) out += ", duty cycle etsi-eu868";
  return out;
}

// "station 3 in 869.400-869.650 MHz (limit 10 %): 12 frames, 3.6 s, at most 0.10 % of an hour, 0 over"
std::string dutyText(const ether::DutyCycleMeter::Record& r) {
  char buf[200];
  // A null band marks the tally of frames outside every band, which has no edges and no limit to
  // print.
  if (r.band == nullptr) {
    std::snprintf(buf, sizeof buf, "station %u outside every band: %llu frames, %.1f s", unsigned(r.station),
                  (unsigned long long)r.frames, r.airtime_us / 1e6);
  } else {
    // Parts per million over 1e4 give per cent, so 100'000 prints as 10. A peak of 3'600'000 us in
    // the window of 3'600'000'000 us prints as 0.10.
    std::snprintf(
        buf, sizeof buf,
        "station %u in %.3f-%.3f MHz (limit %g %%): %llu frames, %.1f s, at most %.2f %% of an hour, "
        "%u over",
        unsigned(r.station), r.band->low_hz / 1e6, r.band->high_hz / 1e6, r.band->limit_ppm / 1e4,
        (unsigned long long)r.frames, r.airtime_us / 1e6, 100.0 * r.peak_hour_us / ether::DUTY_WINDOW_US,
        unsigned(r.breaches));
  }
  return buf;
}

} // namespace

int main(int argc, char** argv) {
  ether::ServerOptions opt;
  std::string error;
  // Only RUN leaves the switch. Help and version end with status 0 on standard output, bad options
  // with status 1.
  switch (ether::parseOptions(argc, argv, opt, error)) {
  case ether::OptionsResult::SHOW_HELP:
    std::fputs(ether::usageText(), stdout);
    return 0;
  case ether::OptionsResult::SHOW_VERSION:
    std::printf("airlume-ether %s (ether protocol %d)\n", VARNHOLT_FIRMWARE_VERSION, ether::PROTOCOL_VERSION);
    return 0;
  case ether::OptionsResult::BAD:
    std::fprintf(stderr, "airlume-ether: %s (see airlume-ether --help)\n", error.c_str());
    return 1;
  case ether::OptionsResult::RUN:
    break;
  }

  // Declared ahead of the server and the capture so that it is destroyed after them: both hold
  // logLine, which writes here.
  ether::LineLog log(STDERR_FILENO, "airlume-ether: ");
  g_log = &log;

  // Without a topology file this mesh stands: distinct stations hear each other at -70 dBm and 10
  // dB SNR, with no loss.
  ether::LinkTable links = ether::LinkTable::fullMesh();
  if (!opt.topology.empty() && !ether::loadTopologyFile(opt.topology, links, error)) {
    std::fprintf(stderr, "airlume-ether: topology %s: %s\n", opt.topology.c_str(), error.c_str());
    return 1;
  }

  ether::MonotonicClock clock;
  // Stays empty without the simulated clock. The code below tests this optional, not the option.
  std::optional<ether::SimSettings> sim;
  if (opt.sim_clock) sim = opt.sim;
  ether::EtherServer server(std::move(links), opt.seed, clock,
                            {opt.send_threads, opt.late_threshold_us, opt.send_queue_bytes}, opt.limits, sim);
  server.setWarn(logLine);
  if (!server.open(opt.host, opt.port, error)) {
    std::fprintf(stderr, "airlume-ether: cannot listen on %s:%u: %s\n", opt.host.c_str(), unsigned(opt.port),
                 error.c_str());
    return 1;
  }
  // The models go in before run(). The medium makes a reception's energy sums only if an
  // interference model is on when the frame starts, so switching one on with frames in flight
  // would reach for sums that were never made.
  server.medium().setModels(opt.models);
  if (opt.verbose) server.medium().setLog(logLine);
  // conductor() may be null, so it is tested here and again in the summary.
  if (opt.verbose && server.conductor()) server.conductor()->setLog(logLine);

  // With the capture on standard output, what the server says goes to standard error.
  FILE* info = opt.pcap == "-" ? stderr : stdout;
  ether::CaptureFile capture(std::string("airlume-ether ") + VARNHOLT_FIRMWARE_VERSION, logLine);
  if (!opt.pcap.empty()) {
    if (!capture.open(opt.pcap, error)) {
      std::fprintf(stderr, "airlume-ether: cannot write capture %s: %s\n", opt.pcap.c_str(), error.c_str());
      return 1;
    }
    // A reader that goes away ends the capture, not the medium.
    std::signal(SIGPIPE, SIG_IGN);
    // The medium gets only the address, so the capture has to stay alive for as long as frames are
    // handled. As a local of main() it outlasts run().
    server.medium().setObserver(&capture);
    // The start is in whole seconds since 1970 and the offset in microseconds, so 2 s becomes
    // 2'000'000.
    if (sim) capture.setTimeOffset(sim->start_epoch_s * 1'000'000u);
  }

  // The zeroed flags leave out SA_RESTART, so a restartable blocking call that a signal interrupts
  // returns with EINTR and does not resume, which lets the stop flag be noticed.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Prints the port the server reports, not the one asked for. The flush matters because standard
  // output is block buffered on a pipe, where a waiting program would not see the line while run()
  // serves.
  std::fprintf(info, "airlume-ether: listening on %s:%u\n", opt.host.c_str(), unsigned(server.port()));
  std::fflush(info);
  if (opt.verbose && sim) {
    logLine(std::string("simulated time from ") + std::to_string(sim->start_epoch_s) + " s since 1970, " +
            (sim->speed > 0 ? "at most " + std::to_string(sim->speed) + " simulated seconds per second"
                            : std::string("as fast as the stations allow")));
  }
  if (opt.verbose) logLine("seed " + std::to_string(opt.seed) + modelsText(opt.models));

  // Read just before run(), so that start-up does not count in the real time of the speed figure.
  const uint64_t started_us = clock.nowUs();
  server.run(&g_stop);

  if (opt.verbose) {
    const ether::MediumStats& s = server.medium().stats();
    logLine("frames " + std::to_string(s.frames) + ", intact " + std::to_string(s.intact) + ", corrupted " +
            std::to_string(s.corrupted) + ", missed " + std::to_string(s.missed) + ", lost " +
            std::to_string(s.lost) + ", below floor " + std::to_string(s.below_floor) + ", ignored " +
            std::to_string(s.datagrams_ignored) + ", unsent " + std::to_string(server.sendFailures()) +
            ", refused tx " + std::to_string(s.refused_airtime) + ", refused tx on the air " +
            std::to_string(s.refused_busy) + ", refused hello " + std::to_string(s.refused_hello) +
            ", held hello " + std::to_string(s.held_hello));
    // Both counters can rise only with these models on, so a plain run leaves the line out.
    if (opt.models.capture_timing || opt.models.interference != ether::Interference::ORTHOGONAL)
      logLine("lost to a held or taken receiver " + std::to_string(s.locked_out) +
              ", corrupted by other spreading factors " + std::to_string(s.sf_interference));
    if (opt.models.duty_cycle) {
      logLine("duty cycle: " + std::to_string(s.duty_breaches) + " frames over their band's limit, " +
              std::to_string(s.outside_bands) + " frames outside every band");
      for (const auto& r : server.medium().dutyCycle().records()) logLine("  " + dutyText(r));
    }
    const ether::Lateness l = server.lateness();
    logLine("receptions sent " + std::to_string(l.receptions) + ", late by more than " +
            std::to_string(server.lateThresholdUs()) + " us " + std::to_string(l.late) +
            ", largest lateness " + std::to_string(l.largest_us) + " us, dropped on receive " +
            std::to_string(server.receiveDrops()) + ", dropped on send for monitors " +
            std::to_string(l.dropped_for_monitors) + ", for stations " +
            std::to_string(l.dropped_for_stations));
    if (const ether::Conductor* c = server.conductor()) {
      const ether::ConductorStats& cs = c->stats();
      const double real_s = double(clock.nowUs() - started_us) / 1e6;
      const double sim_s = double(c->now()) / 1e6;
      char speed[64];
      // 3600 s simulated in 12 s of real time print as 300.00 times. The test avoids dividing by
      // zero when no real time has passed.
      std::snprintf(speed, sizeof speed, "%.3f s simulated in %.3f s (%.2f times real time)", sim_s, real_s,
                    real_s > 0 ? sim_s / real_s : 0.0);
      logLine(std::string(speed) + ", " + std::to_string(cs.instants) + " moments, " +
              std::to_string(cs.wakes) + " wakes, " + std::to_string(cs.reports) + " idle reports, " +
              std::to_string(cs.nudges) + " nudges, " + std::to_string(cs.refused) + " refused, " +
              std::to_string(cs.forgotten) + " forgotten");
    }
  }
  return 0;
}
