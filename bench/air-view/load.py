#!/usr/bin/python3
"""Load check of the live view: 1,000 stations on a grid, each linked to its neighbours, transmit as
fast as the air lets them (a new frame the moment the last one ends: the most a medium of that many
half-duplex stations ever carries), the medium copies everything to air-view, and at the end the view's
counts are held against the medium's own. With Chromium on PATH a page is open on the view the whole
time, and the check also reports how many pictures a second it drew and how long a click on a node took
to show its frames.

  bench/air-view/load.py [--bin DIR] [--stations 1000] [--seconds 30] [--reach 150] [--duty 1.0]

Prints one line per figure; exit status 1 when the view missed anything the medium reported."""

import argparse
import atexit
import heapq
import json
import math
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "scenario"))

from scenario_lib import etherwire  # noqa: E402

# A 22-byte frame at the rooms' settings (869.618 MHz, 62.5 kHz, SF8, CR 4/5, 32 preamble symbols,
# explicit header, CRC on) lasts 304.128 ms on the air.
FRAME = bytes([0x22, 0x00]) + bytes(range(20))
AIRTIME_US = 304_128


def tx_message(node_id):
    body = b"".join([
        (869_618_000).to_bytes(4, "little"), (62_500).to_bytes(4, "little"), bytes([8, 5, 0x12, 22]),
        (32).to_bytes(2, "little"), bytes([1]), AIRTIME_US.to_bytes(4, "little"), bytes([len(FRAME)])])
    return etherwire.header(etherwire.TX, node_id) + body + FRAME


def grid(n, reach, seed=1):
    """n stations on a jittered square grid, 100 m apart, each linked to those within `reach` metres (SNR
    falls with distance): positions for the view, links for the medium."""
    rng = random.Random(seed)
    side = math.ceil(math.sqrt(n))
    pos = {i + 1: ((i % side) * 100 + rng.uniform(-20, 20), (i // side) * 100 + rng.uniform(-20, 20))
           for i in range(n)}
    links = []
    ids = sorted(pos)
    for a in ids:
        for b in ids:
            if b <= a:
                continue
            d = math.dist(pos[a], pos[b]) if abs(pos[a][1] - pos[b][1]) <= reach else reach + 1
            if d <= reach:
                links.append({"a": a, "b": b, "rssi": round(-60 - d / 5, 1), "snr": round(12 - d / 10, 1)})
    return pos, links


def status(url):
    with urllib.request.urlopen(url + "api/status", timeout=5) as r:
        return json.load(r)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_page(url, profile):
    """A headless Chromium on the view with its profile in `profile`, or None when there is none here."""
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        return None
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1500,860"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.get(url)
    return driver


def page_figures(driver):
    """Pictures drawn per second over 3 s, and the time from a click on a node to its frames shown."""
    fps = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        let n = 0; const t0 = performance.now();
        function f() { n++; if (performance.now() - t0 < 3000) requestAnimationFrame(f); else done(n / 3); }
        requestAnimationFrame(f);""")
    click_ms = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const row = document.querySelector('#nodes tbody tr[data-node]');
        const t0 = performance.now();
        row.click();
        (function wait() {
          if (document.querySelector('#node-frames li.frame')) done(performance.now() - t0);
          else if (performance.now() - t0 > 10000) done(-1);
          else setTimeout(wait, 5);
        })();""")
    return fps, click_ms


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    ap.add_argument("--stations", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--reach", type=float, default=150.0,
                    help="metres a station reaches (150: about 8 neighbours each; 250: about 20)")
    ap.add_argument("--duty", type=float, default=1.0, help="share of the time each station is on the air")
    ap.add_argument("--no-page", action="store_true", help="no browser on the view")
    ap.add_argument("--screenshot", help="save a picture of the page under load to this PNG file")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.stations + 256)), hard))

    tmp = tempfile.mkdtemp(prefix="air-view-load-")
    atexit.register(shutil.rmtree, tmp, True)  # however the check ends
    pos, links = grid(args.stations, args.reach)
    medium_topology = os.path.join(tmp, "medium.json")
    with open(medium_topology, "w") as f:
        json.dump({"default_link": None, "links": links}, f)
    view_topology = os.path.join(tmp, "view.json")
    with open(view_topology, "w") as f:
        json.dump({"default_link": None, "links": links,
                   "nodes": [{"id": i, "x": round(x, 1), "y": round(y, 1)} for i, (x, y) in pos.items()]}, f)

    ether_log = open(os.path.join(tmp, "ether.log"), "w+")
    ether = subprocess.Popen([os.path.join(args.bin, "airlume-ether"), "--listen", "127.0.0.1:0", "--verbose",
                              "--topology", medium_topology], stdout=subprocess.PIPE, stderr=ether_log, text=True)
    port = int(re.search(r":(\d+)$", ether.stdout.readline().strip()).group(1))
    view = subprocess.Popen([os.path.join(ROOT, "tools", "air-view", "air-view"), "--ether", "127.0.0.1:%d" % port,
                             "--listen", "127.0.0.1:0", "--topology", view_topology],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    url = re.search(r"serving (http://\S+)", view.stdout.readline()).group(1)
    driver = None
    socks = []
    try:
        for i in sorted(pos):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
            socks.append((i, s))
        hello = {i: etherwire.hello(i, role=0) for i, _ in socks}
        for i, s in socks:
            s.sendto(hello[i], ("127.0.0.1", port))
        time.sleep(1.0)
        if not args.no_page:
            driver = open_page(url, os.path.join(tmp, "chromium"))
        messages = {i: tx_message(i) for i, _ in socks}
        gap = AIRTIME_US / 1e6 * (1 / args.duty - 1) if args.duty < 1 else 0.0
        rng = random.Random(2)
        start = time.monotonic()
        due = [(start + rng.uniform(0, AIRTIME_US / 1e6 + gap), i, s) for i, s in socks]
        heapq.heapify(due)
        sent, next_hello, cpu0 = 0, start + 2.0, cpu_seconds(view.pid)
        page, watcher = [], None

        def watch():
            if args.screenshot:
                driver.save_screenshot(args.screenshot)
            page.extend(page_figures(driver))

        while True:
            now = time.monotonic()
            if now - start >= args.seconds:
                break
            if now >= next_hello:
                for i, s in socks:
                    s.sendto(hello[i], ("127.0.0.1", port))
                next_hello = now + 2.0
            while due and due[0][0] <= now:
                t, i, s = heapq.heappop(due)
                s.sendto(messages[i], ("127.0.0.1", port))
                sent += 1
                # The next frame as soon as this one ends (plus the gap of a lower duty cycle); a few
                # microseconds more, so the station is never sending two at once.
                heapq.heappush(due, (max(t, now) + AIRTIME_US / 1e6 + 0.0002 + gap * rng.uniform(0.5, 1.5), i, s))
            if driver and watcher is None and now - start >= args.seconds / 2:
                # The page is measured beside the traffic, which goes on meanwhile.
                watcher = threading.Thread(target=watch, daemon=True)
                watcher.start()
            for _, s in socks:  # keep the stations' receive queues short
                try:
                    while True:
                        s.recv(2048)
                except BlockingIOError:
                    pass
            time.sleep(0.001)
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(view.pid) - cpu0
        if watcher:
            watcher.join(timeout=30)
        time.sleep(1.5)  # the last frames end and the view's last tick goes out
        seen = status(url)
    finally:
        if driver:
            driver.quit()
        view.send_signal(signal.SIGTERM)
        view.wait(timeout=10)
        ether.send_signal(signal.SIGTERM)
        ether.wait(timeout=10)
        for _, s in socks:
            s.close()
    ether_log.seek(0)
    log = ether_log.read()
    m = re.search(r"frames (\d+), intact (\d+), corrupted (\d+), missed (\d+)", log)
    unsent = re.search(r"unsent (\d+)", log)
    frames, intact, corrupted, missed = map(int, m.groups())
    told = intact + corrupted + missed
    print("stations %d, links %d, %.0f s at duty %.2f" % (args.stations, len(links), elapsed, args.duty))
    print("medium: %d frames (%.0f/s), %d outcomes told to monitors (%.0f/s), %s datagrams it could not send" % (
        frames, frames / elapsed, told, told / elapsed, unsent.group(1) if unsent else "?"))
    print("view:   %d frames, %d outcomes, %d frames not seen; %.0f%% of one core, its loop held up %.0f ms at most" % (
        seen["totals"]["tx"], seen["totals"]["rx"], seen["totals"]["missing"], 100 * cpu / elapsed,
        seen["longest_stall_ms"]))
    if page:
        print("page:   %.0f pictures/s while live, a click on a node showed its frames after %.0f ms" % tuple(page))
    ok = seen["totals"]["tx"] == frames and seen["totals"]["rx"] == told
    print("kept up" if ok else "FELL BEHIND")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
