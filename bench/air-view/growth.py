#!/usr/bin/python3
"""What the live view's work grows with: the time to lay out a map of N nodes without positions (a
chain of links, the worst case for a walk in link order), and the memory the view takes on when pages
that do not read join while it keeps a long history.

  bench/air-view/growth.py [--nodes 1000,10000,71000] [--history-mib 64] [--pages 8]

Prints one line per figure."""

import argparse
import asyncio
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "air-view"))
sys.path.insert(0, os.path.join(ROOT, "tools", "scenario"))

from airview import state, topology  # noqa: E402


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


async def pages_joining(history_mib, pages):
    from aiohttp import web
    from airview import server

    class Clock:
        ignored = 0

        def silent_s(self):
            return 0.0

        def medium_now_us(self):
            return int(time.monotonic() * 1e6)

    air = state.AirState(topology.Topology(), history_s=1e9)
    air.history_cap = 1 << 40
    tick = b'{"t":0,"tx":[],"rx":[],"rx_more":0,"counts":{},"missing":0,"pad":"' + b"x" * 65000 + b'"}'
    for i in range(history_mib * 16):
        air.history.append((float(i), tick))
    view = server.ViewServer(air, Clock(), max_clients=pages)
    runner = web.AppRunner(view.app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = runner.addresses[0][1]
    before = rss_mib()
    socks = []
    for _ in range(pages):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")  # and never reads
        socks.append(s)
    await asyncio.sleep(3)
    grown = rss_mib() - before
    for s in socks:
        s.close()
    await runner.cleanup()
    return grown


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", default="1000,10000,71000")
    ap.add_argument("--history-mib", type=int, default=64)
    ap.add_argument("--pages", type=int, default=8)
    args = ap.parse_args()
    for n in (int(x) for x in args.nodes.split(",")):
        t = time.perf_counter()
        topology.layout(range(n), [(i, i + 1) for i in range(n - 1)], {})
        print("layout of %d nodes: %.3f s" % (n, time.perf_counter() - t), flush=True)
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        print("pages: skipped (Python's aiohttp is missing; Debian's python3-aiohttp)")
        return 0
    grown = asyncio.run(pages_joining(args.history_mib, args.pages))
    print("%d pages that do not read joining a %d MiB history: the view grew by %.0f MiB"
          % (args.pages, args.history_mib, grown))
    return 0


if __name__ == "__main__":
    sys.exit(main())
