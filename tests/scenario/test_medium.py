"""Starting the medium server from Python: the address comes from its listening line, on standard
output or on standard error; a program that prints anything else first, ends, or says nothing in time
is an error and is not left running. The real medium server's line is read the same way."""

import os
import re
import subprocess
import sys
import unittest

from scenario_lib import medium

BIN = os.environ.get("VARNHOLT_BIN", "")


def stand_in(first_line, to_stderr=False):
    """A program that prints first_line ("{pid}" replaced by its process id) and then waits."""
    out = "sys.stderr" if to_stderr else "sys.stdout"
    code = ("import os, sys, time; print(%r.replace('{pid}', str(os.getpid())), file=%s, flush=True); "
            "time.sleep(60)") % (first_line, out)
    return [sys.executable, "-c", code]


class StartTest(unittest.TestCase):
    def started(self, argv, **kw):
        proc, address = medium.start(argv, **kw)
        self.addCleanup(self.stop, proc)
        return proc, address

    @staticmethod
    def stop(proc):
        proc.kill()
        proc.wait()
        for pipe in (proc.stdout, proc.stderr):
            if pipe:
                pipe.close()

    def test_the_address_is_read_from_the_listening_line_on_either_stream(self):
        for to_stderr in (False, True):
            with self.subTest(stderr=to_stderr):
                proc, address = self.started(stand_in("airlume-ether: listening on 127.0.0.1:4242", to_stderr),
                                             listening_on_stderr=to_stderr, text=True)
                self.assertEqual(address, ("127.0.0.1", 4242))
                self.assertIsNone(proc.poll())

    def test_another_first_line_or_an_early_end_is_an_error_and_the_program_is_stopped(self):
        cases = [("another line", stand_in("pid {pid}: not listening")),
                 ("the line on the other stream", stand_in("listening on 127.0.0.1:1", True)),
                 ("an early end", [sys.executable, "-c", "import sys; sys.exit(3)"])]
        for what, argv in cases:
            with self.subTest(what), self.assertRaises(RuntimeError) as raised:
                self.started(argv, stderr=subprocess.DEVNULL, timeout=1)
            pid = re.search(r"pid (\d+)", str(raised.exception))
            if pid:
                with self.assertRaises(ProcessLookupError):
                    os.kill(int(pid.group(1)), 0)

    @unittest.skipUnless(os.path.exists(os.path.join(BIN, "airlume-ether")), "no airlume-ether in VARNHOLT_BIN")
    def test_the_medium_servers_own_line_gives_its_free_loopback_port(self):
        proc, (host, port) = self.started([os.path.join(BIN, "airlume-ether"), "--listen", "127.0.0.1:0"])
        self.assertEqual(host, "127.0.0.1")
        self.assertGreater(port, 0)
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
