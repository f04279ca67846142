"""A scenario's nodes on three Slurm hosts: scripts/slurm-cluster.sh brings up a controller host and
three compute hosts, each a network namespace with a host name of its own, joined by a bridge, with
munged, slurmctld and one slurmd per host. run-scenario --launcher slurm runs on the controller host
(the medium listens on its address) and has srun place a few hundred nodes on the three hosts; every
post is delivered, as on one machine, and the summary shows each host's share. Without root, the ip
command, or Slurm and munge (scripts/install-deps.sh installs them), it is skipped and says why."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_namespaces import cannot_make_namespaces

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
CLUSTER = os.path.join(ROOT, "scripts", "slurm-cluster.sh")
RUN_SCENARIO = os.path.join(ROOT, "tools", "scenario", "run-scenario")
BIN = os.environ.get("VARNHOLT_BIN", "")
GROUPS = 100  # each a room and two clients that post to each other: 300 nodes


def scenario():
    nodes, links, actions = [], [], []
    for g in range(GROUPS):
        room, a, b = "r%d" % g, "a%d" % g, "b%d" % g
        nodes.append({"name": room, "role": "room"})
        for c in (a, b):
            nodes.append({"name": c, "role": "client", "room": room, "password": "corvo", "commands": ["login"]})
        links += [{"a": a, "b": room}, {"a": b, "b": room}, {"a": a, "b": b}]
        actions.append({"at": 8 + (g % 10), "node": a, "do": "post hello from group %d" % g})
    return {"name": "three-hosts", "duration": 40, "topology": {"default_link": None, "links": links},
            "nodes": nodes, "actions": actions, "expect": {"all_delivered": True}}


def cannot_run_slurm():
    why = cannot_make_namespaces()
    if why:
        return why
    missing = [p for p in ("munged", "mungekey", "slurmctld", "slurmd", "srun", "sinfo", "unshare")
               if shutil.which(p) is None]
    if missing:
        return "no %s (Slurm and munge: scripts/install-deps.sh)" % ", ".join(missing)
    return None


class ScenarioOnThreeSlurmHosts(unittest.TestCase):
    def setUp(self):
        why = cannot_run_slurm()
        if why:
            self.skipTest(why)
        for prog in ("airlume-ether", "simple_room_server", "room-client"):
            if not os.access(os.path.join(BIN, prog), os.X_OK):
                self.skipTest("%s not built in VARNHOLT_BIN=%r" % (prog, BIN))
        tmp = tempfile.mkdtemp(prefix="slurm-hosts-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.cluster = os.path.join(tmp, "cluster")
        self.out = os.path.join(tmp, "out")
        self.scenario = os.path.join(tmp, "scenario.json")
        with open(self.scenario, "w") as f:
            json.dump(scenario(), f)
        pid = os.getpid()
        self.env = dict(os.environ, VARNHOLT_SLURM_TAG="vs%d" % (pid % 10000), VARNHOLT_SLURM_NET=str(pid % 250))
        self.net = "10.78.%d" % (pid % 250)
        self.addCleanup(self.cluster_cmd, "down")
        up = self.cluster_cmd("up", "3", timeout=90)
        self.assertEqual(up.returncode, 0, up.stdout + up.stderr)

    def cluster_cmd(self, *args, timeout=60):
        return subprocess.run([CLUSTER, args[0], self.cluster] + list(args[1:]), env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def test_nodes_land_on_all_three_hosts_and_every_post_is_delivered(self):
        try:
            run = self.cluster_cmd("run", sys.executable, RUN_SCENARIO, self.scenario, "--out", self.out,
                                   "--bin", BIN, "--launcher", "slurm", "--hosts", "3", "--host-addr",
                                   self.net + ".1", "--batch", "50", "-q", timeout=240)
        except subprocess.TimeoutExpired as e:
            raise AssertionError("run-scenario overran: %s" % e)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("every post reached every other client", run.stdout)
        with open(os.path.join(self.out, "summary.json")) as f:
            result = json.load(f)
        self.assertTrue(result["all_delivered"])
        self.assertEqual(len(result["posts"]), GROUPS)
        hosts = result["hosts"]
        self.assertEqual(len(hosts), 3, hosts)
        self.assertEqual(sorted(h["addr"] for h in hosts), ["%s.%d" % (self.net, i) for i in (2, 3, 4)])
        self.assertEqual([h["nodes"] for h in hosts], [GROUPS, GROUPS, GROUPS])
        self.assertIn("nodes per host:", run.stdout)


if __name__ == "__main__":
    unittest.main()
