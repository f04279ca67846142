#!/usr/bin/env python3
"""Sweeps the medium server's load: for each number of stations and frame rate (frames per second, all
stations together), a fresh airlume-ether and one `ether_load --realtime` run against it; prints a
table of receptions per second and lateness, and for each number of stations the knee: the highest
load whose 99th-percentile lateness stays under the limit.

  bench/ether/sweep.py --build build/release --stations 100,500,1000 --rates 10,100,300,600 \
      --server-args "--send-threads 12" --generator-args "--sf 7 --bandwidth 500000 --payload 12"
"""

import argparse
import os
import re
import subprocess
import sys


def run_point(server, generator, stations, rate, seconds, server_args, gen_args):
    srv = subprocess.Popen([server, "--listen", "127.0.0.1:0", "--verbose"] + server_args,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = srv.stdout.readline()
        m = re.search(r"listening on ([0-9.]+:\d+)", line)
        if not m:
            raise RuntimeError("airlume-ether did not start: " + line)
        out = subprocess.run([generator, "--realtime", "--ether", m.group(1), "--stations", str(stations),
                              "--frames-per-s", str(rate), "--seconds", str(seconds)] + gen_args,
                             capture_output=True, text=True, timeout=seconds * 4 + 60)
        if out.returncode != 0:
            raise RuntimeError("ether_load failed: " + out.stderr.strip())
        figures = dict(kv.split("=", 1) for kv in out.stdout.split())
    finally:
        srv.terminate()
        _, err = srv.communicate(timeout=30)
    m = re.search(r"late by more than \d+ us (\d+), largest lateness (\d+) us, dropped on receive (\d+)", err)
    if m:
        figures["server_late"], figures["server_largest_us"], figures["server_dropped"] = m.groups()
    return figures


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(root, "build", "release"), help="build folder")
    ap.add_argument("--server", help="airlume-ether binary (default: BUILD/bin/airlume-ether)")
    ap.add_argument("--stations", default="100,500,1000", help="comma-separated station counts")
    ap.add_argument("--rates", default="10,100,200,300,450,600", help="comma-separated frames per second")
    ap.add_argument("--seconds", type=float, default=5.0, help="sending time of each point")
    ap.add_argument("--p99-limit-ms", type=float, default=5.0, help="lateness limit of the knee")
    ap.add_argument("--server-args", default="", help="extra options of airlume-ether, space-separated")
    ap.add_argument("--generator-args", default="", help="extra options of ether_load, space-separated")
    args = ap.parse_args()

    server = args.server or os.path.join(args.build, "bin", "airlume-ether")
    generator = os.path.join(args.build, "bench", "ether_load")
    for path in (server, generator):
        if not os.access(path, os.X_OK):
            sys.exit("sweep: %s not found; build the release preset first" % path)

    print("%8s %7s %12s %7s %9s %9s %9s %10s %9s" % ("stations", "rate", "receptions/s", "share", "p50 ms",
                                                     "p99 ms", "max ms", "srv late", "srv drop"))
    knees = {}
    for n in [int(x) for x in args.stations.split(",")]:
        for rate in [float(x) for x in args.rates.split(",")]:
            f = run_point(server, generator, n, rate, args.seconds, args.server_args.split(),
                          args.generator_args.split())
            rps, p99 = float(f["receptions_per_s"]), float(f["p99_ms"])
            print("%8d %7.0f %12.0f %7.3f %9.2f %9.2f %9.2f %10s %9s" % (
                n, rate, rps, float(f["share"]), float(f["p50_ms"]), p99, float(f["max_ms"]),
                f.get("server_late", "?"), f.get("server_dropped", "?")), flush=True)
            if p99 < args.p99_limit_ms and rps > knees.get(n, (0, 0))[1]:
                knees[n] = (rate, rps)
    for n, (rate, rps) in sorted(knees.items()):
        print("knee at %d stations: %.0f frames/s, %.0f receptions/s with p99 lateness under %.1f ms" % (
            n, rate, rps, args.p99_limit_ms))


if __name__ == "__main__":
    main()
