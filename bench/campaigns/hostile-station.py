#!/usr/bin/env python3
"""A hostile station on the medium: while a room server and a legitimate client share the medium
server, one station transmits at RATE frames per second for DURATION seconds (most frames claim an
airtime of 90 s, a few are honest short frames on the room's channel) and registers station ids in
bulk from one address. A client logs in and posts before, during and after the attack.

    bench/campaigns/hostile-station.py [--rate 50] [--duration 60] [--bin DIR] [--honest 0.02]

Prints, every few seconds, the resident memory and CPU share of the node and of the medium server;
then each legitimate post's latency (login and post, end to end), and the medium's own counters
(refused TX and HELLO among them).
"""

import argparse
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import ROOT, Node, cpu_seconds, find_bin, rss_kb  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tools", "scenario"))
from scenario_lib.etherwire import airtime_us  # noqa: E402

ROOM_PARAMS = dict(freq=869618000, bw=62500, sf=8, cr=5, sync=0x12, power=22, preamble=32, flags=1)
HOSTILE_ID = 666


def header(kind, node):
    return b"AETH" + bytes([1, kind]) + struct.pack("<I", node)


def tx(payload, claimed):
    p = ROOM_PARAMS
    return header(4, HOSTILE_ID) + struct.pack("<IIBBBbHBIB", p["freq"], p["bw"], p["sf"], p["cr"], p["sync"],
                                               p["power"], p["preamble"], p["flags"], claimed,
                                               len(payload)) + payload


def attack(port, rate, duration, honest, stop, counts):
    rng = random.Random(5)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    server = ("127.0.0.1", port)
    s.sendto(header(1, HOSTILE_ID) + b"\x00", server)
    reg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # registers ids in bulk from one address
    reg.bind(("127.0.0.1", 0))
    start = time.monotonic()
    sent = 0
    next_id = 100000
    while not stop.is_set() and time.monotonic() - start < duration:
        due = start + sent / rate
        now = time.monotonic()
        if due > now:
            time.sleep(min(due - now, 0.05))
            continue
        payload = bytes(rng.randrange(256) for _ in range(40))
        if rng.random() < honest:
            short = payload[:8]
            s.sendto(tx(short, airtime_us(len(short))), server)
            counts["honest"] += 1
        else:
            s.sendto(tx(payload, 90_000_000), server)
            counts["lying"] += 1
        if sent % 10 == 0:
            s.sendto(header(1, HOSTILE_ID) + b"\x00", server)
            for _ in range(20):
                reg.sendto(header(1, next_id) + b"\x00", server)
                next_id += 1
            counts["hellos"] += 20
        sent += 1


def post(client, port, room_key, root, text):
    start = time.monotonic()
    r = subprocess.run([client, "--ether", "127.0.0.1:%d" % port, "--dir", root, "--room", room_key,
                        "--password", "corvo", "--timeout", "20", "post", text],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    return time.monotonic() - start, r.returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rate", type=float, default=50.0, help="hostile frames per second")
    ap.add_argument("--duration", type=float, default=60.0, help="seconds of attack")
    ap.add_argument("--honest", type=float, default=0.02, help="share of honest (short) hostile frames")
    ap.add_argument("--bin", help="folder with the programs (default: build/release/bin)")
    ap.add_argument("--medium", help="another airlume-ether to attack, to compare builds")
    args = ap.parse_args()
    bindir = find_bin(args.bin)
    medium = args.medium or os.path.join(bindir, "airlume-ether")

    with tempfile.TemporaryDirectory(prefix="varnholt-hostile-") as tmp:
        ether = subprocess.Popen([medium, "--listen", "127.0.0.1:0", "--verbose"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = ether.stdout.readline()
        port = int(re.search(r":(\d+)$", line.strip()).group(1))
        node = Node(os.path.join(bindir, "simple_room_server"), os.path.join(tmp, "room"),
                    extra_env={"ORRERY_ETHER": "127.0.0.1:%d" % port, "ORRERY_NODE_ID": "1"})
        room_key = node.room_id()
        if room_key is None:
            raise SystemExit("the room did not start")
        client = os.path.join(bindir, "room-client")
        client_dir = os.path.join(tmp, "client")
        stderr_lines = []
        threading.Thread(target=lambda: stderr_lines.extend(ether.stderr), daemon=True).start()

        samples = []

        def sample(t0):
            samples.append((time.monotonic() - t0, rss_kb(node.proc.pid), cpu_seconds(node.proc.pid),
                            rss_kb(ether.pid), cpu_seconds(ether.pid)))

        t0 = time.monotonic()
        sample(t0)
        posts = [("before",) + post(client, port, room_key, client_dir, "before the attack")]
        sample(t0)

        stop = threading.Event()
        counts = {"honest": 0, "lying": 0, "hellos": 0}
        attacker = threading.Thread(target=attack, args=(port, args.rate, args.duration, args.honest, stop, counts))
        attack_start = time.monotonic()
        attacker.start()
        during = []

        def poster():
            n = 0
            while attacker.is_alive():
                n += 1
                during.append(("during",) + post(client, port, room_key, client_dir, "during the attack %d" % n))
                if during[-1][2] != 0:
                    time.sleep(1.0)  # a failed post is not retried at once

        p = threading.Thread(target=poster)
        p.start()
        while attacker.is_alive():
            time.sleep(2.0)
            sample(t0)
        attacker.join()
        p.join()
        attack_s = time.monotonic() - attack_start
        for _ in range(3):
            time.sleep(2.0)
            sample(t0)
        posts += during
        posts.append(("after",) + post(client, port, room_key, client_dir, "after the attack"))
        sample(t0)

        node.kill()
        ether.terminate()
        ether.wait(10)
        time.sleep(0.2)

    print("hostile station: %.0f frames/s for %.0f s (%d lying about their airtime, %d honest), %d HELLOs "
          "of new ids from one address" % (args.rate, attack_s, counts["lying"], counts["honest"], counts["hellos"]))
    print("%7s %12s %10s %12s %10s" % ("t (s)", "node RSS kB", "node CPU", "ether RSS kB", "ether CPU"))
    for i, (t, nr, nc, er, ec) in enumerate(samples):
        if i == 0:
            continue
        pt, _, pnc, _, pec = samples[i - 1]
        dt = max(t - pt, 1e-6)
        print("%7.1f %12d %9.1f%% %12d %9.1f%%" % (t, nr, 100 * (nc - pnc) / dt, er, 100 * (ec - pec) / dt))
    print("node memory: %d kB at start, %d kB at the end; medium: %d kB, %d kB" %
          (samples[0][1], samples[-1][1], samples[0][3], samples[-1][3]))
    for when, latency, rc in posts:
        print("post %-6s %6.2f s  %s" % (when, latency, "ok" if rc == 0 else "FAILED (exit %d)" % rc))
    ok = [p[1] for p in during if p[2] == 0]
    if during:
        print("posts during the attack: %d of %d ok%s" % (len(ok), len(during), ", latency mean %.2f s, max %.2f s" %
                                                           (sum(ok) / len(ok), max(ok)) if ok else ""))
    for line in stderr_lines:
        if "frames" in line and "refused" in line:
            print("medium: " + line.strip().replace("airlume-ether: ", ""))
    failed = [p for p in posts if p[2] != 0]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
