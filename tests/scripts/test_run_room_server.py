"""scripts/run-room-server.sh on a terminal, as a new operator meets it: the node's output and event
log go to DIR.log beside the node's directory (the default one, or a -d DIR relative to where the
script was started), the script names that file at start and at the end, and a second run appends to
it and shows only its own lines. `reboot` typed at the console ends the node and the script with
status 0. Nothing is left in the temporary folder."""

import os
import pty
import select
import shutil
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "run-room-server.sh")
BIN = os.environ.get("VARNHOLT_BIN", os.path.join(ROOT, "build", "debug", "bin"))


class Terminal:
    """The script on a terminal of its own (standard input, output and error), its output collected."""

    def __init__(self, args, cwd, env, script=SCRIPT):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execve("/bin/bash", ["bash", script] + args, env)
            finally:
                os._exit(127)
        self.out = ""
        self.status = None

    def read_until(self, text, seconds):
        deadline = time.monotonic() + seconds
        while text not in self.out and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:  # the terminal closed: everything has ended
                    break
                if not data:
                    break
                self.out += data.decode("utf-8", "replace")
        return text in self.out

    def type(self, line):
        os.write(self.fd, (line + "\r").encode())

    def wait(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.read_until("\0", 0.2)  # keep the terminal drained
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.read_until("\0", 0.5)
                self.status = os.waitstatus_to_exitcode(status)
                return self.status
        return None

    def close(self):
        if self.status is None:
            try:
                os.killpg(self.pid, 9)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
        os.close(self.fd)


class RunRoomServerOnATerminal(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="run-room-server-")
        self.home = os.path.join(self.tmp, "home")
        self.tmpdir = os.path.join(self.tmp, "tmp")
        self.work = os.path.join(self.tmp, "work")
        for d in (self.home, self.tmpdir, self.work):
            os.mkdir(d)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TMPDIR": self.tmpdir,
                    "TERM": "dumb", "VARNHOLT_BIN": BIN}

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_once(self, args):
        t = Terminal(args, self.work, self.env)
        try:
            self.assertTrue(t.read_until("room> ", 30), t.out)
            t.type("get name")
            self.assertTrue(t.read_until("> Room", 15), t.out)
            t.type("reboot")
            self.assertEqual(t.wait(30), 0, t.out)
        finally:
            t.close()
        return t.out

    def test_the_log_is_beside_the_nodes_directory_named_at_start_and_end_and_appended(self):
        for args, log in (([], os.path.join(self.home, ".portduino", "default.log")),
                          (["-d", "room"], os.path.join(self.work, "room.log"))):
            with self.subTest(args=args):
                first = self.run_once(args)
                self.assertIn("the node's output and event log go on in " + log, first)
                self.assertIn("the node has ended, as 'reboot' asked", first)
                self.assertIn("its output and event log are in " + log, first)
                with open(log) as f:
                    self.assertEqual(f.read().count("Z start: root "), 1)
                second = self.run_once(args)
                self.assertEqual(second.count("Z start: root "), 1, second)
                with open(log) as f:
                    self.assertEqual(f.read().count("Z start: root "), 2)
        self.assertTrue(os.path.isdir(os.path.join(self.work, "room")))
        self.assertEqual(os.listdir(self.tmpdir), [])


if __name__ == "__main__":
    unittest.main()
