"""One command, a whole run: run-scenario starts a room and two clients on loopback, plays the
script, and leaves a summary (every post delivered, with latencies; every node's traffic) and a
picture."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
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


def run_scenario(args, timeout):
    """Runs run-scenario; one that overruns is terminated, so that it stops what it started."""
    proc = subprocess.Popen([sys.executable, SCRIPT] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.terminate()
        out, err = proc.communicate(timeout=60)
        raise AssertionError("run-scenario overran:\n" + out + err)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def processes_mentioning(text, besides):
    """Live processes other than `besides` whose command line contains text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == besides:
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if text in cmdline and state != "Z":
            found.append(cmdline)
    return found


class ScenarioRun(unittest.TestCase):
    def test_summary_and_picture_from_one_command(self):
        with tempfile.TemporaryDirectory(prefix="scenario-run-") as tmp:
            path = os.path.join(tmp, "scenario.json")
            with open(path, "w") as f:
                json.dump(SCENARIO, f)
            out = os.path.join(tmp, "out")
            proc = run_scenario([path, "--out", out, "-q"], timeout=100)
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
            names = ["summary.txt", "monitor.jsonl", "events.jsonl", "logs/room.log", "logs/alice.log"]
            if shutil.which("rsvg-convert"):
                names.append("timeline.png")
            for name in names:
                self.assertTrue(os.path.exists(os.path.join(out, name)), name)

    def test_terminated_run_stops_every_program_it_started(self):
        with tempfile.TemporaryDirectory(prefix="scenario-run-") as tmp:
            path = os.path.join(tmp, "long.json")
            with open(path, "w") as f:
                json.dump(dict(SCENARIO, name="long", duration=600, actions=[], expect={}), f)
            out = os.path.join(tmp, "out")
            proc = subprocess.Popen([sys.executable, SCRIPT, path, "--out", out], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            try:
                started = [proc.stdout.readline()]
                while started[-1] and "started client" not in started[-1] and len(started) < 10:
                    started.append(proc.stdout.readline())
                started.append(proc.stdout.readline())
                self.assertIn("started client bob", started[-1], "".join(started))
                # The medium (its topology file), the room and the clients all name the output folder.
                self.assertEqual(len(processes_mentioning(out, proc.pid)), 4)
            finally:
                proc.send_signal(signal.SIGTERM)
                rest = proc.communicate(timeout=60)[0]
            self.assertEqual(proc.returncode, 1, rest)
            self.assertIn("interrupted", rest)
            deadline = time.time() + 5
            while processes_mentioning(out, proc.pid) and time.time() < deadline:
                time.sleep(0.1)
            self.assertEqual(processes_mentioning(out, proc.pid), [])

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

    def test_a_folder_that_is_no_earlier_output_is_never_emptied(self):
        with tempfile.TemporaryDirectory(prefix="scenario-run-") as tmp:
            work = os.path.join(tmp, "work")
            os.makedirs(os.path.join(work, "mine"))
            for folder in (work, os.path.join(work, "mine")):
                with open(os.path.join(folder, "keep.txt"), "w") as f:
                    f.write("precious")
            cases = [
                # Its default output folder, scenario-out/.., would be the folder it runs in.
                (dict(SCENARIO, name=".."), [], "scenario's name"),
                (SCENARIO, ["--out", os.path.join(work, "mine")], "give another --out"),
                (SCENARIO, ["--out", work], "give another --out"),
            ]
            for i, (s, args, fragment) in enumerate(cases):
                path = os.path.join(tmp, "s%d.json" % i)
                with open(path, "w") as f:
                    json.dump(s, f)
                proc = subprocess.run([sys.executable, SCRIPT, path, "-q"] + args, cwd=work, capture_output=True,
                                      text=True, timeout=30)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(fragment, proc.stderr)
            for folder in (work, os.path.join(work, "mine")):
                with open(os.path.join(folder, "keep.txt")) as f:
                    self.assertEqual(f.read(), "precious")
            self.assertEqual(sorted(os.listdir(work)), ["keep.txt", "mine"])


if __name__ == "__main__":
    unittest.main()
