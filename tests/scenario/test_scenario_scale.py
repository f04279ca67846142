"""The runner's limits with real programs: a scenario with more nodes than the medium takes from one
host by default runs (the runner sizes the medium's limits and starts the nodes side by side), and a
descriptor limit too low for a scenario stops the run before anything starts, saying why."""

import json
import os
import resource
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "tools", "scenario", "run-scenario")
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "scenario"))

from scenario_lib import limits  # noqa: E402

# One more room than the medium registers from one host by default. No links: the nodes are silent,
# and the run ends before their first advert.
NODES = limits.MEDIUM_MAX_IDS_PER_HOST + 16


def write_scenario(folder, nodes, duration):
    path = os.path.join(folder, "scenario.json")
    with open(path, "w") as f:
        json.dump({"name": "many", "duration": duration, "topology": {"default_link": None, "links": []},
                   "nodes": [{"name": "n%d" % i, "role": "room"} for i in range(nodes)]}, f)
    return path


def run(args, timeout, nofile=None):
    def limit():
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    proc = subprocess.Popen([sys.executable, SCRIPT] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=limit)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.terminate()  # the runner stops what it started
        out, err = proc.communicate(timeout=120)
        raise AssertionError("run-scenario overran:\n" + out + err)
    return proc.returncode, out, err


def may_raise_hard_limits():
    with open("/proc/self/status") as f:
        caps = next(int(line.split()[1], 16) for line in f if line.startswith("CapEff:"))
    return bool(caps >> 24 & 1)  # CAP_SYS_RESOURCE


class RunnerLimits(unittest.TestCase):
    def test_more_nodes_than_the_mediums_defaults_take_all_start(self):
        with tempfile.TemporaryDirectory(prefix="scenario-scale-") as tmp:
            path = write_scenario(tmp, NODES, 3)
            code, out, err = run([path, "--out", os.path.join(tmp, "out"), "--batch", str(NODES), "-q"], 240)
            self.assertEqual(code, 0, out[-2000:] + err[-2000:])
            with open(os.path.join(tmp, "out", "summary.json")) as f:
                result = json.load(f)
            self.assertEqual(len(result["nodes"]), NODES)
            self.assertEqual(sum(1 for n in result["nodes"] if len(n["key"]) == 64), NODES)
            self.assertEqual(result["usage"]["room"]["programs"], NODES)

    @unittest.skipIf(may_raise_hard_limits(), "this process may raise its hard limits (CAP_SYS_RESOURCE)")
    def test_a_descriptor_limit_too_low_stops_the_run_before_it_starts(self):
        with tempfile.TemporaryDirectory(prefix="scenario-scale-") as tmp:
            path = write_scenario(tmp, 200, 3)
            out_dir = os.path.join(tmp, "out")
            code, out, err = run([path, "--out", out_dir], 60, nofile=100)
            self.assertEqual(code, 1, out + err)
            self.assertIn("needs %d open files" % limits.descriptors_needed(200, 0, 1), err)
            self.assertIn("allows this process 100", err)
            self.assertFalse(os.path.exists(out_dir))


if __name__ == "__main__":
    unittest.main()
