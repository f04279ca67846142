"""scripts/run-room-server.sh with its standard input a pipe: the node runs on its plain console and
gets the piped lines one at a time from its "ready:" event on, so lines written together (as a
script writes them) each run, in order, ending in CR, LF or CR LF; `reboot` ends the script with
status 0."""

import os
import shutil
import subprocess
import tempfile
import threading
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "run-room-server.sh")
BIN = os.environ.get("VARNHOLT_BIN", os.path.join(ROOT, "build", "debug", "bin"))


class RunRoomServerFromAPipe(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="run-room-server-piped-")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp, "VARNHOLT_BIN": BIN}

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_lines_written_together_to_a_running_node_each_run_in_order(self):
        for ending in (b"\r", b"\n", b"\r\n"):
            with self.subTest(ending=ending):
                p = subprocess.Popen(["bash", SCRIPT, "-d", os.path.join(self.tmp, "room")], cwd=self.tmp,
                                     env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                err = b""
                ready = threading.Event()

                def read_err():
                    nonlocal err
                    for line in iter(p.stderr.readline, b""):
                        err += line
                        if b"Z ready: " in line:
                            ready.set()
                    ready.set()

                reader = threading.Thread(target=read_err, daemon=True)
                reader.start()
                try:
                    # Written at once to a node that already reads its console.
                    self.assertTrue(ready.wait(60), err)
                    commands = [b"ver", b"set name Lounge", b"get name", b"reboot"]
                    out, _ = p.communicate(ending.join(commands) + ending, timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                reader.join(10)
                self.assertEqual(p.returncode, 0, out + err)
                replies = [l for l in out.split(b"\r\n") if b"  -> " in l]
                self.assertEqual([l[l.index(b"  -> "):] for l in replies],
                                 [b"  -> v1.17.1 (Build: 14 Aug 2026)", b"  -> OK", b"  -> > Lounge"], out)
                shutil.rmtree(os.path.join(self.tmp, "room"))


if __name__ == "__main__":
    unittest.main()
