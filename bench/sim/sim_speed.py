#!/usr/bin/env python3
"""How fast simulated time goes: a 100-node scenario and the 1,000-node city, one simulated hour each,
run with run-scenario --clock sim (the healthy city by default; the storm, where every relay repeats
every flood, on request). Prints, per scenario, the real time the hour took, simulated seconds
per real second, and every kind of program's CPU and memory (proportional set size).

  cmake --preset release && cmake --build --preset release --target simple_room_server room-client airlume-ether
  flock /work/bench.lock bench/sim/sim_speed.py                 # both, one hour each
  bench/sim/sim_speed.py --only small --hours 0.25              # a quicker look
  bench/sim/sim_speed.py --only storm --hours 0.05              # the storm city
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
MAKE_CITY = os.path.join(ROOT, "tools", "scenario", "make-city")
RUN = os.path.join(ROOT, "tools", "scenario", "run-scenario")

# (name, make-city options): 10 rooms and 90 relays on 2 x 2 km with 5 rooms' clients, every relay
# repeating (a busy air); the 1,000-node city of scripts/run-city.sh (50 rooms, 950 relays on 6 x 6 km),
# planned healthy (one repeater a square kilometre, hop limit from the diameter, adverts four hours
# apart; 20 rooms' clients), and as the storm (every relay repeats, adverts every two minutes).
SCENARIOS = {
    "small": ["--rooms", "10", "--relays", "90", "--room-clients", "5", "--area", "2000x2000"],
    "city": ["--repeaters", "spaced", "--flood-max", "auto", "--advert-interval", "240", "--room-clients", "20"],
    "storm": [],
}
DEFAULT = ["small", "city"]


def run(name, options, seconds, bin_dir, out):
    city = os.path.join(out, name + "-setup")
    subprocess.run([sys.executable, MAKE_CITY, "--out", city, "--duration", str(seconds)] + options, check=True,
                   stdout=subprocess.DEVNULL)
    started = time.time()
    proc = subprocess.run([sys.executable, RUN, os.path.join(city, "city.json"), "--clock", "sim", "--batch", "50",
                           "-q", "--bin", bin_dir, "--out", os.path.join(out, name)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.time() - started
    if proc.returncode not in (0, 3):
        raise SystemExit("sim_speed: %s did not run:\n%s%s" % (name, proc.stdout, proc.stderr))
    with open(os.path.join(out, name, "summary.json")) as f:
        summary = json.load(f)
    return summary, wall


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", choices=sorted(SCENARIOS), help="one scenario only")
    ap.add_argument("--hours", type=float, default=1.0, help="simulated hours of script (default 1)")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    ap.add_argument("--out", help="keep the runs here (default: a temporary folder)")
    args = ap.parse_args()
    # A thousand programs want a thousand descriptors more for their pipes.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    out = args.out or tempfile.mkdtemp(prefix="sim-speed-")
    seconds = int(round(args.hours * 3600))
    print("load average before: %.1f %.1f %.1f" % os.getloadavg())
    for name in ([args.only] if args.only else DEFAULT):
        summary, wall = run(name, SCENARIOS[name], seconds, args.bin, out)
        clock, usage = summary["clock"], summary["usage"]
        nodes = len(summary["nodes"])
        delivered = sum(1 for p in summary["posts"] for d in p["deliveries"].values() if d["delivered"])
        expected = sum(len(p["deliveries"]) for p in summary["posts"])
        print("%s: %d nodes, %.0f s simulated in %.1f s of real time: %.1f times real time "
              "(the whole run with start-up and stop: %.1f s); %d frames; %d of %d deliveries" % (
                  name, nodes, clock["simulated_s"], clock["real_s"], clock["speed"], wall, summary["frames"],
                  delivered, expected))
        for kind in ("medium", "room", "relay", "client"):
            u = usage.get(kind)
            if u:
                print("  %-7s %4d programs  %8.1f MB (%6.0f kB each)  CPU %8.1f s (%.3f s each)" % (
                    kind, u["programs"], u["pss_kb"] / 1024.0, u["pss_kb"] / u["programs"], u["cpu_s"],
                    u["cpu_s"] / u["programs"]))
        print("  load average after: %.1f %.1f %.1f" % os.getloadavg())
    print("runs in %s" % out)


if __name__ == "__main__":
    main()
