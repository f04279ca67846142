"""The air view's own logic: the frame decoder against the dissector's table, the ticks and counters it
gathers from the medium's reports (with the receptions below the floor it derives from the links, and
the frames the medium refused), the nodes it forgets, the topology's positions and links, a slow
browser's queue that stays bounded and keeps the counts, the log, which never repeats a line
without bound, and the clock of a medium that keeps simulated time."""

import json
import logging
import os
import unittest
from unittest import mock

from airview import logs, meshframe, state, topology

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")

try:
    from airview import server
except ImportError:  # aiohttp missing: only the queue test needs it
    server = None


class DecoderTest(unittest.TestCase):
    def test_every_frame_shows_the_fields_the_dissector_shows(self):
        with open(os.path.join(ROOT, "tests", "data", "mesh-frames.json")) as f:
            frames = json.load(f)["frames"]
        self.assertTrue(frames)
        for fr in frames:
            got = meshframe.values(bytes.fromhex(fr["hex"]))
            for name, value in fr["fields"].items():
                self.assertEqual(got.get(name, ""), value, "%s: %s" % (fr["what"], name))

    def test_type_tables_are_the_golden_ones(self):
        with open(os.path.join(ROOT, "tests", "data", "payload-types.json")) as f:
            golden = json.load(f)
        self.assertEqual(meshframe.TYPES, {int(v): n for v, n in golden["payload_types"].items()})
        self.assertEqual(meshframe.ROUTES, {int(v): n for v, n in golden["route_types"].items()})

    def test_lines_for_people_and_frames_cut_anywhere(self):
        self.assertEqual(meshframe.decode(bytes([0x0A, 0x00, 0x11, 0x22, 0xAA, 0xBB]))["info"], "TEXT DIRECT 22 -> 11")
        advert = bytes([0x11, 0x00]) + bytes(range(32)) + bytes(4) + bytes(64) + bytes([0x83]) + b"Lounge"
        d = meshframe.decode(advert)
        self.assertEqual(d["info"], 'ADVERT FLOOD key 00010203 room "Lounge"')
        self.assertIn({"field": "varnholt.advert.node_type", "label": "Node type", "value": "3", "show": "room"},
                      d["fields"])
        for cut in range(len(advert)):
            meshframe.decode(advert[:cut])  # never raises


def tx(frame, sender, t_us, airtime_us=100_000, sf=8, payload=b"\x0a\x00\x11\x22\xaa\xbb"):
    return {"sender": sender, "time_us": t_us, "frame": frame, "sf": sf, "airtime_us": airtime_us,
            "len": len(payload), "type": "text", "route": "direct", "payload": payload}


def rx(frame, receiver, t_us, outcome="intact", snr=10.0):
    return {"frame": frame, "receiver": receiver, "time_us": t_us, "outcome": outcome, "snr": snr}


class AirStateTest(unittest.TestCase):
    def setUp(self):
        topo = topology.Topology.parse({"default_link": None, "links": [
            {"a": 1, "b": 2, "snr": 5}, {"a": 1, "b": 3, "snr": -12}, {"a": 3, "b": 4, "snr": -1, "oneway": True}]})
        self.air = state.AirState(topo, labels={1: "room"})
        self.air.epoch_us = 0

    def test_ticks_hold_frames_outcomes_and_counts(self):
        a = self.air
        a.on_tx(tx(1, 1, 1_000_000))
        a.on_rx(rx(1, 2, 1_100_000))
        a.on_tx(tx(2, 2, 1_200_000, airtime_us=50_000))
        a.on_rx(rx(2, 1, 1_250_000, "corrupted"))
        a.on_tx(tx(4, 3, 1_300_000))  # frame 3 never reached the view
        a.on_rx(rx(4, 1, 1_310_000, "missed"))
        tick = a.close_tick(1.5)
        self.assertEqual([x[:2] for x in tick.tx], [[1, 1], [2, 2], [4, 3]])
        # SF8 needs -10 dB: node 3 hears node 1 at -12 dB, so below the floor, at the frame's end.
        self.assertIn([1, 1, 3, state.BELOW_FLOOR, -12.0, 1.1], tick.rx)
        self.assertIn([2, 2, 1, state.COLLIDED, 10.0, 1.25], tick.rx)
        self.assertEqual(tick.counts[1], [1, 100_000, 0, 1, 1, 1, 0, 0])  # and below the floor from node 3
        self.assertEqual(tick.counts[3], [1, 100_000, 0, 0, 0, 1, 0, 0])
        self.assertEqual(tick.missing, 1)
        self.assertEqual(a.close_tick(1.75).tx, [])
        # At SF10 the floor is -15 dB: nobody is below it.
        a.on_tx(tx(5, 1, 2_000_000, sf=10))
        self.assertEqual(a.close_tick(2.0).rx, [])

    def test_a_frame_the_medium_refused_is_counted_as_refused_for_its_sender(self):
        a = self.air
        a.on_tx(tx(1, 2, 1_000_000))
        self.assertTrue(a.on_rx(rx(1, 2, 1_000_000, "refused")))  # reported with the sender as receiver
        self.assertFalse(a.on_rx(rx(1, 1, 1_000_000, "something new")))  # told nothing it knows: skipped
        tick = a.close_tick(1.5)
        self.assertEqual(tick.rx, [[1, 2, 2, state.REFUSED, 10.0, 1.0]])
        self.assertEqual(tick.counts[2][state.HEARD + state.REFUSED], 1)
        self.assertEqual(tick.counts[2][state.HEARD], 0)
        self.assertEqual(a.totals, {"tx": 1, "rx": 0, "missing": 0, "refused": 1})
        frames = a.node_frames(2, meshframe.decode)
        self.assertEqual((frames[0]["direction"], frames[0]["outcome"]), ("refused", "refused by the medium"))

    def test_nodes_the_topology_does_not_list_are_forgotten_when_silent(self):
        a = self.air
        a.history_s = 60.0
        a.on_tx(tx(1, 9, 1_000_000))
        a.on_rx(rx(1, 2, 1_100_000, snr=3.0))  # a link heard: 9 -> 2
        a.on_tx(tx(2, 8, 50_000_000))
        a.close_tick(50.0)
        self.assertIn(9, a.nodes)
        a.on_tx(tx(3, 8, 65_000_000))
        a.close_tick(65.0)  # 9 silent for more than the history: gone, with what was known of it
        self.assertNotIn(9, a.nodes)
        self.assertNotIn(9, [n[0] for n in a.graph()["nodes"]])
        self.assertEqual(a.learned, {})
        self.assertEqual(a.node_frames(9, meshframe.decode), [])
        self.assertIn(8, a.nodes)
        a.on_tx(tx(4, 8, 500_000_000))
        a.close_tick(500.0)
        self.assertEqual(a.nodes, {1, 2, 3, 4, 8})  # the topology's nodes stay, however silent
        # However many new ids arrive at once, at most MAX_NODES are known: the longest silent go first.
        with mock.patch.object(state, "MAX_NODES", 100):
            for i in range(1000):
                a.on_tx(tx(10 + i, 1000 + i, 501_000_000 + i))
            self.assertEqual(len(a.nodes), 4 + 100)
            self.assertIn(1999, a.nodes)
            self.assertNotIn(1000, a.nodes)

    def test_history_keeps_the_last_minutes_and_frames_decode_on_request(self):
        a = self.air
        a.history_s = 10.0
        for i in range(40):
            a.close_tick(i * 0.5)
        self.assertGreaterEqual(a.history[0][0], 19.5 - 10.0)
        self.assertEqual(json.loads(a.history[-1][1])["t"], 19.5)
        a.on_tx(tx(1, 1, 1_000_000))
        a.on_rx(rx(1, 2, 1_100_000))
        frames = a.node_frames(2, meshframe.decode)
        self.assertEqual(frames[0]["direction"], "heard")
        self.assertEqual((frames[0]["sender_label"], frames[0]["outcome"]), ("room", "intact"))
        self.assertEqual(frames[0]["info"], "TEXT DIRECT 22 -> 11")

    def test_reception_models_tell_why_and_each_stations_duty_cycle(self):
        a = self.air
        a.on_tx(tx(1, 1, 1_000_000))
        a.on_rx(rx(1, 2, 1_100_000, "lost"))
        a.on_cause(1, 2, "locked on an earlier frame (frame 7, 4.0 dB above)")
        a.on_duty({"station": 1, "band": [869400000, 869650000], "limit_ppm": 100000,
                   "hour_airtime_us": 36_000_000, "breaches": 0})
        a.on_duty({"station": 9, "band": None, "limit_ppm": 0, "hour_airtime_us": 3_600_000, "breaches": 0})
        tick = a.close_tick(1.5)
        self.assertEqual(tick.counts[2][state.HEARD + state.LOST], 1)
        d = json.loads(tick.json())["duty"]
        self.assertEqual(d["1"], [1.0, 10.0, 0, "869.400-869.650 MHz"])
        self.assertEqual(d["9"], [0.1, None, 0, "outside every band"])
        self.assertIn(9, a.nodes, "a station the view learns of by its duty cycle is drawn")
        frames = a.node_frames(2, meshframe.decode)
        self.assertEqual((frames[0]["outcome"], frames[0]["why"]),
                         ("lost to a held receiver", "locked on an earlier frame (frame 7, 4.0 dB above)"))
        self.assertNotIn("duty", json.loads(a.close_tick(1.75).json()), "only a tick that changed a duty cycle has it")
        # A page that joins late reads each node's duty cycle from the ticks it is given, folded or not.
        later = state.Tick(2.0)
        later.duty = {1: [2.0, 10.0, 1, "869.400-869.650 MHz"]}
        self.assertEqual(tick.merged_into(later, 10).duty[1][0], 2.0)

    def test_graph_has_topology_links_and_links_heard(self):
        a = self.air
        a.on_tx(tx(1, 5, 1_000_000))
        a.on_rx(rx(1, 2, 1_100_000, snr=7.5))
        g = a.graph()
        self.assertEqual([n[0] for n in g["nodes"]], [1, 2, 3, 4, 5])
        self.assertEqual(g["nodes"][0][1], "room")
        self.assertIn([1, 2, 5.0, True, False], g["links"])
        self.assertIn([3, 4, -1.0, False, False], g["links"])
        self.assertIn([5, 2, 7.5, False, True], g["links"])
        for _, _, x, y, _ in g["nodes"]:
            self.assertTrue(0 <= x <= 1.01 and 0 <= y <= 1.01)

    def test_a_node_is_named_by_the_hash_its_own_frames_show(self):
        key = bytes([0xC4]) + bytes(31)
        cases = [  # frame, the sender's hash it shows
            (bytes([0x11, 0x00]) + key + bytes(70), 0xC4),          # an advert, flooded, no hop yet
            (bytes([0x11, 0x01, 0x77]) + key + bytes(70), None),    # the same advert carried by a relay
            (bytes([0x1D, 0x00, 0x5A]) + key + bytes(20), 0xC4),    # an anonymous request: key after the room's hash
            (bytes([0x09, 0x00, 0x5A, 0xC4]) + bytes(10), 0xC4),    # a flooded text: source after destination
            (bytes([0x0A, 0x01, 0x77, 0x5A, 0xC4]) + bytes(10), None),  # routed directly: maybe a relay's
            (bytes([0x08, 1, 0, 2, 0, 0x00, 0x5A, 0xC4]) + bytes(10), 0xC4),  # scoped flood: transport codes first
            (bytes([0x09, 0x00, 0x5A]), None),                      # too short to say
        ]
        for frame, want in cases:
            self.assertEqual(meshframe.origin_hash(frame), want, frame.hex())
        a = self.air
        t = tx(9, 5, 1_000_000)
        t["payload"] = cases[0][0]
        a.on_tx(t)
        self.assertEqual([n[4] for n in a.graph()["nodes"] if n[0] == 5], ["C4"])


class TopologyTest(unittest.TestCase):
    def test_positions_in_either_form_and_layout_keeps_them(self):
        t = topology.Topology.parse({"nodes": [{"id": 1, "x": 0, "y": 0, "name": "a"}, {"id": 2, "x": 100, "y": 50}],
                                     "positions": {"3": [50, 100]}})
        self.assertEqual(t.positions, {1: (0.0, 0.0), 2: (100.0, 50.0), 3: (50.0, 100.0)})
        self.assertEqual(t.names, {1: "a"})
        p = topology.layout({1, 2, 3}, [], t.positions)
        self.assertEqual((p[1], p[2], p[3]), ((0.0, 0.0), (1.0, 0.5), (0.5, 1.0)))
        for bad in ({"nodes": [{"x": 1}]}, {"positions": {"x": [1, 2]}}, {"positions": {"1": "here"}}, []):
            with self.assertRaises(topology.TopologyError):
                topology.Topology.parse(bad)

    def test_layout_from_links_separates_the_nodes(self):
        p = topology.layout(range(1, 7), [(1, 2), (2, 3), (3, 4), (4, 5), (5, 6)], {})
        points = list(p.values())
        for i, a in enumerate(points):
            for b in points[i + 1:]:
                self.assertGreater((a[0] - b[0]) ** 2 + (a[1] - b[1]) ** 2, 0.01)
        big = topology.layout(range(1000), [(i, i + 1) for i in range(999)], {})
        self.assertEqual(len(big), 1000)


@unittest.skipIf(server is None, "aiohttp is missing (Debian: python3-aiohttp)")
class SlowBrowserTest(unittest.TestCase):
    def test_queue_stays_bounded_and_keeps_the_counts(self):
        client = server.Client()
        for i in range(500):
            t = state.Tick(i * 0.25)
            t.tx = [[i, 1, "text", "direct", 10.0, 4, i * 0.25]]
            t.counts = {1: [1, 10_000, 0, 0, 0, 0, 0], 2: [0, 0, 1, 0, 0, 0, 0]}
            client.push_tick(t, cap=100)
        self.assertLessEqual(len(client.ticks), server.QUEUE_TICKS)
        self.assertEqual(sum(t.counts[1][state.SENT] for t in client.ticks), 500)
        self.assertEqual(sum(t.counts[2][state.HEARD] for t in client.ticks), 500)
        self.assertTrue(all(len(t.tx) <= 100 for t in client.ticks))
        self.assertEqual(client.ticks[-1].t, 499 * 0.25)


class SimulatedTimeTest(unittest.TestCase):
    """A medium that keeps simulated time tells the view its clock once a second: the view's now is then
    the latest medium time it heard of, and the page is told that time and how fast it goes."""

    def test_clock_reports_give_the_time_and_its_speed(self):
        import struct
        from airview import monitor
        from scenario_lib import etherwire
        topo = topology.Topology.parse({"default_link": None, "links": []})
        m = monitor.MediumMonitor(state.AirState(topo), ("127.0.0.1", 1))
        self.assertIsNone(m.sim_status())

        def clock(time_us, real_us, limit=0):
            return etherwire.header(etherwire.CLOCK, m.node_id) + struct.pack("<QQIII", time_us, real_us, limit, 3, 1)
        m.datagram_received(clock(60_000_000, 1_000_000, limit=50_000), ("127.0.0.1", 1))
        self.assertEqual(m.sim_status(), {"time_s": 60.0, "speed": None, "limit": 50.0, "stations": 3, "waiting": 1})
        m.datagram_received(clock(110_000_000, 2_000_000, limit=50_000), ("127.0.0.1", 1))
        self.assertEqual(m.sim_status()["speed"], 50.0)
        self.assertEqual(m.medium_now_us(), 110_000_000)
        tap = etherwire.header(etherwire.TAP_RX, m.node_id) + struct.pack("<QIIBhh", 110_500_000, 1, 2, 0, -700, 100)
        m.datagram_received(tap, ("127.0.0.1", 1))
        self.assertEqual(m.medium_now_us(), 110_500_000, "a reception it heard of is later than the clock")
class RepeatLimitTest(unittest.TestCase):
    def test_a_line_that_repeats_is_written_a_few_times_a_minute_then_counted(self):
        now = [0.0]
        limit = logs.RepeatLimit(burst=3, window_s=60.0, clock=lambda: now[0])

        def record(msg, *args, line=10):
            return logging.LogRecord("airview", logging.ERROR, "monitor.py", line, msg, args, None)

        written = [limit.filter(record("refused %d from %s", i, "x")) for i in range(1000)]
        self.assertEqual(sum(written), 3)
        self.assertTrue(limit.filter(record("another line")))  # a different line has its own count
        self.assertTrue(limit.filter(record("refused %d from %s", 1, "x", line=99)))  # and so has another place
        now[0] = 61.0
        r = record("refused %d from %s", 5, "y")
        self.assertTrue(limit.filter(r))
        self.assertEqual(r.getMessage(), "refused 5 from y (and 997 more like it left out in the last 60 s)")


if __name__ == "__main__":
    unittest.main()
