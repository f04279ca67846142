#!/usr/bin/env python3
"""Runs a room server on its plain console and feeds it the lines of this program's standard input,
one at a time: the first once the node's event log says `ready:` (its console is open), each next
one once the node has echoed the one before. Lines that reach a running node together would run as
one line; fed this way each runs on its own, in order. (With the event log off, the `Room ID: `
line stands for the ready event.) A line may end in CR, LF or CR LF; each is
sent ending in CR, as the console wants.

The node's standard output and error pass through as they come. At the end of the input the node
goes on running (it ends on `reboot`, as ever); the exit status is the node's.

Usage: feed-console.py PROGRAM [ARGS...]
"""

import os
import signal
import subprocess
import sys
import threading

READY = b"Z ready: "
# With the event log off there is no ready line; the Room ID line comes before the console is first
# read, and what is sent before that first read runs line by line too.
STARTED = b"Room ID: "
# A line whose echo does not come within this time (the node halted, or it took the bytes as a
# framed request) does not hold up the next one for ever.
ECHO_PATIENCE_S = 10.0


class Node:
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, bufsize=0)
        self.out = b""  # standard output so far, searched for the echoes
        self.err_tail = b""
        self.ready = False
        self.ended = False
        self.cond = threading.Condition()
        self.threads = [threading.Thread(target=self.pump, args=(self.proc.stdout, sys.stdout.buffer, True)),
                        threading.Thread(target=self.pump, args=(self.proc.stderr, sys.stderr.buffer, False))]
        for t in self.threads:
            t.daemon = True
            t.start()

    def pump(self, src, dst, is_out):
        while True:
            data = os.read(src.fileno(), 65536)
            if data:
                dst.write(data)
                dst.flush()
            with self.cond:
                if not data:
                    if is_out:
                        self.ended = True
                elif is_out:
                    self.out += data
                    if STARTED in self.out:
                        self.ready = True
                else:
                    # Kept short: the ready line is looked for across reads.
                    self.err_tail = (self.err_tail + data)[-4096:]
                    if READY in self.err_tail:
                        self.ready = True
                self.cond.notify_all()
            if not data:
                return

    def wait_ready(self):
        with self.cond:
            self.cond.wait_for(lambda: self.ready or self.ended)
            return self.ready and not self.ended

    def echo_end(self, text, mark):
        """Where the echo of text ends in the output after mark, or -1. The echo of an empty line is a
        CR that no LF follows (the replies' lines end in CR LF)."""
        if text != b"\r":
            at = self.out.find(text, mark)
            return at + len(text) if at >= 0 else -1
        at = self.out.find(b"\r", mark)
        while at >= 0:
            after = self.out[at + 1:at + 2]
            if after and after != b"\n":
                return at + 1
            at = self.out.find(b"\r", at + 1)
        return -1

    def send(self, line):
        """Writes line and a CR, then waits for the node to echo it; False once the node is gone."""
        text = line + b"\r"
        with self.cond:
            mark = len(self.out)  # the echo comes after what was printed before the line was sent
        try:
            self.proc.stdin.write(text)
            self.proc.stdin.flush()
        except OSError:
            return False
        with self.cond:
            self.cond.wait_for(lambda: self.echo_end(text, mark) >= 0 or self.ended, ECHO_PATIENCE_S)
            return not self.ended


def lines(stream):
    """The lines of stream, each without its CR, LF or CR LF; a last line without one too."""
    pending = b""
    after_cr = False  # an LF right after a CR ends no line of its own
    while True:
        data = os.read(stream.fileno(), 65536)
        if not data:
            break
        for byte in data:
            c = bytes((byte,))
            if c == b"\n" and after_cr:
                after_cr = False
                continue
            after_cr = c == b"\r"
            if c in (b"\r", b"\n"):
                yield pending
                pending = b""
            else:
                pending += c
    if pending:
        yield pending


def main():
    if len(sys.argv) < 2:
        print("usage: feed-console.py PROGRAM [ARGS...]", file=sys.stderr)
        return 64
    node = Node(sys.argv[1:])
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: node.proc.terminate())
    if node.wait_ready():
        for line in lines(sys.stdin.buffer):
            if not node.send(line):
                break
    try:
        node.proc.stdin.close()
    except OSError:
        pass
    status = node.proc.wait()
    for t in node.threads:
        t.join(timeout=5)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
