#!/usr/bin/env python3
"""Fan-out of one post with real processes: the medium server, a room server and N logged-in
room-clients, for each push pacing (timer, ack) and each client count. The post is typed on the
room's console (room.post), so that all N clients are sent it (the room serves at most 20 clients,
a client's own posts are not pushed back to it); the medium's capture gives every frame's start and
airtime, from which the run reports

  span   from the first push going on air to the end of the last client's ack
  floor  the airtime of those pushes and acks, back to back (what no pacing can beat)
  other  airtime of anything else the room sent in the span (an advert that fell due)

and their ratio, with the time from that first push until the last client printed the post.

    bench/fanout/fanout.py [--bin build/release/bin] [--clients 10 20] [--pace timer ack]

Each run takes about a minute for 20 clients (logins one after another, then the fan-out).
"""

import argparse
import json
import os
import queue
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ROOM_ID, FIRST_CLIENT_ID = 1, 100
SENT = re.compile(r"node (\d+) sent frame (\d+) \((\d+) bytes, ([\d.]+) ms on air\)")


class Process:
    """A child whose output lines are collected, each with the monotonic time it was read."""

    def __init__(self, args, env=None, stdin=True):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))

    def send(self, text, end="\n"):
        self.proc.stdin.write(text + end)
        self.proc.stdin.flush()

    def wait_line(self, match, seconds):
        """The first line (and its time) for which match() holds, among those not yet returned."""
        deadline = time.monotonic() + seconds
        for i, (t, line) in enumerate(self.seen):
            if match(line):
                del self.seen[i]
                return t, line
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None, None
            try:
                t, line = self.lines.get(timeout=left)
            except queue.Empty:
                return None, None
            if match(line):
                return t, line
            self.seen.append((t, line))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def event(name):
    def match(line):
        try:
            return json.loads(line).get("event") == name
        except ValueError:
            return False
    return match


def sent_frames(pcap):
    """(start in s, sender, airtime in s) of every frame as sent, from the capture's comments."""
    frames = []
    with open(pcap, "rb") as f:
        data = f.read()
    pos = 0
    while pos + 12 <= len(data):
        kind, length = struct.unpack_from("<II", data, pos)
        if length < 12 or pos + length > len(data):
            break
        if kind == 6:  # enhanced packet block
            high, low, caplen = struct.unpack_from("<III", data, pos + 12)
            opt = pos + 28 + (caplen + 3) // 4 * 4
            while opt + 4 <= pos + length - 4:
                code, olen = struct.unpack_from("<HH", data, opt)
                if code == 0:
                    break
                if code == 1:
                    m = SENT.match(data[opt + 4:opt + 4 + olen].decode("utf-8", "replace"))
                    if m:
                        frames.append(((high << 32 | low) / 1e6, int(m.group(1)), float(m.group(4)) / 1e3))
                opt += 4 + (olen + 3) // 4 * 4
        pos += length
    return frames


def run(bin_dir, clients, pace, password):
    with tempfile.TemporaryDirectory(prefix="varnholt-fanout-") as tmp:
        pcap = os.path.join(tmp, "air.pcapng")
        started = []
        try:
            ether = Process([os.path.join(bin_dir, "airlume-ether"), "--listen", "127.0.0.1:0", "--pcap", pcap],
                            stdin=False)
            started.append(ether)
            _, line = ether.wait_line(lambda l: "listening on" in l, 10)
            if line is None:
                sys.exit("airlume-ether did not start")
            address = line.rsplit(" ", 1)[1]
            env = dict(os.environ, ORRERY_ETHER="udp://" + address, ORRERY_NODE_ID=str(ROOM_ID),
                       ORRERY_BIND_ADDR="127.0.0.1")
            env.pop("VARNHOLT_SERIAL_LISTEN", None)
            room = Process([os.path.join(bin_dir, "simple_room_server"), "-d", os.path.join(tmp, "room")], env)
            started.append(room)
            _, line = room.wait_line(lambda l: l.startswith("Room ID: "), 15)
            if line is None:
                sys.exit("the room did not start")
            key = line.split()[-1]
            room.send("set push.pace " + pace, end="\r")
            if room.wait_line(lambda l: "-> OK" in l, 5)[1] is None:
                sys.exit("the room refused push.pace " + pace)

            def client(node_id):
                c = Process([os.path.join(bin_dir, "room-client"), "--json", "--ether", address, "--node-id",
                             str(node_id), "--dir", os.path.join(tmp, "c%d" % node_id), "--timeout", "30",
                             "--room", key, "--password", password])
                started.append(c)
                if c.wait_line(event("ready"), 15)[1] is None:
                    sys.exit("a room-client did not start")
                c.send("login")
                if c.wait_line(event("login"), 60)[1] is None:
                    sys.exit("client %d could not log in" % node_id)
                return c

            readers = [client(FIRST_CLIENT_ID + i) for i in range(clients)]
            time.sleep(2)  # the logins' last frames are over
            posted_at = time.monotonic()
            room.send("room.post one post to everybody", end="\r")
            if room.wait_line(lambda l: "-> OK" in l, 5)[1] is None:
                sys.exit("the room did not take the post")
            printed = []
            for c in readers:
                t, line = c.wait_line(event("push"), 120)
                if line is None:
                    sys.exit("a client never printed the post")
                printed.append(t)
            time.sleep(2)  # the last ack is on the air and in the capture
        finally:
            for p in reversed(started):
                p.stop()
        frames = [f for f in sent_frames(pcap) if f[0] > posted_at]
        # The pushes are the room's frames of the post's size; anything else the room sent meanwhile
        # (an advert that fell due) is reported apart and left out of the floor.
        room_frames = [f for f in frames if f[1] == ROOM_ID]
        push_air = max(set(f[2] for f in room_frames), key=lambda a: sum(1 for f in room_frames if f[2] == a))
        pushes = [f for f in room_frames if f[2] == push_air]
        other = sum(f[2] for f in room_frames if f[2] != push_air)
        acks = [f for f in frames if f[1] >= FIRST_CLIENT_ID]
        first = min(f[0] for f in pushes)
        end = max(f[0] + f[2] for f in acks)
        floor = sum(f[2] for f in pushes) + sum(f[2] for f in acks)
        return {"clients": clients, "pace": pace, "pushes": len(pushes), "acks": len(acks), "other_s": other,
                "span_s": end - first, "floor_s": floor, "ratio": (end - first) / floor,
                "last_print_s": max(printed) - first}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_bin = os.path.join(ROOT, "build/release/bin")
    if not os.path.isdir(default_bin):
        default_bin = os.path.join(ROOT, "build/debug/bin")
    parser.add_argument("--bin", default=default_bin, help="where the programs are")
    parser.add_argument("--clients", type=int, nargs="+", default=[10, 20])
    parser.add_argument("--pace", nargs="+", default=["timer", "ack"], choices=["timer", "ack"])
    parser.add_argument("--password", default=os.environ.get("VARNHOLT_GUEST_PASSWORD", "corvo"))
    args = parser.parse_args()
    print("clients pace   pushes acks  other s  span s  floor s  span/floor  last print s")
    for n in args.clients:
        for pace in args.pace:
            r = run(args.bin, n, pace, args.password)
            print("%7d %-6s %6d %4d %8.2f %7.2f %8.2f %11.2f %13.2f" % (
                r["clients"], r["pace"], r["pushes"], r["acks"], r["other_s"], r["span_s"], r["floor_s"], r["ratio"],
                r["last_print_s"]))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
