#!/usr/bin/env python3
"""Counts the room server's heap allocations during a fresh node's first client session.

    bench/alloc/first_session.py [--build build/debug]

Starts the medium server and a fresh simple_room_server on it with a counting allocator preloaded
(bench/alloc/CountingAllocator.cpp). Once the node has started and answers its console, counting is
turned on, and two room clients run a whole first session against it: logins (guest and
administrator), posts, the pushes of each other's posts and their acknowledgements, statistics,
telemetry, the administrator list, a remote command and a sync. Then it prints the node's count,
which should be 0, and exits with status 1 when it is not (or when the session did not happen).
VARNHOLT_ALLOC_TRACE=1 in the environment makes the node write the call stack of each counted
allocation to its standard error (shown at the end).
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
START_SECONDS = 20
SESSION_SECONDS = 120


class Program:
    """A program with its standard input on a pipe and its output collected by a thread."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.out = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            with self.lock:
                self.out += chunk

    def text(self):
        with self.lock:
            return self.out.decode("utf-8", "replace")

    def wait_for(self, pattern, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            m = re.search(pattern, self.text())
            if m:
                return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return None

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)


def events(program):
    found = []
    for line in program.text().splitlines():
        try:
            found.append(json.loads(line))
        except ValueError:
            pass
    return found


def client(bin_dir, ether, node_id, folder, room_key, password, commands):
    args = [os.path.join(bin_dir, "room-client"), "--json", "--ether", ether, "--node-id", str(node_id),
            "--dir", folder, "--room", room_key, "--password", password]
    for c in commands:
        args += ["-x", c]
    return Program(args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build/debug"),
                        help="a build folder of this tree (with bin/ and bench/)")
    args = parser.parse_args()
    bin_dir = os.path.join(args.build, "bin")
    preload = os.path.join(args.build, "bench", "libcount_alloc_preload.so")
    for needed in (os.path.join(bin_dir, "simple_room_server"), os.path.join(bin_dir, "airlume-ether"),
                   os.path.join(bin_dir, "room-client"), preload):
        if not os.path.exists(needed):
            sys.exit(f"missing {needed} (build the preset first, or pass --build)")

    started = []
    with tempfile.TemporaryDirectory(prefix="varnholt-alloc-") as tmp:
        try:
            medium = Program([os.path.join(bin_dir, "airlume-ether"), "--listen", "127.0.0.1:0"])
            started.append(medium)
            m = medium.wait_for(r"listening on (127\.0\.0\.1:\d+)", START_SECONDS)
            if not m:
                sys.exit("the medium server did not start:\n" + medium.text())
            ether = m.group(1)

            report = os.path.join(tmp, "report")
            env = dict(os.environ, ORRERY_ETHER=f"udp://{ether}", ORRERY_NODE_ID="1",
                       ORRERY_BIND_ADDR="127.0.0.1", LD_PRELOAD=preload, VARNHOLT_ALLOC_REPORT=report)
            env.pop("VARNHOLT_SERIAL_LISTEN", None)
            os.makedirs(os.path.join(tmp, "room"))
            node = Program([os.path.join(bin_dir, "simple_room_server"), "-d", os.path.join(tmp, "room")], env)
            started.append(node)
            m = node.wait_for(r"Room ID: ([0-9A-F]{64})", START_SECONDS)
            if not m:
                sys.exit("the room server did not start:\n" + node.text())
            room_key = m.group(1)
            # A console answer shows that setup is over and the main loop runs.
            node.write(b"ver\r")
            if not node.wait_for(r"  -> v\d", START_SECONDS):
                sys.exit("the room server's console did not answer:\n" + node.text())

            node.proc.send_signal(signal.SIGUSR1)
            time.sleep(0.5)

            bob = client(bin_dir, ether, 3, os.path.join(tmp, "bob"), room_key, "corvo",
                         ["login", "post a word from bob", "wait 20"])
            started.append(bob)
            time.sleep(1.0)
            alice = client(bin_dir, ether, 2, os.path.join(tmp, "alice"), room_key, "brassfen",
                           ["login", "post hello from alice", "stats", "telemetry", "admins", "cmd clock",
                            "sync", "wait 15"])
            started.append(alice)
            for c in (bob, alice):
                try:
                    c.proc.wait(SESSION_SECONDS)
                except subprocess.TimeoutExpired:
                    pass

            node.proc.send_signal(signal.SIGUSR2)
            deadline = time.monotonic() + 5
            line = ""
            while time.monotonic() < deadline and not line:
                if os.path.exists(report):
                    with open(report) as f:
                        line = f.read().strip()
                time.sleep(0.05)
        finally:
            for p in reversed(started):
                p.stop()

    names = {"alice": [e.get("event") for e in events(alice)], "bob": [e.get("event") for e in events(bob)]}
    expected = {"alice": ["login", "posted", "push", "stats", "telemetry", "admins", "reply", "sync"],
                "bob": ["login", "posted", "push"]}
    missing = [f"{who}: {ev}" for who, evs in expected.items() for ev in evs if ev not in names[who]]
    m = re.match(r"allocations (\d+) bytes (\d+)", line)
    if missing or not m:
        print("node output:\n" + node.text(), file=sys.stderr)
        print("alice:\n" + alice.text() + "\nbob:\n" + bob.text(), file=sys.stderr)
        sys.exit(f"the session did not happen as planned (missing {missing}, report {line!r})")
    if os.environ.get("VARNHOLT_ALLOC_TRACE") == "1":
        print(node.text(), file=sys.stderr)
    count, size = int(m.group(1)), int(m.group(2))
    print(f"first client session (2 logins, 2 posts, pushes and acks, stats, telemetry, admins, "
          f"remote command, sync): {count} heap allocations ({size} bytes) in the node after setup")
    sys.exit(0 if count == 0 else 1)


if __name__ == "__main__":
    main()
