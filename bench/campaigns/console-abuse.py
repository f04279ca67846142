#!/usr/bin/env python3
"""Console abuse over TCP: a room server serves its console on a loopback port, and clients do what a
careless or hostile peer does: paste 64 KB without a line end, leave in the middle of a line or of a
framed request, send a megabyte of random bytes, or flood commands and stop reading the replies.
After each, a fresh client types `get name` and `ver` and the time to the answer is measured.

    bench/campaigns/console-abuse.py [--bin DIR] [--rounds 3]

Prints per abuse: whether the next client's commands ran as typed (the name was never changed by
an earlier client's leftovers) and how long the answer took. Exit status 1 when a check failed.
"""

import argparse
import os
import random
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import Node, find_bin, frame  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Conn:
    """A console client whose output is read all the time on a thread of its own (unless told not
    to), so that the node never waits on it."""

    def __init__(self, port, reading=True):
        for _ in range(100):
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise SystemExit("the node does not listen")
        self.got = b""
        self.lock = threading.Lock()
        if reading:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.got += chunk

    def sendall(self, data):
        self.sock.sendall(data)

    def answer(self, needle, timeout=30.0):
        """Waits until needle arrives; the time it took and what came after it, or None."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            with self.lock:
                at = self.got.find(needle)
                if at >= 0 and b"\n" in self.got[at:]:
                    rest = self.got[at + len(needle):]
                    self.got = b""
                    return time.monotonic() - start, rest.split(b"\r")[0]
            time.sleep(0.002)
        return None, b""

    def close(self):
        # A thread still in recv() keeps a plain close() from ending the connection: shut it down.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def paste(conn, _rng):
    # 433 whole lines of the node's 151-character line buffer: nearly 64 KB, and the next command
    # starts a line of its own (a full buffer runs as it is).
    conn.sendall(b"x" * (433 * 151))


def leave_mid_line(conn, _rng):
    conn.sendall(b"set name hijack")


def leave_mid_frame(conn, _rng):
    conn.sendall(frame(7, "set name hijack")[:12])


def random_megabyte(conn, rng):
    data = bytes(rng.randrange(256) for _ in range(1 << 20))
    conn.sendall(data.replace(b"\r", b"").replace(b"\xF5", b""))  # no line runs, no frame starts
    time.sleep(1.0)  # past the 64 KB the node holds, input is dropped: let it take what it kept
    conn.sendall(b"\r")  # ends the line the bytes left; it runs and fails
    conn.answer(b"  -> ")


def flood_without_reading(conn, _rng):
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    conn.sendall(b"stats-core\r" * 5000)


# (what, abuse, whether the abuser leaves (else it types the probe itself), whether it reads)
ABUSES = [("64 KB pasted without a line end", paste, False, True),
          ("a line left unfinished", leave_mid_line, True, True),
          ("a framed request cut short", leave_mid_frame, True, True),
          ("1 MB of random bytes", random_megabyte, False, True),
          ("5000 commands, replies never read", flood_without_reading, True, False)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", help="folder with simple_room_server (default: build/release/bin)")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    program = os.path.join(find_bin(args.bin), "simple_room_server")
    rng = random.Random(3)
    port = free_port()
    failures = 0
    with tempfile.TemporaryDirectory(prefix="varnholt-console-") as root:
        node = Node(program, root, extra_env={"VARNHOLT_SERIAL_LISTEN": "127.0.0.1:%d" % port})
        try:
            time.sleep(1.5)  # past the node's start-up
            print("%-36s %5s %10s %10s  %s" % ("abuse", "round", "get name", "ver", "name shown"))
            for rnd in range(args.rounds):
                for what, abuse, leaves, reads in ABUSES:
                    c = Conn(port, reading=reads)
                    abuse(c, rng)
                    if leaves:
                        c.close()
                        probe = Conn(port)
                    else:
                        probe = c
                    probe.sendall(b"get name\r")
                    t_name, shown = probe.answer(b"  -> > ")
                    probe.sendall(b"ver\r")
                    t_ver, _ = probe.answer(b"  -> v")
                    shown = shown.decode(errors="replace")
                    if t_name is None and os.environ.get("CONSOLE_ABUSE_DEBUG"):
                        print(repr(probe.got[-400:]))
                    ok = t_name is not None and t_ver is not None and "hijack" not in shown
                    failures += 0 if ok else 1
                    print("%-36s %5d %9.3fs %9.3fs  %s%s" % (what, rnd, t_name if t_name is not None else -1,
                                                            t_ver if t_ver is not None else -1, shown,
                                                            "" if ok else "  FAILED"))
                    probe.close()
        finally:
            node.kill()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
