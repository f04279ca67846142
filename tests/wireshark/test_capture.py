"""The capture of the air in Debian's tshark with the project's dissector: a scripted run (a room, a
client that advertises, logs in and posts) decodes frame by frame, and a medium killed in the middle
of a run leaves a capture that reads up to its last whole record, also when cut short."""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from scenario_lib import etherwire, medium

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
DISSECTOR = os.path.join(ROOT, "tools", "wireshark", "varnholt.lua")
RUN_SCENARIO = os.path.join(ROOT, "tools", "scenario", "run-scenario")

TSHARK = os.environ.get("TSHARK", "tshark")
BIN = os.environ.get("VARNHOLT_BIN", os.path.join(ROOT, "build", "debug", "bin"))

SCENARIO = {
    "name": "capture",
    "duration": 14,
    "nodes": [
        {"name": "room", "role": "room", "console": ["set name Lounge"]},
        {"name": "alice", "role": "client", "room": "room", "password": "corvo", "commands": ["advert"]},
    ],
    "actions": [
        {"at": 1, "node": "alice", "do": "login"},
        {"at": 4, "node": "alice", "do": "post seen on the air"},
    ],
}

FIELDS = ["frame.interface_name", "frame.packet_flags_direction", "frame.comment", "loratap.channel.frequency",
          "loratap.channel.bandwidth", "loratap.channel.sf", "loratap.syncword", "varnholt.route",
          "varnholt.type", "varnholt.version", "varnholt.path.hash_size", "varnholt.path.hash_count",
          "varnholt.dest_hash", "varnholt.src_hash", "varnholt.mac", "varnholt.sender_key", "varnholt.ack.code",
          "varnholt.advert.key", "varnholt.advert.timestamp", "varnholt.advert.signature",
          "varnholt.advert.flags", "varnholt.advert.node_type", "varnholt.advert.name"]


def tshark(path, fields=FIELDS, options=()):
    """Every record of the capture as a dict of the fields, and tshark's exit status and complaints."""
    argv = [TSHARK, "-X", "lua_script:" + DISSECTOR, *options, "-r", path, "-T", "fields", "-E", "separator=\t",
            "-E", "occurrence=f"]
    for name in fields:
        argv += ["-e", name]
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    rows = [dict(zip(fields, line.split("\t"))) for line in p.stdout.splitlines()]
    return rows, p.returncode, p.stderr


def lua_errors(stderr):
    return [l for l in stderr.splitlines() if "Lua" in l or "lua" in l]


class ScriptedRunCapture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        path = os.path.join(cls.tmp.name, "capture.json")
        with open(path, "w") as f:
            json.dump(SCENARIO, f)
        out = os.path.join(cls.tmp.name, "out")
        # In simulated time: the capture is the same, and the run takes as long as its work.
        proc = subprocess.Popen([sys.executable, RUN_SCENARIO, path, "--out", out, "--bin", BIN, "--pcap", "-q",
                                 "--clock", "sim"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            cls.stdout, cls.stderr = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.terminate()  # the runner stops what it started
            proc.communicate(timeout=60)
            raise
        cls.returncode = proc.returncode
        cls.nodes_csv = os.path.join(out, "nodes.csv")
        cls.out = out
        cls.capture = os.path.join(out, "capture.pcapng")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.assertEqual(self.returncode, 0, self.stdout + self.stderr)
        self.rows, self.status, self.complaints = tshark(self.capture)
        self.assertEqual(self.status, 0, self.complaints)
        self.assertEqual(lua_errors(self.complaints), [])
        with open(os.path.join(self.out, "summary.json")) as f:
            summary = json.load(f)
        self.key = {n["name"]: n["key"].lower() for n in summary["nodes"]}
        self.id = {n["name"]: n["id"] for n in summary["nodes"]}
        with open(os.path.join(self.out, "monitor.jsonl")) as f:
            self.monitor = [json.loads(l) for l in f]

    def test_every_record_is_decoded_on_the_air_settings_of_the_room(self):
        self.assertTrue(self.rows)
        for r in self.rows:
            self.assertNotEqual(r["varnholt.type"], "", r)  # the dissector took every frame
            self.assertEqual(r["varnholt.version"], "0", r)
            self.assertEqual((r["loratap.channel.bandwidth"], r["loratap.channel.sf"], r["loratap.syncword"]),
                             ("1", "8", "0x12"), r)  # 62.5 kHz is written as the nearest step, 125 kHz
            self.assertAlmostEqual(int(r["loratap.channel.frequency"]), 869618000, delta=10)

    def test_records_match_what_the_monitor_saw(self):
        # One record per frame as sent on the sender's interface, one per reception on the receiver's.
        sent = [r for r in self.rows if r["frame.packet_flags_direction"] == "0x00000002"]
        heard = [r for r in self.rows if r["frame.packet_flags_direction"] == "0x00000001"]
        self.assertEqual(len(sent) + len(heard), len(self.rows))
        tx = [m for m in self.monitor if m["kind"] == "tx"]
        rx = [m for m in self.monitor if m["kind"] == "rx"]
        self.assertEqual(len(sent), len(tx))
        self.assertEqual(len(heard), len(rx))
        names = {v: k for k, v in self.id.items()}
        for r, m in zip(sent, tx):
            self.assertEqual(r["frame.interface_name"], "node %d" % m["sender"])
            self.assertTrue(r["frame.comment"].startswith("node %d sent frame %d (" % (m["sender"], m["frame"])), r)
        for r in heard:
            m = re.match(r"node (\d+) heard frame \d+ from node (\d+): intact \(RSSI -70\.0 dBm, SNR 10\.0 dB\)$",
                         r["frame.comment"])
            self.assertTrue(m, r)
            self.assertEqual(r["frame.interface_name"], "node " + m.group(1))
            self.assertIn(int(m.group(2)), names)

    def test_login_and_post_show_their_unsealed_fields(self):
        sent = [r for r in self.rows if r["frame.packet_flags_direction"] == "0x00000002"]
        by_type = {}
        for r in sent:
            by_type.setdefault(int(r["varnholt.type"]), []).append(r)
        room, alice = self.key["room"], self.key["alice"]
        # ANON_REQUEST: the login, with the client's whole key.
        login = by_type[7][0]
        self.assertEqual(login["varnholt.dest_hash"], "0x" + room[:2])
        self.assertEqual(login["varnholt.sender_key"], alice)
        self.assertRegex(login["varnholt.mac"], r"^[0-9a-f]{4}$")
        # PATH from the room back to the client, TEXT (the post) to the room, and the ACKs.
        self.assertIn(("0x" + alice[:2], "0x" + room[:2]),
                      [(r["varnholt.dest_hash"], r["varnholt.src_hash"]) for r in by_type[8]])
        post = by_type[2][0]
        self.assertEqual((post["varnholt.dest_hash"], post["varnholt.src_hash"]), ("0x" + room[:2], "0x" + alice[:2]))
        self.assertEqual(post["varnholt.route"], "2")  # direct, along the path the login returned
        self.assertTrue(all(re.match(r"^0x[0-9a-f]{8}$", r["varnholt.ack.code"]) for r in by_type[3]), by_type[3])
        # ADVERT of the client: key, time, signature and its app data.
        adverts = {r["varnholt.advert.key"]: r for r in by_type[4]}
        mine = adverts[alice]
        self.assertEqual(mine["varnholt.advert.name"], "alice")
        self.assertEqual(mine["varnholt.advert.node_type"], "1")  # chat
        self.assertRegex(mine["varnholt.advert.signature"], r"^[0-9a-f]{128}$")
        self.assertIn("20", mine["varnholt.advert.timestamp"])  # this century's UTC date
        self.assertEqual(mine["varnholt.route"], "1")
        self.assertEqual((mine["varnholt.path.hash_size"], mine["varnholt.path.hash_count"]), ("1", "0"))

    NAMED = ["frame.interface_name", "frame.packet_flags_direction", "frame.comment", "varnholt.type",
             "varnholt.station", "varnholt.station_from", "varnholt.src_node", "varnholt.dest_node", "_ws.col.Info"]

    def label(self, name):
        return "%s (node %d, hash %s)" % (name, self.id[name], self.key[name][:2].upper())

    def test_with_the_runs_nodes_file_stations_and_hashes_read_as_names(self):
        self.assertIn("-o varnholt.nodes:" + self.nodes_csv, self.stdout)  # the summary gives the command
        rows, status, complaints = tshark(self.capture, self.NAMED, ["-o", "varnholt.nodes:" + self.nodes_csv])
        self.assertEqual(status, 0, complaints)
        self.assertEqual(complaints.replace('Running as user "root" and group "root". This could be dangerous.\n', ""), "")
        names = {"node %d" % i: n for n, i in self.id.items()}
        for r in rows:
            self.assertEqual(r["varnholt.station"], self.label(names[r["frame.interface_name"]]), r)
            sender = re.search(r" from (node \d+):", r["frame.comment"])
            self.assertEqual(r["varnholt.station_from"], self.label(names[sender.group(1)]) if sender else "", r)
        sent = [r for r in rows if r["frame.packet_flags_direction"] == "0x00000002"]
        room, alice = self.label("room"), self.label("alice")
        login = next(r for r in sent if r["varnholt.type"] == "7")
        post = next(r for r in sent if r["varnholt.type"] == "2")
        for frame in (login, post):
            self.assertEqual((frame["varnholt.src_node"], frame["varnholt.dest_node"]), (alice, room), frame)
        self.assertIn("TEXT DIRECT %s -> %s" % (alice, room), post["_ws.col.Info"])
        # Without the file, the same capture reads as it always did: hashes and keys, no names.
        rows, status, complaints = tshark(self.capture, self.NAMED)
        self.assertEqual(status, 0, complaints)
        self.assertTrue(all(r["varnholt.station"] == r["varnholt.src_node"] == "" for r in rows), rows[:3])
        plain = next(r for r in rows if r["varnholt.type"] == "2")["_ws.col.Info"]
        self.assertIn("TEXT DIRECT %s -> %s" % (self.key["alice"][:2], self.key["room"][:2]), plain)

    def test_a_hash_two_nodes_share_names_both_and_a_bad_file_is_reported(self):
        hash_ = self.key["alice"][:2].upper()
        cases = [
            ("shared", "name,role,id,hash\nalice,client,2,%s\nalias,client,9,%s\n" % (hash_, hash_),
             "alice (node 2) or alias (node 9), hash %s" % hash_, None),
            ("no hash column", "name,role,id\nalice,client,2\n", "", "no name, id and hash columns"),
            ("missing", None, "", "cannot read the node names file"),
        ]
        for what, text, src, complaint in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "nodes.csv")
                if text is not None:
                    with open(path, "w") as f:
                        f.write(text)
                rows, status, complaints = tshark(self.capture, self.NAMED, ["-o", "varnholt.nodes:" + path])
                self.assertEqual(status, 0, complaints)
                post = next(r for r in rows if r["varnholt.type"] == "2")
                self.assertEqual(post["varnholt.src_node"], src)
                if complaint:
                    self.assertIn(complaint, complaints)


def mesh_ack(code):
    """A direct ACK frame with an empty path: header (route 2, type 3), path length 0, the code."""
    return bytes([0x02 | (3 << 2), 0x00]) + struct.pack("<I", code)


def tx_message(node_id, payload):
    """A TX with the room's settings and the airtime they give (the medium refuses any other)."""
    body = struct.pack("<IIBBBbHB", 869_618_000, 62_500, 8, 5, 0x12, 22, 32, 1) + struct.pack(
        "<IB", etherwire.airtime_us(len(payload)), len(payload))
    return etherwire.header(etherwire.TX, node_id) + body + payload


class Medium:
    """airlume-ether writing its capture to standard output (into `stdout`, as a pipe reader would get
    it), and two radio stations registered with it: 21 sends, 22 hears."""

    def __init__(self, stdout):
        # With the capture on standard output, the listening line comes on standard error.
        self.proc, (_, self.port) = medium.start(
            [os.path.join(BIN, "airlume-ether"), "--listen", "127.0.0.1:0", "--pcap", "-"], listening_on_stderr=True,
            stdout=stdout)
        self.socks = []
        try:
            for node_id in (21, 22):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.socks.append(s)
                s.bind(("127.0.0.1", 0))
                s.settimeout(3.0)
                s.sendto(etherwire.hello(node_id, role=0), ("127.0.0.1", self.port))
                if etherwire.decode_header(s.recv(2048)) != (etherwire.WELCOME, node_id):
                    raise AssertionError("the medium did not welcome station %d" % node_id)
        except BaseException:
            self.close(signal.SIGKILL)
            raise

    def send(self, payload):
        self.socks[0].sendto(tx_message(21, payload), ("127.0.0.1", self.port))
        # Past the airtime: the frame ends and node 22's outcome is written.
        time.sleep(etherwire.airtime_us(len(payload)) / 1e6 + 0.03)

    def close(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=10)
        self.proc.stderr.close()
        for s in self.socks:
            s.close()


def wait_for_records(path, count):
    deadline = time.time() + 5
    while time.time() < deadline and len(tshark(path, ["frame.number"])[0]) < count:
        time.sleep(0.1)


def load_frames():
    """Frames of every kind, with the fields the dissector must show for each (first occurrence of a
    field): the table the live view's decoder is held to as well."""
    with open(os.path.join(ROOT, "tests", "data", "mesh-frames.json")) as f:
        table = json.load(f)["frames"]
    return [(t["what"], bytes.fromhex(t["hex"]), t["fields"]) for t in table]


FRAMES = load_frames()


class MediumCapture(unittest.TestCase):
    def test_every_frame_kind_shows_its_fields(self):
        fields = sorted({name for _, _, expect in FRAMES for name in expect}) + ["frame.interface_name"]
        with tempfile.TemporaryDirectory() as tmp:
            capture = os.path.join(tmp, "kinds.pcapng")
            with open(capture, "wb") as out:
                medium = Medium(out)
            try:
                for _, payload, _ in FRAMES:
                    medium.send(payload)
                wait_for_records(capture, 2 * len(FRAMES))
            finally:
                medium.close(signal.SIGTERM)
            rows, status, complaints = tshark(capture, fields)
            self.assertEqual(status, 0, complaints)
            self.assertEqual(lua_errors(complaints), [])
            sent = [r for r in rows if r["frame.interface_name"] == "node 21"]
            self.assertEqual(len(sent), len(FRAMES))
            for (what, _, expect), row in zip(FRAMES, sent):
                for name, value in expect.items():
                    self.assertEqual(row[name], value, "%s: %s" % (what, name))

    def test_killed_medium_leaves_a_capture_that_reads_up_to_its_last_whole_record(self):
        with tempfile.TemporaryDirectory() as tmp:
            capture = os.path.join(tmp, "live.pcapng")
            with open(capture, "wb") as out:
                medium = Medium(out)
            try:
                for code in (0x01020304, 0x0A0B0C0D):
                    medium.send(mesh_ack(code))
                wait_for_records(capture, 4)
            finally:
                medium.close(signal.SIGKILL)

            fields = ["frame.interface_name", "frame.comment", "varnholt.type", "varnholt.ack.code"]
            rows, status, complaints = tshark(capture, fields)
            self.assertEqual(status, 0, complaints)
            self.assertEqual([(r["frame.interface_name"], r["varnholt.ack.code"]) for r in rows],
                             [("node 21", "0x01020304"), ("node 22", "0x01020304"),
                              ("node 21", "0x0a0b0c0d"), ("node 22", "0x0a0b0c0d")])
            self.assertEqual(rows[1]["frame.comment"],
                             "node 22 heard frame 1 from node 21: intact (RSSI -70.0 dBm, SNR 10.0 dB)")

            # Cut in the middle of the last record: the records before it still read.
            with open(capture, "rb") as f:
                data = f.read()
            cut = os.path.join(tmp, "cut.pcapng")
            with open(cut, "wb") as f:
                f.write(data[:-10])
            rows, status, complaints = tshark(cut, fields)
            self.assertEqual([r["varnholt.ack.code"] for r in rows], ["0x01020304", "0x01020304", "0x0a0b0c0d"])
            self.assertIn("cut short", complaints)
            self.assertEqual(lua_errors(complaints), [])


if __name__ == "__main__":
    unittest.main()
