#!/usr/bin/env python3
"""The city at several sizes, one run each, and a table of what each run cost and delivered: the time
every node took to start, the memory of all programs, the medium's CPU, the share of receptions the
medium sent more than 5 ms after their frame's end and the largest lateness, and the posts that
reached the other client of their room. The load average before and after each run goes beside it.

Cities keep the density of the 1,000-node city (its area grows with the number of nodes), one node
in twenty a room, 20 rooms with two clients each, and the healthy plan (one repeater per square
kilometre, the hop limit of the repeaters' network, adverts every four hours) unless --storm is
given (every relay repeats).

  bench/city/scale.py --sizes 1000,2000,5000,10000 --out scenario-out/scale
  (builds nothing: run scripts/run-city.sh once, or build the release programs, first)
"""

import argparse
import json
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def run_size(n, args):
    folder = os.path.join(args.out, "city-%d" % n)
    side = round(6000 * math.sqrt(n / 1000.0))
    rooms = max(args.room_clients, n // 20)
    plan = [] if args.storm else ["--repeaters", "spaced", "--repeater-spacing", "1000", "--flood-max", "auto",
                                  "--advert-interval", "240"]
    if not os.path.exists(os.path.join(folder, "city.json")):
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "scenario", "make-city"), "--out", folder,
                        "--rooms", str(rooms), "--relays", str(n - rooms), "--room-clients", str(args.room_clients),
                        "--area", "%dx%d" % (side, side), "--duration", str(args.duration)] + plan, check=True)
    before = load()
    out = os.path.join(folder, "run")
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "scenario", "run-scenario"),
                           os.path.join(folder, "city.json"), "--bin", args.bin, "--batch", str(args.batch),
                           "--out", out, "-q"] + (["--medium-fifo"] if args.medium_fifo else []),
                          capture_output=True, text=True)
    after = load()
    if proc.returncode not in (0, 3):
        sys.stderr.write(proc.stdout[-3000:] + proc.stderr[-3000:])
        return "| %d | run failed (status %d) |" % (n, proc.returncode)
    with open(os.path.join(out, "summary.json")) as f:
        s = json.load(f)
    usage = s["usage"]
    pss_mb = sum(u["pss_kb"] for u in usage.values()) / 1024.0
    medium = usage.get("medium", {})
    late = s.get("medium_late") or {}
    deliveries = [d["delivered"] for p in s["posts"] for d in p["deliveries"].values()]
    share = 100.0 * late.get("late", 0) / max(1, late.get("receptions", 0))
    return ("| %d | %.1f s | %.2f GB (%.0f kB a node), medium %.1f MB | %.0f %% of a core | %.1f %% of %d k, "
            "largest %.1f ms | %d of %d | %s / %s |" % (
                n, s["start_s"], pss_mb / 1024.0, 1024.0 * pss_mb / max(1, n), medium.get("pss_kb", 0) / 1024.0,
                100.0 * medium.get("cpu_s", 0) / max(1e-9, s["duration_s"]), share, late.get("receptions", 0) // 1000,
                late.get("largest_us", 0) / 1000.0, sum(deliveries), len(deliveries), before, after))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=__doc__.split("\n\n", 1)[1],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1000,2000,5000,10000", help="numbers of rooms and relays, comma-separated")
    ap.add_argument("--out", default=os.path.join(ROOT, "scenario-out", "scale"))
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    ap.add_argument("--batch", type=int, default=1000, help="nodes starting at once (run-scenario --batch)")
    ap.add_argument("--duration", type=int, default=120, help="seconds of script")
    ap.add_argument("--room-clients", type=int, default=20)
    ap.add_argument("--storm", action="store_true", help="every relay repeats (the default city's plan)")
    ap.add_argument("--medium-fifo", action="store_true", help="run-scenario --medium-fifo")
    args = ap.parse_args(argv)
    print("| nodes | start | memory (proportional set size) | medium CPU | receptions late > 5 ms | "
          "posts delivered | load before / after |")
    print("|---|---|---|---|---|---|---|")
    for n in (int(v) for v in args.sizes.split(",")):
        print(run_size(n, args), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
