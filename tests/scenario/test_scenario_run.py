"""One command, a whole run: run-scenario starts a room and two clients on loopback, plays the
script, and leaves a summary (every post delivered, with latencies; every node's traffic) and a
picture."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "tools", "scenario", "run-scenario")

SCENARIO = {
    "name": "ci-run",
    "duration": 40,
    "topology": {"default_link": None,
                 "links": [{"a": "alice", "b": "room"}, {"a": "bob", "b": "room"}, {"a": "alice", "b": "bob"}]},
    "nodes": [
        {"name": "room", "role": "room", "console": ["set name Lounge"]},
        {"name": "alice", "role": "client", "room": "room", "password": "corvo", "commands": ["login"]},
        {"name": "bob", "role": "client", "room": "room", "password": "corvo"},
    ],
    "actions": [
        {"at": 3, "node": "bob", "do": "login"},
        {"at": 8, "node": "alice", "do": "post first post"},
        {"at": 14, "node": "room", "console": "room.post from the room"},
    ],
    "expect": {"all_delivered": True},
}


class ScenarioRun(unittest.TestCase):
    def test_summary_and_picture_from_one_command(self):
        with tempfile.TemporaryDirectory(prefix="scenario-run-") as tmp:
            path = os.path.join(tmp, "scenario.json")
            with open(path, "w") as f:
                json.dump(SCENARIO, f)
            out = os.path.join(tmp, "out")
            proc = subprocess.run([sys.executable, SCRIPT, path, "--out", out, "-q"], capture_output=True,
                                  text=True, timeout=100)
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            self.assertIn("every post reached every other client", proc.stdout)
            with open(os.path.join(out, "summary.json")) as f:
                result = json.load(f)
            posts = {p["text"]: p for p in result["posts"]}
            self.assertEqual(set(posts), {"first post", "from the room"})
            self.assertTrue(posts["first post"]["acked"])
            self.assertEqual(set(posts["first post"]["deliveries"]), {"bob"})
            self.assertEqual(set(posts["from the room"]["deliveries"]), {"alice", "bob"})
            for p in result["posts"]:
                for d in p["deliveries"].values():
                    self.assertTrue(d["delivered"])
                    self.assertGreater(d["latency_s"], 0)
            for n in result["nodes"]:
                self.assertGreater(n["frames_sent"], 0, n["name"])
                self.assertGreater(n["airtime_s"], 0, n["name"])
            self.assertEqual(result["foreign_senders"], [])
            ET.parse(os.path.join(out, "timeline.svg"))
            for name in ("summary.txt", "monitor.jsonl", "events.jsonl", "logs/room.log", "logs/alice.log"):
                self.assertTrue(os.path.exists(os.path.join(out, name)), name)

    def test_bad_scenario_is_refused_before_anything_starts(self):
        with tempfile.TemporaryDirectory(prefix="scenario-run-") as tmp:
            path = os.path.join(tmp, "bad.json")
            with open(path, "w") as f:
                f.write('{"nodes": [{"name": "x", "role": "toaster"}]}')
            proc = subprocess.run([sys.executable, SCRIPT, path, "--out", os.path.join(tmp, "out")],
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(proc.returncode, 2)
            self.assertIn("role", proc.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "out")))


if __name__ == "__main__":
    unittest.main()
