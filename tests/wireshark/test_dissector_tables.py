"""The dissector's payload and route tables are the packet format's (tests/data/payload-types.json):
read from the Lua source, so the check needs no Wireshark."""

import json
import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def lua_table(source, name):
    """The entries [N] = "TEXT" of `local NAME = { ... }`."""
    block = re.search(r"^local %s = \{(.*?)^\}" % name, source, re.S | re.M)
    if block is None:
        raise AssertionError("no table %s in the dissector" % name)
    return {int(v): text for v, text in re.findall(r'\[(\d+)\]\s*=\s*"(\w+)"', block.group(1))}


class DissectorTables(unittest.TestCase):
    def test_payload_and_route_types_are_the_golden_ones(self):
        with open(os.path.join(ROOT, "tools", "wireshark", "varnholt.lua"), encoding="utf-8") as f:
            source = f.read()
        with open(os.path.join(ROOT, "tests", "data", "payload-types.json")) as f:
            golden = json.load(f)
        self.assertEqual(lua_table(source, "TYPES"), {int(v): n for v, n in golden["payload_types"].items()})
        self.assertEqual(lua_table(source, "ROUTES"), {int(v): n for v, n in golden["route_types"].items()})


if __name__ == "__main__":
    unittest.main()
