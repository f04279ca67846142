#!/usr/bin/env python3
"""Floods the medium server as an attacker would and samples its memory: many monitors that never
read, one station sending short frames far faster than a radio can, and a pair of honest stations
whose receptions are counted and timed.

    bench/ether/flood.py [--build build/release] [--server PATH] [--monitors 496] [--rate 2000]
        [--seconds 60] [--server-args "..."]

Prints the server's resident memory (VmRSS) every 5 s and its largest, how many monitors it took,
and what the honest pair got: frames sent, frames received intact, and the lateness of each
reception (its arrival minus the frame's send time and airtime).
"""

import argparse
import os
import select
import shlex
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "scenario"))
from scenario_lib import etherwire, medium  # noqa: E402

TX, RX_END = 4, 6
HELLO_EVERY_S = 2.0


def frame(node_id, payload, sf, bw_hz, preamble):
    airtime = etherwire.airtime_us(len(payload), sf=sf, bw_hz=bw_hz, preamble=preamble)
    body = struct.pack("<IIBBBbHBIB", 869_525_000, bw_hz, sf, 5, 0x12, 14, preamble, 1, airtime, len(payload))
    return etherwire.header(TX, node_id) + body + payload, airtime


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--server", help="the airlume-ether to run (default: BUILD/bin/airlume-ether)")
    ap.add_argument("--server-args", default="")
    ap.add_argument("--monitors", type=int, default=496)
    ap.add_argument("--rate", type=float, default=2000, help="frames per second of the flooding station")
    ap.add_argument("--seconds", type=float, default=60)
    a = ap.parse_args()
    server = a.server or os.path.join(a.build, "bin", "airlume-ether")

    try:
        srv, addr = medium.start([server, "--listen", "127.0.0.1:0"] + shlex.split(a.server_args),
                                 stderr=subprocess.DEVNULL, text=True)
    except RuntimeError as e:
        sys.exit(f"airlume-ether: {e}")
    try:
        def sock(rcvbuf=None):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
            return s

        def send(s, data):
            try:
                s.sendto(data, addr)
            except OSError:
                pass

        monitors = [(sock(4096), 100_000 + i) for i in range(a.monitors)]
        flooder, sender, receiver = sock(), sock(), sock(1 << 20)
        radios = [(flooder, 1), (sender, 2), (receiver, 3)]

        def hello_all():
            for s, i in monitors:
                send(s, etherwire.hello(i, etherwire.ROLE_MONITOR))
            for s, i in radios:
                send(s, etherwire.hello(i, 0))

        # How many monitors were taken: each asks once more and reads its answer.
        hello_all()
        time.sleep(0.5)
        taken = 0
        for s, i in monitors:
            try:
                while True:
                    d = s.recv(2048)
                    if etherwire.decode_header(d) == (etherwire.WELCOME, i):
                        taken += 1
                        break
            except BlockingIOError:
                pass
        print(f"monitors welcomed: {taken} of {a.monitors}")

        flood, _ = frame(1, b"flood!!!", 7, 500_000, 8)
        honest_sent, honest_got, lateness = {}, 0, []
        start = time.monotonic()
        next_hello = start + HELLO_EVERY_S
        next_honest = start
        next_report = start + 5
        flooded = 0
        peak = 0
        seq = 0
        while True:
            now = time.monotonic()
            if now - start >= a.seconds:
                break
            if now >= next_hello:
                hello_all()
                next_hello += HELLO_EVERY_S
            due = int((now - start) * a.rate)
            while flooded < due:
                send(flooder, flood)
                flooded += 1
            if now >= next_honest:
                seq += 1
                data, airtime = frame(2, struct.pack("<I", seq) + b"honest", 8, 62_500, 32)
                honest_sent[seq] = (time.monotonic(), airtime)
                send(sender, data)
                next_honest += 0.5
            if now >= next_report:
                kb = rss_kb(srv.pid)
                peak = max(peak, kb)
                print(f"{now - start:5.0f} s  server RSS {kb / 1024:8.1f} MB")
                next_report += 5
            r, _, _ = select.select([receiver], [], [], 0.001)
            if r:
                try:
                    while True:
                        d = receiver.recv(2048)
                        h = etherwire.decode_header(d)
                        if h and h[0] == RX_END and len(d) >= 10 + 4 + 1 + 2 + 2 + 1 + 4 and d[14] == 0:
                            got = struct.unpack_from("<I", d, 20)[0]
                            if got in honest_sent:
                                t0, airtime = honest_sent.pop(got)
                                honest_got += 1
                                lateness.append(time.monotonic() - t0 - airtime / 1e6)
                except BlockingIOError:
                    pass
        kb = rss_kb(srv.pid)
        peak = max(peak, kb)
        lateness.sort()
        worst = f"{lateness[-1] * 1000:.1f} ms" if lateness else "-"
        median = f"{lateness[len(lateness) // 2] * 1000:.1f} ms" if lateness else "-"
        print(f"server RSS at the end {kb / 1024:.1f} MB, largest {peak / 1024:.1f} MB; flood frames sent {flooded}")
        print(f"honest frames: {seq} sent, {honest_got} received; lateness median {median}, largest {worst}")
    finally:
        srv.send_signal(signal.SIGTERM)
        try:
            srv.wait(timeout=10)
        except subprocess.TimeoutExpired:
            srv.kill()
            srv.wait()


if __name__ == "__main__":
    main()
