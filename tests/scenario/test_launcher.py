"""run-scenario --launcher slurm with a stand-in for srun (fake-srun: one node host per pretend host,
all on this machine's loopback address): the nodes are shared out among the hosts, each host runs its
nodes through the node host, consoles, scripted actions (a client stopped and started again) and the
summary work as with the local launcher, every node's files and logs land under --out, a caller
without the run's token gets no nodes, and nothing outlives the run. The same with real Slurm hosts in network namespaces: tests/hosts/test_slurm.py."""

import json
import os
import sys
import tempfile
import unittest

from test_scenario_run import processes_mentioning, run_scenario

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_SRUN = os.path.join(HERE, "fake-srun")

SCENARIO = {
    "name": "launcher-run",
    "duration": 30,
    "topology": {"default_link": None,
                 "links": [{"a": "a1", "b": "r1"}, {"a": "a2", "b": "r1"}, {"a": "b1", "b": "r2"},
                           {"a": "b2", "b": "r2"}, {"a": "a1", "b": "a2"}, {"a": "b1", "b": "b2"}]},
    "nodes": [
        {"name": "r1", "role": "room", "console": ["set name One"]},
        {"name": "r2", "role": "room", "console": ["set name Two"]},
        {"name": "a1", "role": "client", "room": "r1", "password": "corvo", "commands": ["login"]},
        {"name": "a2", "role": "client", "room": "r1", "password": "corvo", "commands": ["login"]},
        {"name": "b1", "role": "client", "room": "r2", "password": "corvo", "commands": ["login"]},
        {"name": "b2", "role": "client", "room": "r2", "password": "corvo", "commands": ["login"]},
    ],
    "actions": [
        {"at": 2, "node": "a2", "stop": True},
        {"at": 4, "node": "a2", "start": True},
        {"at": 8, "node": "a1", "do": "post after the restart"},
        {"at": 9, "node": "b1", "do": "post in room two"},
        {"at": 12, "node": "r2", "console": "room.post from the console"},
    ],
    "expect": {"all_delivered": True},
}


class SlurmLauncherWithStandIn(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="launcher-run-")
        self.addCleanup(self.tmp.cleanup)
        self.path = os.path.join(self.tmp.name, "scenario.json")
        with open(self.path, "w") as f:
            json.dump(SCENARIO, f)
        self.env = dict(os.environ, VARNHOLT_SRUN=FAKE_SRUN, FAKE_SRUN_INTRUDER="1")

    def run_it(self, args, timeout=120):
        old = dict(os.environ)
        os.environ.update(self.env)
        try:
            return run_scenario(args, timeout)
        finally:
            os.environ.clear()
            os.environ.update(old)

    def test_nodes_spread_over_three_hosts_run_as_on_one(self):
        out = os.path.join(self.tmp.name, "out")
        proc = self.run_it([self.path, "--out", out, "--launcher", "slurm", "--hosts", "3", "--host-addr",
                            "127.0.0.1", "-q"])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("every post reached every other client", proc.stdout)
        self.assertRegex(proc.stdout, r"nodes per host:\n.*\n  host1 +127\.0\.0\.1 +2 ")
        with open(os.path.join(out, "summary.json")) as f:
            result = json.load(f)
        self.assertTrue(result["all_delivered"])
        hosts = result["hosts"]
        # The caller without the run's token got no nodes.
        self.assertEqual([h["host"] for h in hosts], ["host1", "host2", "host3"])
        self.assertEqual([h["nodes"] for h in hosts], [2, 2, 2])
        self.assertEqual(sum(h["room"] for h in hosts), 2)
        self.assertEqual(sum(h["client"] for h in hosts), 4)
        posts = {p["text"]: p for p in result["posts"]}
        self.assertIn("after the restart", posts)
        self.assertIn("from the console", posts)  # a console line that went through a node host
        # The usage of the nodes came back from their hosts.
        self.assertEqual(result["usage"]["client"]["programs"], 4)
        for node in SCENARIO["nodes"]:
            name = node["name"]
            with open(os.path.join(out, "logs", name + ".log")) as f:
                log = f.read()
            self.assertIn("# ", log)
            self.assertTrue(os.listdir(os.path.join(out, "nodes", name)), name)
        with open(os.path.join(out, "logs", "a2.log")) as f:
            self.assertEqual(f.read().count(" start: "), 2, "a2 was started again after its stop")
        self.assertEqual(processes_mentioning(out, os.getpid()), [])

    def test_refusals(self):
        cases = [
            (["--hosts", "2"], 2, "--hosts, --host-addr and --srun-arg go with --launcher slurm"),
            (["--launcher", "slurm", "--hosts", "0", "--host-addr", "127.0.0.1"], 2, "--hosts: 0"),
            (["--launcher", "slurm", "--hosts", "1", "--host-addr", "here"], 2, "not an IPv4 address"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                proc = self.run_it([self.path, "--out", os.path.join(self.tmp.name, "x")] + args, timeout=30)
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                self.assertIn(text, proc.stderr)
        self.env["VARNHOLT_SRUN"] = os.path.join(self.tmp.name, "no-srun")
        proc = self.run_it([self.path, "--launcher", "slurm", "--hosts", "1", "--host-addr", "127.0.0.1"], 30)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn("no %s" % self.env["VARNHOLT_SRUN"], proc.stderr)


if __name__ == "__main__":
    sys.exit(unittest.main())
