"""Simulated time, end to end: a scenario run twice with the same seed gives the same capture, byte for
byte, and the same summary, also beside processes that burn the machine's processors; and in simulated
time the room's timers and a relay's delay show on the air at exactly their simulated times, with no
reception late."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "tools", "scenario", "run-scenario")
RAMP_US = 126 + 200  # a frame goes on air this long after the chip is told to send it
POSTS_AT = (12, 13)  # the room's posts, after its first advert, which would hold the pushes up

# Two networks on one medium: bob and the room he logs in to; alice, who reaches her room only through
# a relay.
SCENARIO = {
    "name": "sim-time",
    "duration": 30,
    "seed": 5,
    "topology": {"default_link": None, "links": [
        {"a": "bob", "b": "room"}, {"a": "alice", "b": "relay"}, {"a": "relay", "b": "far-room"}]},
    "nodes": [
        {"name": "room", "role": "room", "id": 1, "console": ["set name Lounge"]},
        {"name": "relay", "role": "relay", "id": 2},
        {"name": "far-room", "role": "room", "id": 5},
        {"name": "alice", "role": "client", "id": 3, "room": "far-room", "password": "corvo", "commands": ["login"]},
        {"name": "bob", "role": "client", "id": 4, "room": "room", "password": "corvo", "commands": ["login"]},
    ],
    "actions": [{"at": 6, "node": "alice", "do": "post through the relay"}] + [
        {"at": at, "node": "room", "console": "room.post number %d" % i} for i, at in enumerate(POSTS_AT)],
    "expect": {"all_delivered": True},
}

# What depends on the machine rather than on the run.
MACHINE = ("usage", "medium_share")
MACHINE_CLOCK = ("real_s", "speed", "run_real_s")


def run_scenario(args, timeout=180):
    proc = subprocess.Popen([sys.executable, SCRIPT] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.terminate()
        out, err = proc.communicate(timeout=60)
        raise AssertionError("run-scenario overran:\n" + out + err)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def outcome(summary):
    """The summary without what the machine decides."""
    s = {k: v for k, v in summary.items() if k not in MACHINE}
    s["clock"] = {k: v for k, v in s["clock"].items() if k not in MACHINE_CLOCK}
    return s


class SimulatedTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="sim-time-")
        cls.scenario = os.path.join(cls.tmp.name, "scenario.json")
        with open(cls.scenario, "w") as f:
            json.dump(SCENARIO, f)
        cls.first = cls.run_once("first")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def run_once(cls, name, burners=0):
        out = os.path.join(cls.tmp.name, name)
        burn = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(burners)]
        try:
            proc = run_scenario([cls.scenario, "--clock", "sim", "--pcap", "--out", out, "-q"])
        finally:
            for b in burn:
                b.kill()
                b.wait()
        assert proc.returncode == 0, proc.stdout + proc.stderr
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        with open(os.path.join(out, "monitor.jsonl")) as f:
            records = [json.loads(line) for line in f]
        with open(os.path.join(out, "capture.pcapng"), "rb") as f:
            capture = f.read()
        return {"summary": summary, "records": records, "capture": capture, "stdout": proc.stdout}

    def test_the_same_run_again_beside_busy_processors_repeats_byte_for_byte(self):
        again = self.run_once("again", burners=max(2, os.cpu_count() or 2))
        self.assertEqual(again["capture"], self.first["capture"], "the captures differ")
        self.assertEqual(outcome(again["summary"]), outcome(self.first["summary"]))
        self.assertEqual(again["records"], self.first["records"])
        clock = self.first["summary"]["clock"]
        self.assertEqual(clock["mode"], "sim")
        self.assertGreater(clock["speed"], 0)
        self.assertIn("times real time", self.first["stdout"])

    def test_frames_end_and_timers_fire_at_exactly_their_simulated_times(self):
        summary, records = self.first["summary"], self.first["records"]
        self.assertTrue(summary["all_delivered"], summary)
        txs = {r["frame"]: r for r in records if r["kind"] == "tx"}
        rxs = [r for r in records if r["kind"] == "rx"]
        self.assertTrue(rxs)
        # Every reception ends exactly its frame's airtime after the frame began; none is late.
        for r in rxs:
            tx = txs[r["frame"]]
            self.assertEqual(r["time_us"], tx["time_us"] + tx["airtime_us"], r)
        self.assertEqual(summary["medium_late"], {"receptions": sum(1 for r in rxs if r["outcome"] != "missed"),
                                                  "late": 0, "simulated": True})

        # The room's posts: stored the moment their console line is taken; the first pushed at the first
        # run of the scheduler once it is 6 s old by the wall clock's second, the second at the run
        # 1.2 s after that one, each plus the transmitter's ramp. A timer fires at the start of the
        # node's millisecond after its own: a run 2001 ms after the last post's millisecond, then
        # every 151 ms, and 1201 ms after a run that pushed. The script holds time from 1 us, where
        # the nodes join: their milliseconds begin that far into the medium's.
        start = summary["clock"]["script_start_us"]
        phase = start % 1000
        self.assertEqual(phase, 1)
        stored = [start + at * 1_000_000 for at in POSTS_AT]
        age_second = stored[0] // 1_000_000 + 6
        run = ((stored[-1] - phase) // 1000 + 2001) * 1000 + phase
        while run // 1_000_000 < age_second:
            run += 151_000
        pushes = sorted(r["time_us"] for r in txs.values()
                        if r["sender"] == 1 and r["type"] == "text" and r["time_us"] > stored[0])
        self.assertEqual(pushes[:2], [run + RAMP_US, run + 1_201_000 + RAMP_US])

        # The relay sends on what it heard the moment the frame ended when its random delay is 0, and
        # otherwise at the start of its millisecond after the one its delay ends in; plus the ramp.
        heard_ends = {r["time_us"] for r in rxs if r["receiver"] == 2 and r["outcome"] == "intact"}
        relayed = [r for r in txs.values() if r["sender"] == 2 and r["type"] != "advert"]
        self.assertTrue(relayed)
        for tx in relayed:
            began = tx["time_us"] - RAMP_US
            self.assertTrue(began in heard_ends or (began % 1000 == phase and min(heard_ends) < began), tx)


if __name__ == "__main__":
    unittest.main()
