"""make-city's relay plan: by default every relay repeats (the storm); a spaced plan keeps one
repeater per square, the one nearest its middle, with a hop limit as wide as the repeaters' network
and a long advert interval on every node."""

import json
import os
import subprocess
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_CITY = os.path.join(HERE, "..", "..", "tools", "scenario", "make-city")


def load_make_city():
    module = types.ModuleType("make_city")
    with open(MAKE_CITY, encoding="utf-8") as f:
        exec(compile(f.read(), MAKE_CITY, "exec"), module.__dict__)
    return module


city = load_make_city()


class Plan(unittest.TestCase):
    def test_one_repeater_per_square_the_one_nearest_its_middle(self):
        positions = [(10, 10), (480, 520), (600, 600), (990, 10), (1500, 1500), (1010, 1900), (200, 1800)]
        # squares of 1000 m over 2000 x 2000: (0,0) holds 0, 1, 2; (0,1) 6; (1,1) 4, 5; (1,0) none
        # among the candidates (3 is not one)
        chosen = city.spaced_repeaters(positions, [0, 1, 2, 4, 5, 6], 1000, 2000, 2000)
        self.assertEqual(sorted(chosen), [1, 4, 6])
        # a position on the far edge belongs to the last square
        self.assertEqual(city.spaced_repeaters([(2000, 2000), (1900, 1900)], [0, 1], 1000, 2000, 2000), [1])

    def test_hop_diameter_counts_links_above_the_floor_within_each_part(self):
        def link(a, b, snr=0.0):
            return {"a": a, "b": b, "snr": snr}
        cases = [
            ([1, 2, 3, 4], [link(1, 2), link(2, 3), link(3, 4)], 3),
            ([1, 2, 3, 4], [link(1, 2), link(2, 3), link(3, 4), link(1, 4)], 2),
            ([1, 2, 3, 4], [link(1, 2), link(2, 3, snr=-10.5), link(3, 4)], 1),   # under the SF8 floor
            ([1, 2, 3], [link(1, 9), link(9, 2), link(2, 3)], 1),                # 9 is no repeater
            ([1, 2, 3, 4, 5], [link(1, 2), link(3, 4), link(4, 5)], 2),            # two parts
            ([7], [], 0),
        ]
        for ids, links, expected in cases:
            with self.subTest(ids=ids, links=links):
                self.assertEqual(city.hop_diameter(ids, links), expected)


class Written(unittest.TestCase):
    def make(self, *options):
        tmp = tempfile.mkdtemp(prefix="make-city-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", tmp]))
        subprocess.run([sys.executable, MAKE_CITY, "--out", tmp, "--rooms", "4", "--relays", "60", "--room-clients", "2",
                        "--area", "2000x2000"] + list(options), check=True, capture_output=True)
        with open(os.path.join(tmp, "city.json")) as f:
            scenario = json.load(f)
        with open(os.path.join(tmp, "topology.json")) as f:
            topology = json.load(f)
        return scenario, topology

    def test_the_default_city_repeats_everywhere_and_sets_nothing_more(self):
        scenario, _ = self.make()
        relays = [n for n in scenario["nodes"] if n["role"] == "relay"]
        self.assertEqual(len(relays), 60)
        self.assertTrue(all("console" not in n for n in relays))
        rooms = [n for n in scenario["nodes"] if n["role"] == "room"]
        self.assertEqual([n["console"] for n in rooms], [["set name Room %d" % i] for i in range(1, 5)])

    def test_a_spaced_plan_has_few_repeaters_a_hop_limit_and_long_advert_intervals(self):
        scenario, topology = self.make("--repeaters", "spaced", "--repeater-spacing", "1000", "--flood-max", "auto",
                                       "--advert-interval", "240")
        nodes = scenario["nodes"]
        repeaters = [n for n in nodes if n["role"] == "relay"]
        self.assertTrue(1 <= len(repeaters) <= 4)
        self.assertEqual(len(nodes), 4 + 60 + 4)
        at = {p["id"]: (p["x"], p["y"]) for p in topology["nodes"]}
        squares = [(int(at[n["id"]][0] // 1000), int(at[n["id"]][1] // 1000)) for n in repeaters]
        self.assertEqual(len(set(squares)), len(squares))
        hops = city.hop_diameter([n["id"] for n in repeaters], topology["links"]) + 1
        for n in repeaters:
            self.assertIn("set flood.max %d" % hops, n["console"])
        for n in nodes:
            if n["role"] != "client":
                self.assertIn("set advert.interval 240", n["console"])
        quiet = [n for n in nodes if n["name"].startswith("node")]
        self.assertEqual(len(quiet), 60 - len(repeaters))
        self.assertTrue(all(n["role"] == "room" for n in quiet))
        # the clients and their posts are those of the default city
        default, _ = self.make()
        self.assertEqual(scenario["actions"], default["actions"])

    def test_plans_out_of_range_are_refused(self):
        for options in (["--flood-max", "65"], ["--flood-max", "many"], ["--advert-interval", "30"],
                        ["--repeater-spacing", "0"], ["--repeater-spacing", "nan"], ["--area", "axb"]):
            with self.subTest(options=options):
                proc = subprocess.run([sys.executable, MAKE_CITY, "--out", os.devnull + "x"] + options,
                                      capture_output=True, text=True)
                self.assertEqual(proc.returncode, 2, proc.stderr)


if __name__ == "__main__":
    unittest.main()
