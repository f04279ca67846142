#!/usr/bin/env python3
"""Measures the medium server against pure ALOHA through real loopback sockets, and prints the
share of (frame, receiver) pairs that arrived intact, the closed form and their ratio.

    bench/ether/aloha_share.py [--build build/release] [--seeds 1,2,3,4] [ether_load options...]

For every seed it starts its own airlume-ether on a free loopback port and runs ether_load against
it (all seeds at once, each on its own server). ether_load sends from Poisson stations, watches the
medium as a monitor, and runs the same schedule through the medium model in process; the figures
below compare the three:

- model:   the schedule on the model's own clock (what the medium decides with no delay at all);
- sockets: what the server decided on real sockets;
- stamped: the server's own time stamps run through the model (equal to sockets when the server
           decides as the model does; then any gap to "model" is timing, not collision logic).

Options after the script's own are passed to ether_load (--stations, --rate, --payload, --sf,
--seconds, ...); see `ether_load --help`.
"""

import argparse
import json
import math
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def start_server(build, seed):
    server = subprocess.Popen(
        [os.path.join(build, "bin", "airlume-ether"), "--listen", "127.0.0.1:0", "--seed", str(seed),
         "--overlapping-tx"],  # the stations are pure Poisson processes
        stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()  # "airlume-ether: listening on 127.0.0.1:PORT"
    if "listening on" not in line:
        stop(server)
        sys.exit(f"airlume-ether did not start: {line!r}")
    return server, line.strip().rsplit(":", 1)[1]


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def seconds_of(load_args):
    for i, a in enumerate(load_args):
        if a == "--seconds" and i + 1 < len(load_args):
            return float(load_args[i + 1])
        if a.startswith("--seconds="):
            return float(a.split("=", 1)[1])
    return 300.0


def pooled(runs, key):
    pairs = sum(r[key]["pairs"] for r in runs)
    intact = sum(r[key]["intact"] for r in runs)
    return {"pairs": pairs, "intact": intact,
            "clean_frames": sum(r[key]["clean_frames"] for r in runs),
            "outcomes_missing": sum(r[key]["outcomes_missing"] for r in runs),
            "share": intact / pairs if pairs else 0.0}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="build tree with bin/airlume-ether and bench/ether_load")
    parser.add_argument("--seeds", default="1", help="comma-separated seeds, one run each (default 1)")
    args, load_args = parser.parse_known_args()
    seeds = [int(s) for s in args.seeds.split(",")]
    limit = seconds_of(load_args) + 60

    servers, loads = [], []
    try:
        for seed in seeds:
            server, port = start_server(args.build, seed)
            servers.append(server)
            loads.append(subprocess.Popen(
                [os.path.join(args.build, "bench", "ether_load"), "--ether", f"127.0.0.1:{port}",
                 "--seed", str(seed)] + load_args, stdout=subprocess.PIPE, text=True))
        runs = []
        deadline = time.monotonic() + limit
        for load in loads:
            out, _ = load.communicate(timeout=max(1.0, deadline - time.monotonic()))
            if load.returncode != 0:
                sys.exit(f"ether_load failed with status {load.returncode}")
            runs.append(json.loads(out))
    finally:
        for p in loads:
            if p.poll() is None:
                p.kill()
                p.wait()
        for s in servers:
            stop(s)

    first = runs[0]
    aloha = first["aloha"]
    print(f"{first['stations']} stations x {first['rate_per_s']} frames/s, {first['payload']}-byte SF{first['sf']} "
          f"frames of {first['airtime_us'] / 1000:.3f} ms, {first['seconds']:g} s, seeds {args.seeds}: "
          f"{sum(r['frames_scheduled'] for r in runs)} frames")
    print(f"pure ALOHA with half duplex, exp(-(N-1) x rate x 2T) = {aloha:.4f}")
    # "4 sd": four standard deviations of the ratio at this sample size, from the bound in
    # tests/ether/MediumStatisticsTest.cpp: Var(share) <= p(1-p)(1 + nu) / frames, nu = total frame rate x 4T.
    # "missing": outcomes of clean frames the monitor never got (datagrams lost on the way).
    print(f"{'':10} {'share':>7} {'ratio':>7} {'4 sd':>6} {'clean frames':>13} {'pairs':>7} {'missing':>8}")
    for key in ("model", "sockets", "stamped_in_model"):
        p = pooled(runs, key)
        nu = first["stations"] * first["rate_per_s"] * 4 * first["airtime_us"] / 1e6
        tol = 4 * math.sqrt(aloha * (1 - aloha) * (1 + nu) / max(1, p["clean_frames"])) / aloha
        print(f"{key.split('_')[0]:10} {p['share']:7.4f} {p['share'] / aloha:7.4f} {tol:6.3f} "
              f"{p['clean_frames']:13} {p['pairs']:7} {p['outcomes_missing']:8}")
    for r in runs if len(runs) > 1 else []:
        print(f"  seed {r['seed']}: model {r['model']['ratio']:.4f}, sockets {r['sockets']['ratio']:.4f}")
    late = [r["send_late_us"] for r in runs]
    stamp = [r["stamp_delay_us"] for r in runs]
    print("sender late (us):   mean %.0f, p99 %.0f, max %.0f" %
          (sum(x["mean"] for x in late) / len(late), max(x["p99"] for x in late), max(x["max"] for x in late)))
    print("server stamp (us):  mean %.0f, p99 %.0f, max %.0f  (server time stamp - sendto return)" %
          (sum(x["mean"] for x in stamp) / len(stamp), max(x["p99"] for x in stamp), max(x["max"] for x in stamp)))
    print("receptions: %d RX_START, %d RX_END intact, %d corrupted; %d sends refused" %
          (sum(r["rx_start"] for r in runs), sum(r["rx_end_intact"] for r in runs),
           sum(r["rx_end_corrupted"] for r in runs), sum(r["send_failures"] for r in runs)))


if __name__ == "__main__":
    main()
