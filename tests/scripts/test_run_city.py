"""scripts/run-city.sh as a new user meets it, with a city small enough for a test: everything it
makes goes under the folder given (the city it generates, and the run's summary, picture and logs in
its run/ folder), nothing into the folder it was started from, and on a terminal it shows its
progress (the programs started, then the script's actions) before the summary."""

import os
import shutil
import tempfile
import unittest

from test_run_room_server import ROOT, BIN, Terminal

SCRIPT = os.path.join(ROOT, "scripts", "run-city.sh")
SMALL = ["--rooms", "2", "--relays", "1", "--room-clients", "1", "--area", "300x300", "--duration", "20"]


class RunCityOnATerminal(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="run-city-")
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp, "TERM": "dumb",
                    "VARNHOLT_BIN": BIN}

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_everything_goes_under_the_folder_given_and_a_terminal_sees_the_progress(self):
        t = Terminal(["city"] + SMALL, self.work, self.env, script=SCRIPT)
        try:
            status = t.wait(200)
        finally:
            t.close()
        self.assertEqual(status, 0, t.out)
        out = os.path.join(self.work, "city")
        self.assertEqual(os.listdir(self.work), ["city"])
        for name in ("city.json", "topology.json", "run/summary.txt", "run/summary.json", "run/timeline.svg",
                     "run/logs"):
            self.assertTrue(os.path.exists(os.path.join(out, name)), name)
        self.assertIn("the city is in %s, the run's results go to %s/run" % (out, out), t.out)
        # The progress, in order: programs started, the script's posts, then the summary.
        started = t.out.find("started ")
        posted = t.out.find(": post hello from ")
        summary = t.out.find("picture: ")
        self.assertTrue(0 <= started < posted < summary, t.out)


if __name__ == "__main__":
    unittest.main()
