"""The scenario runner's own logic: scenario files are checked before anything starts, deliveries and
latencies are matched from the clients' events, traffic is counted from the monitor stream, and the
picture links each post to its deliveries, draws receptions on the receiver's row and shows only what
occurs, and its PNG is rendered beside it."""

import importlib.machinery
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import types
import unittest
import xml.etree.ElementTree as ET
from unittest import mock

from scenario_lib import consoleframe, etherwire, runner, scenario, summary, timeline


def base():
    return {
        "name": "t", "duration": 30,
        "nodes": [{"name": "room", "role": "room", "id": 5},
                  {"name": "alice", "role": "client", "room": "room", "password": "corvo"},
                  {"name": "bob", "role": "client", "room": "room"}],
    }


def load_make_topology():
    """The script as a module of its own, its __file__ set, as it finds its shared helpers from there."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "topology", "make-topology")
    loader = importlib.machinery.SourceFileLoader("make_topology", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


class GeneratedTopology(unittest.TestCase):
    """make-topology: links follow the log-distance model, the seed repeats a file, and a scenario file
    takes the result by name."""

    def make(self, *args):
        out = os.path.join(self.dir, "t.json")
        self.assertEqual(load_make_topology().main(list(args) + ["-o", out]), 0)
        with open(out) as f:
            return json.load(f)

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_links_follow_the_path_loss_model(self):
        # A 2x2 grid 40 m apart without shadowing: sides at the reference distance, diagonals 10*2.08*log10(2)/2
        # weaker; 62.5 kHz with NF 6 has its noise floor at -120.0 dBm.
        t = self.make("--layout", "grid", "--nodes", "4", "--spacing", "40", "--sigma", "0")
        by_pair = {(l["a"], l["b"]): l for l in t["links"]}
        self.assertEqual(by_pair[(1, 2)]["rssi"], round(22 - 127.41, 1))
        self.assertEqual(by_pair[(1, 4)]["rssi"], round(22 - 127.41 - 10 * 2.08 * 0.5 * 0.30103, 1))
        self.assertAlmostEqual(by_pair[(1, 2)]["snr"], by_pair[(1, 2)]["rssi"] + 120.0, delta=0.11)
        self.assertEqual(t["nodes"][3], {"id": 4, "x": 40.0, "y": 40.0})
        self.assertIsNone(t["default_link"])
        # Under the SNR limit a pair gets no link.
        far = self.make("--layout", "grid", "--nodes", "2", "--spacing", "5000", "--sigma", "0")
        self.assertEqual(far["links"], [])

    def test_seed_repeats_the_shadowing_and_positions_come_from_csv(self):
        a = self.make("--layout", "random", "--nodes", "30", "--seed", "4")
        self.assertEqual(a, self.make("--layout", "random", "--nodes", "30", "--seed", "4"))
        self.assertNotEqual(a["links"], self.make("--layout", "random", "--nodes", "30", "--seed", "5")["links"])
        csv_path = os.path.join(self.dir, "at.csv")
        with open(csv_path, "w") as f:
            f.write("id,x,y\n7,0,0\n9,100,0\n")
        t = self.make("--layout", "csv", "--csv", csv_path, "--sigma", "0")
        self.assertEqual([(l["a"], l["b"]) for l in t["links"]], [(7, 9)])

    def test_numbers_that_are_not_finite_are_refused(self):
        # Each would have written NaN or Infinity, which no JSON reader takes.
        out = os.path.join(self.dir, "t.json")
        for args in (["--spacing", "nan"], ["--sigma", "nan"], ["--exponent", "NaN"], ["--ref-loss", "inf"],
                     ["--tx-power", "-inf"], ["--min-snr", "nan"], ["--area", "nanx100"], ["--area", "100xinf"],
                     ["--noise-figure", "nan"], ["--bandwidth-khz", "inf"], ["--ref-distance", "nan"]):
            with self.assertRaises(SystemExit, msg=args) as ctx, mock.patch("sys.stderr"):
                load_make_topology().main(["--nodes", "4"] + args + ["-o", out])
            self.assertEqual(ctx.exception.code, 2, args)
            self.assertFalse(os.path.exists(out), args)
        csv_path = os.path.join(self.dir, "at.csv")
        with open(csv_path, "w") as f:
            f.write("1,0,0\n2,nan,5\n")
        with mock.patch("sys.stderr"):
            self.assertEqual(load_make_topology().main(["--layout", "csv", "--csv", csv_path, "-o", out]), 1)
            # Finite inputs whose positions overflow are refused too.
            self.assertEqual(load_make_topology().main(["--nodes", "9", "--spacing", "1e308", "-o", out]), 1)
        self.assertFalse(os.path.exists(out))

    def test_scenario_names_a_topology_file(self):
        self.make("--layout", "grid", "--nodes", "3", "--first-id", "1", "--sigma", "0")
        s = base()
        s["nodes"] = [{"name": "room", "role": "room"}, {"name": "alice", "role": "client", "room": "room"},
                      {"name": "bob", "role": "client", "room": "room"}]
        s["topology"] = "t.json"
        path = os.path.join(self.dir, "s.json")
        with open(path, "w") as f:
            json.dump(s, f)
        p = scenario.load(path)
        self.assertEqual(len(p["topology"]["links"]), 3)
        self.assertEqual(len(p["topology"]["nodes"]), 3)
        for name in ("missing.json", "t.json\0x", "."):
            s["topology"] = name
            with open(path, "w") as f:
                json.dump(s, f)
            with self.assertRaisesRegex(scenario.ScenarioError, "cannot read the topology"):
                scenario.load(path)


class LargeRuns(unittest.TestCase):
    """A thousand nodes: the text lists the busiest, the CSV every node, the picture a sample that keeps
    the posts' authors and their clients."""

    def summary(self):
        nodes = [{"name": "n%d" % i, "role": "client" if i % 2 else "room", "id": i + 1, "key": "",
                  "frames_sent": i % 7, "airtime_s": 0.1, "duty_percent": 0.01, "sent_by_type": {},
                  "heard": 3, "corrupted": 1, "missed": 0} for i in range(1000)]
        posts = [{"author": "n999", "deliveries": {"n1": {"delivered": True, "latency_s": 2.0}}}]
        return {"nodes": nodes, "posts": posts}

    def test_text_csv_and_picture_stay_readable(self):
        s = self.summary()
        s.update({"scenario": "big", "duration_s": 10, "frames": 3000, "posts": [], "all_delivered": True})
        text = summary.text(s)
        self.assertLess(len(text.splitlines()), summary.TABLE_NODES + 20)
        self.assertIn("every node in nodes.csv", text)
        self.assertIn("rooms in all:", text)
        rows = summary.csv_text(s).splitlines()
        self.assertEqual(len(rows), 1001)
        self.assertEqual(rows[0].split(","), list(summary.CSV_COLUMNS))
        sampled = timeline.sample(self.summary())
        names = [n["name"] for n in sampled["nodes"]]
        self.assertEqual(len(names), 40)
        self.assertIn("n999", names)
        self.assertIn("n1", names)
        small = {"nodes": self.summary()["nodes"][:5], "posts": []}
        self.assertIs(timeline.sample(small), small)


class ScenarioFile(unittest.TestCase):
    def test_defaults_ids_and_topology_names(self):
        s = base()
        s["topology"] = {"default_link": None, "links": [{"a": "alice", "b": "room", "snr": 5}, {"a": 1, "b": 5}]}
        s["actions"] = [{"at": 9, "node": "bob", "do": "post b"}, {"at": 2, "node": "room", "console": "ver"}]
        p = scenario.parse(s)
        self.assertEqual([n["id"] for n in p["nodes"]], [5, 1, 2])
        self.assertEqual(p["topology"]["links"][0]["a"], 1)
        self.assertEqual(p["topology"]["links"][0]["b"], 5)
        self.assertEqual(p["topology"]["default_link"], None)
        self.assertEqual([a["at"] for a in p["actions"]], [2, 9])
        self.assertEqual(p["seed"], 1)

    def test_mistakes_are_named(self):
        def with_(**changes):
            s = base()
            for k, v in changes.items():
                if k == "node0":
                    s["nodes"][0].update(v)
                elif k == "node1":
                    s["nodes"][1].update(v)
                else:
                    s[k] = v
            return s
        cases = [
            (with_(colour="red"), "unknown keys"),
            (with_(nodes=[]), "non-empty"),
            (with_(node0={"role": "repeater"}), "role"),
            (with_(node1={"name": "room"}), "two nodes"),
            (with_(node1={"name": "a b"}), "names"),
            # The scenario's name is the output folder's: never a path.
            (with_(name="/some/folder"), "scenario's name"),
            (with_(name=".."), "scenario's name"),
            (with_(name="a/../../b"), "scenario's name"),
            (with_(name=""), "scenario's name"),
            (with_(name=5), "scenario's name"),
            (with_(seed=10**30), "seed out of range"),
            (with_(seed=10**5000), "seed out of range"),
            (with_(node1={"id": 10**400}), "id out of range"),
            (with_(node1={"id": 5}), "taken"),
            (with_(node1={"room": "bob"}), "not a room"),
            (with_(node0={"password": "x"}), "console lines only"),
            (with_(node1={"console": ["ver"]}), "commands, not a console"),
            (with_(duration=-1), "duration"),
            (with_(actions=[{"at": 40, "node": "bob", "do": "x"}]), "out of range"),
            (with_(actions=[{"at": 1, "node": "carol", "do": "x"}]), "no node"),
            (with_(actions=[{"at": 1, "node": "room", "do": "x"}]), "for clients"),
            (with_(actions=[{"at": 1, "node": "bob", "console": "x"}]), "for rooms"),
            (with_(actions=[{"at": 1, "node": "bob", "do": "x", "stop": True}]), "exactly one"),
            (with_(actions=[{"at": 1, "node": "bob", "do": "a\nb"}]), "one line"),
            (with_(topology={"links": [{"a": "zed", "b": "room"}]}), "unknown node"),
            # Values of the wrong type, found by fuzz/scenario_fuzz.py, are named too.
            (with_(seed=float("inf")), "must be a number"),
            (with_(node1={"room": {"x": 1}}), "not a room"),
            (with_(node1={"region": True}), "region is a name or a list"),
            (with_(actions={"at": 1}), "actions must be a list"),
            (with_(actions=[{"at": 1, "node": ["bob"], "do": "x"}]), "no node"),
            (with_(topology={"links": {"a": 1}}), "links must be a list"),
            (with_(topology={"links": [{"a": [1], "b": "room"}]}), "unknown node"),
            (with_(medium={"interference": "aloha"}), "interference is one of"),
            (with_(medium={"clean_preamble_symbols": 5}), "needs capture_timing"),
            (with_(medium={"capture_timing": True, "clean_preamble_symbols": 5.5}), "whole number"),
            (with_(medium={"capture_timing": "yes"}), "true or false"),
            (with_(medium={"duty_cycle": "etsi-us915"}), "duty_cycle is one of"),
            (with_(medium={"capture": True}), "medium: unknown keys"),
            (with_(medium=[]), "medium must be an object"),
            (with_(node0={"radio": {"sf": "9"}}), "radio sf must be a number"),
            (with_(node0={"radio": {"spreading": 9}}), "radio: unknown keys"),
        ]
        for s, fragment in cases:
            with self.assertRaises(scenario.ScenarioError, msg=fragment) as ctx:
                scenario.parse(s)
            self.assertIn(fragment, str(ctx.exception))

    def test_files_that_are_no_scenario_are_refused_with_a_message(self):
        # Each once hung, ate the machine's memory or ended in a traceback.
        with tempfile.TemporaryDirectory() as tmp:
            def scenario_file(text, name=None):
                path = os.path.join(tmp, name or "s%d.json" % len(os.listdir(tmp)))
                with open(path, "w") as f:
                    f.write(text)
                return path

            def with_topology(topology):
                return scenario_file(json.dumps(dict(base(), topology=topology)))

            fifo = os.path.join(tmp, "fifo")
            os.mkfifo(fifo)
            os.symlink("/dev/zero", os.path.join(tmp, "zeros"))
            scenario_file("{}", "big.json")
            deep = "[" * 65 + "]" * 65
            cases = [
                (with_topology("fifo"), "not a regular file"),  # opening it waited for a writer
                (with_topology("/dev/zero"), "not a regular file"),  # read until memory ran out
                (with_topology("zeros"), "not a regular file"),
                (fifo, "not a regular file"),
                (with_topology("big.json"), "larger than"),
                (scenario_file('{"expect": %s}' % deep), "nested deeper than 64"),
                (scenario_file("[" * 100000), "nested deeper than 64"),
                (scenario_file(json.dumps(dict(base(), topology="deep.json"))), "nested deeper than 64"),
                (scenario_file('{"seed": %s}' % ("9" * 5000)), "too many digits"),
                (scenario_file('{"seed": %s}' % ("9" * 4000)), "seed out of range"),
            ]
            scenario_file('{"links": %s}' % deep, "deep.json")
            with mock.patch.object(scenario, "MAX_FILE_BYTES", 1):
                with self.assertRaisesRegex(scenario.ScenarioError, "larger than"):
                    scenario.load(cases[4][0])
            del cases[4]
            for path, fragment in cases:
                with self.assertRaises(scenario.ScenarioError, msg=fragment) as ctx:
                    scenario.load(path)
                self.assertIn(fragment, str(ctx.exception))
            # Just within the bounds: read.
            self.assertEqual(scenario.load(scenario_file(json.dumps(dict(base(), seed=2**64 - 1))))["seed"], 2**64 - 1)
            nested = 0
            for _ in range(62):
                nested = [nested]
            self.assertEqual(scenario.load(scenario_file(json.dumps(dict(base(), expect={"x": nested}))))["expect"],
                             {"x": nested})  # 64 levels with the scenario and its "expect"

    def test_reception_models_and_room_radios(self):
        self.assertEqual(scenario.parse(base())["medium"], {})
        s = base()
        s["medium"] = {"capture_timing": True, "clean_preamble_symbols": 5, "interference": "croce",
                       "duty_cycle": "etsi-eu868"}
        p = scenario.parse(s)
        self.assertEqual(scenario.medium_args(p["medium"]),
                         ["--capture-timing", "--clean-preamble-symbols", "5", "--interference", "croce",
                          "--duty-cycle", "etsi-eu868"])
        # What asks for nothing gives the medium no option.
        s["medium"] = {"capture_timing": False, "interference": "orthogonal", "duty_cycle": None}
        self.assertEqual(scenario.medium_args(scenario.parse(s)["medium"]), [])
        # A room's radio: the room's own channel where the scenario leaves a setting out.
        self.assertEqual(scenario.room_radio_lines({"sf": 10}), ["set radio 869.618,62.5,10,5"])
        self.assertEqual(scenario.room_radio_lines({"freq": 869.525, "bw": 125, "sf": 9, "cr": 8, "power": 14}),
                         ["set radio 869.525,125,9,8", "set tx 14"])

    def test_a_file_that_is_not_utf8_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bad.json")
            with open(path, "wb") as f:
                f.write(b'{"name": "\xeb\xff"}')
            with self.assertRaises(scenario.ScenarioError) as ctx:
                scenario.load(path)
            self.assertIn("not UTF-8", str(ctx.exception))


class OutputFolder(unittest.TestCase):
    """A run empties its output folder first: only a new or empty folder, or one an earlier run wrote,
    may be it."""

    def test_only_an_earlier_runs_folder_is_emptied(self):
        with tempfile.TemporaryDirectory() as tmp:
            def folder(name, *files):
                path = os.path.join(tmp, name)
                os.makedirs(path)
                for f in files:
                    with open(os.path.join(path, f), "w") as out:
                        out.write("x")
                return path

            earlier = folder("earlier", runner.OUT_MARKER, "summary.txt")
            os.symlink(earlier, os.path.join(tmp, "link"))
            fake = folder("fake", "precious")
            os.makedirs(os.path.join(fake, runner.OUT_MARKER))  # a folder of that name is no marker
            for path in (os.path.join(tmp, "new"), folder("empty"), earlier):
                self.assertIsNone(runner.out_problem(path), path)
            for path in (folder("home", "precious"), fake, os.path.join(tmp, "link"), os.path.join(fake, "precious")):
                self.assertIsNotNone(runner.out_problem(path), path)
            self.assertIn("give another --out", runner.out_problem(os.path.join(tmp, "home")))
            # And the run itself keeps to it, whoever calls it.
            run = runner.ScenarioRun(scenario.parse(base()), tmp, os.path.join(tmp, "home"), say=lambda *_: None)
            with self.assertRaisesRegex(runner.RunError, "not the output of an earlier run"):
                run.start()
            self.assertTrue(os.path.exists(os.path.join(tmp, "home", "precious")))


class Summary(unittest.TestCase):
    T0 = 1000.0

    def test_deliveries_latencies_and_traffic(self):
        s = scenario.parse(base())
        keys = {"room": "AA" * 32, "alice": "BB" * 32, "bob": "CC" * 32}
        t0 = self.T0
        events = [
            ("alice", t0 + 1.5, {"event": "posted", "ok": True, "text": "hello", "sent_at": t0 + 1.0, "rtt_ms": 500}),
            ("bob", t0 - 5.0, {"event": "push", "text": "hello", "author": "BBBBBBBB"}),  # an older post
            ("bob", t0 + 4.0, {"event": "push", "text": "hello", "author": "BBBBBBBB"}),
            ("bob", t0 + 9.0, {"event": "push", "text": "hello", "author": "BBBBBBBB", "repeat": True}),
            ("bob", t0 + 12.0, {"event": "push", "text": "all", "author": "AAAAAAAA", "system": True}),
            ("alice", t0 + 12.0, {"event": "push", "text": "all", "author": "CCCCCCCC"}),  # not the room's
            ("bob", t0 + 14.0, {"event": "error", "command": "post", "text": "lost", "sent_at": t0 + 13.0}),
        ]
        records = [
            {"kind": "tx", "sender": 5, "airtime_us": 500000, "type": "text", "t": t0 + 2},
            {"kind": "tx", "sender": 5, "airtime_us": 250000, "type": "ack", "t": t0 + 3},
            {"kind": "tx", "sender": 1, "airtime_us": 300000, "type": "text", "t": t0 + 1},
            {"kind": "rx", "receiver": 2, "outcome": "intact", "t": t0 + 3},
            {"kind": "rx", "receiver": 2, "outcome": "corrupted", "t": t0 + 4},
            {"kind": "rx", "receiver": 5, "outcome": "missed", "t": t0 + 4},
            {"kind": "tx", "sender": 99, "airtime_us": 1, "type": "text", "t": t0 + 4},
        ]
        r = summary.summarize(s, keys, events, [("room", t0 + 5.0, "all")], records, t0, t0 + 20)
        posts = {p["text"]: p for p in r["posts"]}
        self.assertEqual(posts["hello"]["deliveries"], {"bob": {"delivered": True, "latency_s": 3.0}})
        self.assertEqual(posts["all"]["deliveries"]["bob"], {"delivered": True, "latency_s": 7.0})
        self.assertFalse(posts["all"]["deliveries"]["alice"]["delivered"])
        self.assertFalse(posts["lost"]["acked"])
        self.assertTrue(posts["all"]["system"])
        self.assertFalse(r["all_delivered"])
        nodes = {n["name"]: n for n in r["nodes"]}
        self.assertEqual(nodes["room"]["frames_sent"], 2)
        self.assertAlmostEqual(nodes["room"]["airtime_s"], 0.75)
        self.assertAlmostEqual(nodes["room"]["duty_percent"], 3.75)
        self.assertEqual(nodes["room"]["sent_by_type"], {"text": 1, "ack": 1})
        self.assertEqual((nodes["bob"]["heard"], nodes["bob"]["corrupted"]), (1, 1))
        self.assertEqual(nodes["room"]["missed"], 1)
        self.assertEqual(r["foreign_senders"], [99])
        text = summary.text(r)
        self.assertIn("MISSING", text)
        self.assertIn("NOT ACKED", text)

    def test_reception_models_tell_what_decided_and_each_stations_duty_cycle(self):
        b = base()
        b["medium"] = {"capture_timing": True, "interference": "croce", "duty_cycle": "etsi-eu868"}
        s = scenario.parse(b)
        t0 = self.T0
        cause = lambda receiver, c, sf, margin: {"kind": "cause", "receiver": receiver, "cause": c,
                                                  "other_frame": 7, "other_sf": sf, "margin": margin, "t": t0}
        duty = lambda station, band, hour_us, breaches, freq=869618000, over=False: {
            "kind": "duty", "station": station, "frame": 40 + breaches, "band": band,
            "limit_ppm": 100000 if band else 0, "hour_airtime_us": hour_us, "breach": over, "breaches": breaches,
            "freq": freq, "t": t0 + 2}
        band = [869400000, 869650000]
        records = [
            {"kind": "rx", "receiver": 1, "outcome": "lost", "t": t0}, cause(1, "locked", 8, 3.0),
            {"kind": "rx", "receiver": 2, "outcome": "corrupted", "t": t0}, cause(2, "croce", 9, 14.0),
            {"kind": "rx", "receiver": 2, "outcome": "corrupted", "t": t0}, cause(2, "croce", 9, 9.5),
            {"kind": "rx", "receiver": 1, "outcome": "corrupted", "t": t0}, cause(1, "croce", 10, 12.0),
            {"kind": "rx", "receiver": 1, "outcome": "lost", "t": t0}, cause(1, "taken", 8, 6.5),
            duty(5, band, 1000000, 0), duty(5, band, 400000000, 1, over=True), duty(5, band, 2000000, 1),
            duty(1, None, 300000, 0, freq=915000000),
        ]
        r = summary.summarize(s, {}, [], [], records, t0, t0 + 10)
        self.assertEqual([(f["text"], f["count"], f["largest_db"]) for f in r["failures"]],
                         [("lost: locked on an earlier frame", 1, 3.0), ("lost: taken by a later frame", 1, 6.5),
                          ("lost: SF9 interferer (Croce)", 2, 14.0), ("lost: SF10 interferer (Croce)", 1, 12.0)])
        self.assertEqual(r["failures"][2]["receivers"], {"bob": 2})
        nodes = {n["name"]: n for n in r["nodes"]}
        self.assertEqual(nodes["alice"]["lost"], 2)
        alice, room = r["duty_cycle"]
        self.assertEqual((alice["name"], alice["band_mhz"], alice["frames"]), ("alice", None, 1))
        self.assertEqual((room["name"], room["band_mhz"], room["limit_percent"], room["breaches"], room["frames"]),
                         ("room", [869.4, 869.65], 10.0, 1, 3))
        self.assertAlmostEqual(room["peak_percent"], 100 * 400 / 3600, places=3)
        self.assertEqual(room["over"], [{"frame": 41, "end_s": 2.0, "hour_percent": 11.1111}])
        text = summary.text(r)
        self.assertIn("reception models: capture timing (6 clean preamble symbols), interference croce, "
                      "duty cycle etsi-eu868", text)
        self.assertIn("lost: SF9 interferer (Croce)", text)
        self.assertIn("1 FRAMES WENT OVER THEIR BAND'S LIMIT, 1 frames outside every band", text)
        self.assertIn("over the limit: room, frame 41 ending at 2.0 s: 11.111 % of the hour in its band", text)
        self.assertIn("outside every band", text)
        self.assertEqual(summary.csv_text(r).splitlines()[0].split(",")[-1], "lost")
        # A plain run's summary keeps its layout.
        plain = summary.summarize(scenario.parse(base()), {}, [], [], [], t0, t0 + 10)
        self.assertNotIn("medium", plain)
        self.assertNotIn("reception models", summary.text(plain))
        self.assertEqual(summary.csv_text(plain).splitlines()[0].split(","), list(summary.CSV_COLUMNS))

    def test_posts_of_the_same_text_each_need_an_arrival_of_their_own(self):
        s = scenario.parse(base())
        keys = {"room": "AA" * 32, "alice": "BB" * 32, "bob": "CC" * 32}
        t0 = self.T0
        push = {"event": "push", "text": "ping", "author": "BBBBBBBB"}
        events = [
            ("alice", t0 + 1.5, {"event": "posted", "ok": True, "text": "ping", "sent_at": t0 + 1.0}),
            ("alice", t0 + 2.5, {"event": "posted", "ok": True, "text": "ping", "sent_at": t0 + 2.0}),
            ("alice", t0 + 30.5, {"event": "posted", "ok": True, "text": "ping", "sent_at": t0 + 30.0}),
            ("bob", t0 + 8.0, dict(push, post_time=500)),
            ("bob", t0 + 12.0, dict(push, post_time=501)),
            ("bob", t0 + 21.0, dict(push, post_time=500)),  # the first one again, its ack lost
            ("bob", t0 + 31.0, dict(push, post_time=501, repeat=True)),
        ]
        r = summary.summarize(s, keys, events, [], [], t0, t0 + 40)
        got = [p["deliveries"]["bob"] for p in r["posts"]]
        self.assertEqual(got, [{"delivered": True, "latency_s": 7.0}, {"delivered": True, "latency_s": 10.0},
                               {"delivered": False, "latency_s": None}])
        self.assertFalse(r["all_delivered"])

    def test_duty_cycle_is_over_the_time_the_medium_was_watched(self):
        s = scenario.parse(base())
        t0 = self.T0
        records = [{"kind": "tx", "sender": 5, "airtime_us": 1000000, "type": "advert", "t": t0 - 10},
                   {"kind": "tx", "sender": 5, "airtime_us": 1000000, "type": "text", "t": t0 + 5}]
        r = summary.summarize(s, {}, [], [], records, t0, t0 + 30)
        self.assertEqual(r["nodes"][0]["duty_percent"], 5.0)

    def test_picture_links_posts_to_deliveries_and_shows_only_what_occurs(self):
        s = scenario.parse(base())
        keys = {"room": "AA" * 32, "alice": "BB" * 32, "bob": "CC" * 32}
        t0 = self.T0
        records = [{"kind": "tx", "sender": n, "frame": i + 1, "airtime_us": 200000, "type": kind, "route": "flood",
                    "len": 40, "t": t0 + i} for i, (n, kind) in enumerate([(5, "advert"), (1, "anon_request"),
                                                                            (2, "weird")])]
        records += [{"kind": "rx", "receiver": 1, "frame": 3, "outcome": "corrupted", "t": t0 + 2.2},
                    {"kind": "rx", "receiver": 5, "frame": 2, "outcome": "intact", "t": t0 + 1.2}]
        events = [("alice", t0 + 2.5, {"event": "posted", "ok": True, "text": "hi", "sent_at": t0 + 2.0}),
                  ("bob", t0 + 6.0, {"event": "push", "text": "hi", "author": "BBBBBBBB"})]
        r = summary.summarize(s, keys, events, [], records, t0, t0 + 30)
        root = ET.fromstring(timeline.svg(r, records, t0, t0 + 30))
        ns = "{http://www.w3.org/2000/svg}"
        rects = list(root.iter(ns + "rect"))
        self.assertEqual(len([e for e in rects if e.get("class") == "tx"]), 3)
        # Receptions lie on the receiver's row (room is row 0, alice row 1) and span the frame's airtime.
        rx = {e.get("class"): e for e in rects if (e.get("class") or "").startswith("rx")}
        self.assertEqual(set(rx), {"rx corrupted", "rx intact"})
        row_height = timeline.ROW
        self.assertEqual(float(rx["rx corrupted"].get("y")), timeline.TOP + row_height + timeline.RX_Y)
        self.assertEqual(float(rx["rx intact"].get("y")), timeline.TOP + timeline.RX_Y)
        plot_right = 1200 - timeline.RIGHT
        # The time axis ends at the last event (bob's delivery at 6 s), not at the end of the script.
        ticks = [t.text for t in root.iter(ns + "text") if (t.text or "").endswith(" s") and t.text[0].isdigit()]
        self.assertEqual(ticks[-1], "6 s")
        # One dashed line from the post to bob, labelled with bob and the latency, ending at the plot's end.
        deliveries = [g for g in root.iter(ns + "g") if g.get("class") == "delivery"]
        self.assertEqual(len(deliveries), 1)
        self.assertAlmostEqual(float(deliveries[0].find(ns + "line").get("x2")), plot_right)
        self.assertEqual(deliveries[0].find(ns + "text").text, "bob 4.0 s")
        # The legend names only the kinds drawn.
        words = " ".join(t.text or "" for t in root.iter(ns + "text"))
        for present in ("advert", "anon_request", "weird", "heard intact", "lost to a collision", '"hi" by alice'):
            self.assertIn(present, words)
        for absent in ("ack", "missed while sending", "multipart"):
            self.assertNotIn(absent, words)

    def test_picture_marks_stops_starts_and_logins_and_draws_deliveries_through_their_relays(self):
        b = base()
        b["nodes"].append({"name": "relay", "role": "relay", "id": 7})
        b["actions"] = [{"at": 10, "node": "bob", "stop": True}, {"at": 15, "node": "bob", "start": True}]
        s = scenario.parse(b)
        ids = {n["name"]: n["id"] for n in s["nodes"]}
        keys = {"room": "AA" * 32, "alice": "BB" * 32, "bob": "CC" * 32, "relay": "77" * 32}
        t0 = self.T0

        def text(frame, sender, t, body, path=b"", kind="text"):
            # A flooded TEXT: header, path length and hops, then what every hop carries unchanged.
            payload = bytes([0x09, len(path)]) + path + body
            return {"kind": "tx", "frame": frame, "sender": ids[sender], "t": t0 + t, "type": kind,
                    "route": "flood", "len": len(payload), "airtime_us": 200000, "payload": payload.hex()}

        def heard(frame, receiver, t):
            return {"kind": "rx", "frame": frame, "receiver": ids[receiver], "outcome": "intact", "t": t0 + t}

        post, push = b"\x05\x0b the post", b"\x0b\xcc the push"
        records = [
            text(1, "alice", 2.0, post), heard(1, "relay", 2.2),                 # alice -> relay
            text(2, "relay", 2.5, post, b"\x77"), heard(2, "room", 2.7),          # relay -> room
            text(3, "room", 4.0, push), heard(3, "relay", 4.2),                  # the push: room -> relay
            text(4, "relay", 4.5, push, b"\x77"), heard(4, "bob", 4.7),           # relay -> bob
            text(5, "alice", 4.75, b"\x0b\xbb another"), heard(5, "bob", 4.8),   # heard later, not the push
            text(6, "alice", 12.0, b"x", kind="advert"),
        ]
        events = [("bob", t0 + 1.0, {"event": "login"}), ("alice", t0 + 1.5, {"event": "login"}),
                  ("alice", t0 + 2.1, {"event": "posted", "ok": True, "text": "hi", "sent_at": t0 + 2.0}),
                  ("bob", t0 + 4.9, {"event": "push", "text": "hi", "author": "BBBBBBBB"}),
                  ("bob", t0 + 16.0, {"event": "error", "command": "login", "message": "no answer"})]
        r = summary.summarize(s, keys, events, [], records, t0, t0 + 30)
        d = r["posts"][0]["deliveries"]["bob"]
        self.assertEqual(d["route"], [["alice", 2.0], ["relay", 2.5], ["room", 4.0], ["relay", 4.5], ["bob", 4.9]])
        self.assertEqual(d["via"], ["relay"])
        self.assertEqual([(m["node"], m["t_s"], m["kind"]) for m in r["marks"]],
                         [("bob", 1.0, "login"), ("alice", 1.5, "login"), ("bob", 10, "stop"), ("bob", 15, "start"),
                          ("bob", 16.0, "login failed")])
        # One way to name a node: name, id and hash side by side, in the text as in the picture.
        self.assertEqual({n["name"]: n["hash"] for n in r["nodes"]}, {"room": "AA", "alice": "BB", "bob": "CC",
                                                                        "relay": "77"})
        report = summary.text(r)
        self.assertIn("bob 2.9 s via relay", report)
        self.assertRegex(report, r"relay +relay +7 +77 ")
        self.assertIn("hash", summary.csv_text(r).splitlines()[0].split(","))

        root = ET.fromstring(timeline.svg(r, records, t0, t0 + 30))
        ns = "{http://www.w3.org/2000/svg}"
        row = {n["name"]: i for i, n in enumerate(r["nodes"])}
        words = [t.text or "" for t in root.iter(ns + "text")]
        self.assertIn("relay, node 7, hash 77", words)
        # The delivery goes through the relay, the room and the relay again, at the moments each sent it on.
        delivery = next(g for g in root.iter(ns + "g") if g.get("class") == "delivery")
        points = [tuple(map(float, p.split(","))) for p in delivery.find(ns + "polyline").get("points").split()]
        self.assertEqual(len(points), 5)
        rows = [round((py - timeline.TOP - timeline.TX_Y - timeline.TX_H / 2) / timeline.ROW) for _, py in points]
        self.assertEqual(rows, [row["alice"], row["relay"], row["room"], row["relay"], row["bob"]])
        xs = [px for px, _ in points]
        self.assertEqual(xs, sorted(xs))
        self.assertEqual(len([c for c in delivery.iter(ns + "circle") if c.get("class") == "hop"]), 3)
        # Stops, starts and logins on their rows; bob's row hatched while he was off.
        marks = [g.get("class") for g in root.iter(ns + "g") if (g.get("class") or "").startswith("mark")]
        self.assertEqual(sorted(marks), ["mark login", "mark login", "mark login-failed", "mark start", "mark stop"])
        offline = [e for e in root.iter(ns + "rect") if e.get("class") == "offline"]
        self.assertEqual(len(offline), 1)
        self.assertEqual(float(offline[0].get("y")), timeline.TOP + row["bob"] * timeline.ROW)
        for present in ("stopped by the script", "started by the script", "logged in", "offline",
                        "reached bob via relay"):
            self.assertTrue(any(present in w for w in words), present)

    def test_png_is_rendered_beside_the_picture(self):
        if not shutil.which("rsvg-convert"):
            self.skipTest("rsvg-convert is not installed")
        with tempfile.TemporaryDirectory() as tmp:
            svg = os.path.join(tmp, "t.svg")
            with open(svg, "w") as f:
                f.write(timeline.svg(summary.summarize(scenario.parse(base()), {}, [], [], [], self.T0, self.T0 + 5),
                                     [], self.T0, self.T0 + 5))
            png = os.path.join(tmp, "t.png")
            self.assertIsNone(timeline.write_png(svg, png))
            with open(png, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertIsNotNone(timeline.write_png(os.path.join(tmp, "missing.svg"), png))


class CommandLines(unittest.TestCase):
    def test_a_bad_option_is_one_line_naming_it_and_pointing_at_help(self):
        tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
        for tool, args in (("scenario/run-scenario", ["x.json", "--bogus"]), ("scenario/make-city", ["--bogus"]),
                           ("air-view/air-view", ["--bogus"]), ("topology/make-topology", ["--bogus"])):
            name = os.path.basename(tool)
            with self.subTest(tool=name):
                p = subprocess.run([sys.executable, os.path.join(tools, tool)] + args, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stdout, "")
                self.assertEqual(p.stderr, "%s: unrecognized arguments: --bogus (see %s --help)\n" % (name, name))


class EtherWire(unittest.TestCase):
    def tap_tx(self, payload, sender=7, extra=b""):
        body = struct.pack("<QI", 123456789, 42) + struct.pack("<IIBBBbHBIB", 869618000, 62500, 8, 5, 0x12, 22, 32,
                                                                  1, 304128, len(payload)) + payload + extra
        return etherwire.header(etherwire.TAP_TX, sender) + body

    def test_airtime_is_the_one_the_medium_computes(self):
        # The room's settings with 5 and 22 bytes, and SF12 at 125 kHz (low data rate optimisation).
        self.assertEqual(etherwire.airtime_us(5), 222208)
        self.assertEqual(etherwire.airtime_us(22), 304128)
        self.assertEqual(etherwire.airtime_us(5, sf=12, bw_hz=125000, preamble=8), 827392)

    def test_transmission_copies_decode_and_malformed_ones_do_not(self):
        rec = etherwire.decode_tap_tx(self.tap_tx(bytes([0x1D, 0x00]) + b"x" * 20))
        self.assertEqual((rec["sender"], rec["frame"], rec["airtime_us"], rec["len"]), (7, 42, 304128, 22))
        self.assertEqual((rec["type"], rec["route"]), ("anon_request", "flood"))
        self.assertIsNone(etherwire.decode_tap_tx(self.tap_tx(b"abc", extra=b"!")))
        self.assertIsNone(etherwire.decode_tap_tx(self.tap_tx(b"abc")[:-1]))
        self.assertIsNone(etherwire.decode_header(b"AETX" + bytes(6)))
        rx = etherwire.header(etherwire.TAP_RX, 0) + struct.pack("<QIIBhh", 5, 42, 3, 1, -700, 95)
        self.assertEqual(etherwire.decode_tap_rx(rx)["outcome"], "corrupted")
        self.assertEqual(etherwire.decode_tap_rx(rx)["snr"], 9.5)
        self.assertIsNone(etherwire.decode_tap_rx(rx[:-1]))


    def test_causes_read_as_the_capture_comments_put_them(self):
        cases = [
            ({"cause": "collision", "other_frame": 12, "other_sf": 8, "margin": -2.5},
             "frame 12 on the same channel 2.5 dB below"),
            ({"cause": "locked", "other_frame": 12, "other_sf": 8, "margin": 4.0},
             "locked on an earlier frame (frame 12, 4.0 dB above)"),
            ({"cause": "taken", "other_frame": 15, "other_sf": 8, "margin": 8.0},
             "taken by a later frame 8.0 dB above (frame 15)"),
            ({"cause": "croce", "other_frame": 3, "other_sf": 9, "margin": 14.0},
             "SF9 interferer 14.0 dB above (Croce)"),
            ({"cause": "goursaud", "other_frame": 3, "other_sf": 7, "margin": 21.5},
             "SF7 interferer 21.5 dB above (Goursaud)"),
        ]
        for cause, text in cases:
            self.assertEqual(etherwire.cause_text(cause), text)


class GoldenDatagrams(unittest.TestCase):
    """The table the medium's C++ codec is tested against: the runner's decoder must read the same bytes
    the same way, and refuse the same malformed ones."""

    @classmethod
    def setUpClass(cls):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "ether-datagrams.json")
        with open(path) as f:
            cls.table = json.load(f)

    def test_type_tables_are_the_golden_ones(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "payload-types.json")
        with open(path) as f:
            golden = json.load(f)
        self.assertEqual(etherwire.PAYLOAD_TYPES, {int(v): n.lower() for v, n in golden["payload_types"].items()})
        self.assertEqual(etherwire.ROUTES, {int(v): n.lower() for v, n in golden["route_types"].items()})

    def test_the_default_medium_is_the_tables_address(self):
        self.assertEqual(etherwire.DEFAULT_ADDRESS, self.table["default_medium"])

    def test_valid_datagrams_read_as_their_fields(self):
        types = {"HELLO": etherwire.HELLO, "WELCOME": etherwire.WELCOME, "BYE": etherwire.BYE, "TX": etherwire.TX,
                 "RX_START": etherwire.RX_START, "RX_END": etherwire.RX_END, "TAP_TX": etherwire.TAP_TX,
                 "TAP_RX": etherwire.TAP_RX, "LINK": etherwire.LINK, "LATE": etherwire.LATE,
                 "SIM_WELCOME": etherwire.SIM_WELCOME, "TIME": etherwire.TIME, "IDLE": etherwire.IDLE,
                 "CUE": etherwire.CUE, "REFUSED": etherwire.REFUSED, "CLOCK": etherwire.CLOCK,
                 "TAP_CAUSE": etherwire.TAP_CAUSE, "DUTY": etherwire.DUTY,
                 "RX_WHOLE": etherwire.RX_WHOLE}
        checked = set()
        for e in self.table["valid"]:
            with self.subTest(e["name"]):
                data = bytes.fromhex(e["hex"])
                self.assertEqual(etherwire.decode_header(data), (types[e["type"]], e["node"]))
                if e["type"] == "HELLO" and e["role"] == etherwire.ROLE_MONITOR:
                    self.assertEqual(etherwire.hello(e["node"]), data)
                elif e["type"] == "BYE":
                    self.assertEqual(etherwire.bye(e["node"]), data)
                elif e["type"] == "WELCOME":
                    self.assertEqual(etherwire.decode_welcome(data), e["server_time_us"])
                elif e["type"] == "TAP_TX":
                    rec, f, p = etherwire.decode_tap_tx(data), e["frame"], e["frame"]["params"]
                    self.assertEqual(
                        (rec["sender"], rec["time_us"], rec["frame"], rec["freq"], rec["bw"], rec["sf"], rec["cr"],
                         rec["sync"], rec["power"], rec["preamble"], rec["flags"], rec["airtime_us"], rec["len"]),
                        (e["node"], e["time_us"], e["frame_id"], p["frequency_hz"], p["bandwidth_hz"],
                         p["spreading_factor"], p["coding_rate"], p["sync_word"], p["power_dbm"],
                         p["preamble_symbols"], p["flags"], f["airtime_us"], len(f["payload"]) // 2))
                    self.assertIsNone(etherwire.decode_tap_tx(data + b"\0"))
                elif e["type"] == "TAP_RX":
                    rec = etherwire.decode_tap_rx(data)
                    self.assertEqual(
                        (rec["time_us"], rec["frame"], rec["receiver"], rec["outcome"], rec["rssi"], rec["snr"]),
                        (e["time_us"], e["frame_id"], e["receiver_id"], etherwire.OUTCOMES[e["outcome"]],
                         e["rssi_x10"] / 10.0, e["snr_x10"] / 10.0))
                    self.assertIsNone(etherwire.decode_tap_rx(data[:-1]))
                elif e["type"] == "LATE":
                    rec = etherwire.decode_late(data)
                    self.assertEqual(rec, {k: e[k] for k in ("time_us", "receptions", "late", "threshold_us",
                                                             "largest_us", "dropped")})
                    self.assertIsNone(etherwire.decode_late(data[:-1]))
                elif e["type"] == "SIM_WELCOME":
                    self.assertEqual(etherwire.decode_sim_welcome(data), (e["time_us"], e["start_epoch_s"], e["seed"]))
                elif e["type"] == "TIME":
                    self.assertEqual(etherwire.decode_time(data), (e["time_us"], e["seq"]))
                elif e["type"] == "IDLE":
                    self.assertEqual(etherwire.idle(e["node"], e["seq"], e["until_us"], e["console_bytes"]), data)
                    self.assertEqual(etherwire.decode_idle(data), (e["seq"], e["until_us"], e["console_bytes"]))
                elif e["type"] == "CUE":
                    self.assertEqual(etherwire.cue(e["node"], e["station"], e["kind"], e["console_bytes"]), data)
                    self.assertEqual(etherwire.decode_cue(data), (e["station"], e["kind"], e["console_bytes"]))
                elif e["type"] == "REFUSED":
                    self.assertEqual(etherwire.decode_refused(data), e["reason"])
                elif e["type"] == "CLOCK":
                    rec = etherwire.decode_clock(data)
                    self.assertEqual((rec["time_us"], rec["real_us"], rec["speed_limit"], rec["stations"],
                                      rec["waiting"]),
                                     (e["time_us"], e["real_us"], e["speed_limit_x1000"] / 1000.0, e["stations"],
                                      e["waiting"]))
                elif e["type"] == "TAP_CAUSE":
                    rec = etherwire.decode_tap_cause(data)
                    self.assertEqual(
                        (rec["time_us"], rec["frame"], rec["receiver"], rec["cause"], rec["other_frame"],
                         rec["other_sf"], rec["margin"]),
                        (e["time_us"], e["frame_id"], e["receiver_id"], etherwire.CAUSES[e["cause"]],
                         e["other_frame"], e["other_sf"], e["margin_x10"] / 10.0))
                    self.assertIsNone(etherwire.decode_tap_cause(data[:-1]))
                elif e["type"] == "DUTY":
                    rec = etherwire.decode_duty(data)
                    band = [e["band_low_hz"], e["band_high_hz"]] if e["band_high_hz"] else None
                    self.assertEqual(
                        (rec["time_us"], rec["station"], rec["frame"], rec["freq"], rec["bw"], rec["band"],
                         rec["limit_ppm"], rec["hour_airtime_us"], rec["breach"], rec["breaches"]),
                        (e["time_us"], e["station_id"], e["frame_id"], e["frequency_hz"], e["bandwidth_hz"], band,
                         e["limit_ppm"], e["hour_airtime_us"], bool(e["flags"] & 1), e["breaches"]))
                    self.assertIsNone(etherwire.decode_duty(data[:-1]))
                else:
                    continue
                checked.add(e["type"])
        self.assertEqual(checked, {"HELLO", "BYE", "WELCOME", "TAP_TX", "TAP_RX", "LATE", "SIM_WELCOME", "TIME",
                                   "IDLE", "CUE", "REFUSED", "CLOCK", "TAP_CAUSE", "DUTY"})

    def test_malformed_datagrams_are_refused(self):
        decoders = {"WELCOME": etherwire.decode_welcome, "TAP_TX": etherwire.decode_tap_tx,
                    "TAP_RX": etherwire.decode_tap_rx, "LATE": etherwire.decode_late,
                    "SIM_WELCOME": etherwire.decode_sim_welcome, "TIME": etherwire.decode_time,
                    "IDLE": etherwire.decode_idle, "CUE": etherwire.decode_cue,
                    "REFUSED": etherwire.decode_refused, "CLOCK": etherwire.decode_clock,
                    "TAP_CAUSE": etherwire.decode_tap_cause, "DUTY": etherwire.decode_duty}
        for e in self.table["refused"]:
            with self.subTest(e["name"]):
                data = bytes.fromhex(e["hex"])
                if e["as"] == "HEADER":
                    self.assertIsNone(etherwire.decode_header(data))
                    for decode in decoders.values():
                        self.assertIsNone(decode(data))
                elif e["as"] in decoders:
                    self.assertIsNone(decoders[e["as"]](data))


if __name__ == "__main__":
    unittest.main()


class ConsoleFrames(unittest.TestCase):
    """The console frame codec's Python twin takes the golden streams apart as the node's does."""

    @classmethod
    def setUpClass(cls):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "console-frames.json")
        with open(path) as f:
            cls.table = json.load(f)

    def test_every_golden_stream_is_taken_apart_as_recorded(self):
        self.assertGreaterEqual(len(self.table["streams"]), 10)
        for stream in self.table["streams"]:
            with self.subTest(stream["what"]):
                d = consoleframe.Decoder()
                events = []
                for step in stream["steps"]:
                    events += d.abandon() if step.get("abandon") else d.feed(bytes.fromhex(step["bytes"]))
                merged = []
                for e in events:
                    if e[0] == "text" and merged and "text" in merged[-1]:
                        merged[-1]["text"] += e[1].hex()
                    elif e[0] == "text":
                        merged.append({"text": e[1].hex()})
                    else:
                        merged.append({"frame": {"id": e[1], "body": e[2].hex()}})
                self.assertEqual(merged, stream["events"])

    def test_frames_are_written_as_recorded(self):
        for e in self.table["encoded"]:
            self.assertEqual(consoleframe.encode(e["id"], bytes.fromhex(e["body"])).hex(), e["hex"])
