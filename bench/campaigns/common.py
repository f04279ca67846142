"""Shared pieces of the campaigns: finding the programs, starting a node on pipes, framed console
requests, and a process's memory and CPU time from /proc."""

import os
import select
import struct
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TICKS = os.sysconf("SC_CLK_TCK")
FRAME_MAGIC = b"\xF5\x53\x47\x01"


def find_bin(given):
    """The folder with simple_room_server, airlume-ether and room-client."""
    for d in ([given] if given else []) + [os.path.join(ROOT, "build", p, "bin") for p in ("release", "debug")]:
        if d and os.access(os.path.join(d, "simple_room_server"), os.X_OK):
            return d
    raise SystemExit("no simple_room_server found: build the release preset, or pass --bin")


def frame(ident, body):
    body = body.encode() if isinstance(body, str) else body
    return FRAME_MAGIC + bytes([ident]) + struct.pack(">H", len(body)) + body


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Node:
    """A room server on a file root, its console on pipes; framed requests get their replies."""

    def __init__(self, program, root, env=None, extra_env=None):
        e = dict(env if env is not None else os.environ)
        for name in ("VARNHOLT_SERIAL_LISTEN", "ORRERY_ETHER", "ORRERY_NODE_ID"):
            e.pop(name, None)
        e.update(extra_env or {})
        self.proc = subprocess.Popen([program, "-d", root], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=e)
        self.out = b""
        self._next_id = 1

    def read_until(self, needle, timeout=15.0):
        deadline = time.monotonic() + timeout
        while needle not in self.out:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return False
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return False
            self.out += chunk
        return True

    def room_id(self, timeout=15.0):
        if not self.read_until(b"Room ID: ", timeout) or not self.read_until(b"\n", timeout):
            return None
        at = self.out.index(b"Room ID: ") + 9
        return self.out[at:at + 64].decode()

    def send(self, body):
        ident = self._next_id
        self._next_id = self._next_id % 250 + 1
        self.proc.stdin.write(frame(ident, body))
        self.proc.stdin.flush()
        return ident

    def request(self, body, timeout=15.0):
        """Sends a framed request and returns its reply text (None without one in time)."""
        ident = self.send(body)
        head = FRAME_MAGIC + bytes([ident])
        deadline = time.monotonic() + timeout
        while True:
            at = self.out.find(head)
            if at >= 0 and len(self.out) >= at + 7:
                n = struct.unpack(">H", self.out[at + 5:at + 7])[0]
                if len(self.out) >= at + 7 + n:
                    reply = self.out[at + 7:at + 7 + n].decode(errors="replace")
                    self.out = self.out[at + 7 + n:]
                    return reply
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.out += chunk

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
