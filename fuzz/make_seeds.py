#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/) from real traffic.

    fuzz/make_seeds.py SCENARIO_OUT

SCENARIO_OUT is the output folder of a scenario run (tools/scenario/run-scenario): its monitor.jsonl
holds every frame the medium carried (adverts, logins, posts, pushes, acks) with its settings, and
its nodes/ folder the files a room wrote. Each seed is a short input in its target's own format (the
targets read their inputs with libFuzzer's FuzzedDataProvider: integers from the end, bytes from the
front), built here by the same rules. The corpora stay small: a few frames per seed, a few seeds.
"""

import glob
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools", "scenario"))

from scenario_lib import consoleframe  # noqa: E402


class Provider:
    """Builds input for FuzzedDataProvider: bytes taken from the front, integers from the back."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the target consumes them

    def integer(self, value, low, high):
        span = high - low
        v = value - low
        width = 0
        while width < 64 and (span >> width) > 0:
            width += 8
        for shift in range(width - 8, -8, -8):  # the first byte consumed is the most significant
            self.back.append((v >> shift) & 0xFF)

    def bytes(self, data):
        self.front += data

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def frames(out):
    records = []
    with open(os.path.join(out, "monitor.jsonl")) as f:
        for line in f:
            r = json.loads(line)
            if r.get("kind") == "tx" and "payload" in r:
                records.append(r)
    return records


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def tx_body(r, payload):
    return struct.pack("<IIBBBbHBIB", r["freq"], r["bw"], r["sf"], r["cr"], r["sync"], r["power"], r["preamble"],
                       r["flags"], r["airtime_us"], len(payload)) + payload


def header(kind, node):
    return b"AETH" + bytes([1, kind]) + struct.pack("<I", node)


def by_type(records):
    seen = {}
    for r in records:
        seen.setdefault(r["type"], []).append(r)
    return seen


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    out = sys.argv[1]
    records = frames(out)
    kinds = by_type(records)
    groups = [v[:3] for v in kinds.values()]

    for i, group in enumerate(groups):
        # Raw frames into the room, each as heard at +8 dB, with 2 s of air between.
        p = Provider()
        for r in group:
            payload = bytes.fromhex(r["payload"])
            p.integer(4, 0, 255)  # how: a raw frame
            p.integer(80 + 200, 0, 400)  # SNR x 10, offset by 200
            p.integer(len(payload), 0, 255)
            p.bytes(payload)
            p.integer(2000, 0, 4000)
        write("room_air_fuzz", "frames-%d" % i, p.data())

        # The same frames into the room client, as the medium hands them over.
        p = Provider()
        for r in group:
            payload = bytes.fromhex(r["payload"])
            p.integer(1, 0, 255)  # op: a frame
            p.integer(len(payload), 1, 255)
            p.bytes(payload)
            p.integer(80 + 200, 0, 400)
            p.integer(50, 0, 300)
        write("room_client_rx_fuzz", "frames-%d" % i, p.data())

        # Registrations and the transmissions into the medium.
        p = Provider()
        for node in (1, 2, 9):
            p.integer(node & 3, 0, 255)
            p.integer(1000, 0, 3000000)
            hello = header(1, node) + bytes([1 if node == 9 else 0])
            p.integer(len(hello), 0, 20 + 255 + 24)
            p.bytes(hello)
        for r in group:
            payload = bytes.fromhex(r["payload"])
            p.integer(1, 0, 255)
            p.integer(r["airtime_us"] + 1000, 0, 3000000)
            tx = header(4, 1) + tx_body(r, payload)
            p.integer(len(tx), 0, 20 + 255 + 24)
            p.bytes(tx)
        write("ether_medium_fuzz", "traffic-%d" % i, p.data())

        # Receptions into the chip's station: RX_START, then RX_END, then a read of the buffer.
        p = Provider()
        for n, r in enumerate(group):
            payload = bytes.fromhex(r["payload"])
            start = header(5, 7) + struct.pack("<II", n + 1, r["sender"]) + tx_body(r, b"")[:15] + struct.pack(
                "<IhhB", r["airtime_us"], -700, 100, len(payload))
            end = header(6, 7) + struct.pack("<IBhhB", n + 1, 0, -700, 100, len(payload)) + payload
            for op, msg in ((0, start), (0x80, end)):
                p.integer(op, 0, 255)
                p.integer(len(msg), 0, 320)
                p.bytes(msg)
        write("chip_station_fuzz", "receptions-%d" % i, p.data())

    # Console: typed lines and framed requests of every family.
    lines = ["ver", "get name", "set name Lounge", "get radio", "set af 2", "get af", "clock", "stats-core",
             "get acl", "room.post hello", "region", "password brassfen2", "set guest.password corvo",
             "advert", "log start", "log", "log erase", "set radio 869.525,250,11,5", "set freq 1e20"]
    for i in range(0, len(lines), 4):
        chunk = lines[i:i + 4]
        text = b"".join(l.encode() + b"\r" for l in chunk[:2])
        for n, l in enumerate(chunk[2:]):
            body = l.encode()
            text += consoleframe.encode(n + 1, body)
        p = Provider()
        p.integer(len(text), 1, 600)
        p.bytes(text)
        write("console_fuzz", "session-%d" % (i // 4), p.data())

    # Stored files as a room wrote them.
    for i, node in enumerate(sorted(glob.glob(os.path.join(out, "nodes", "*")))):
        names = ["prefs.json", "com_prefs", "regions2", "s_contacts", "room_prefs.json", "posts", "replay_guard",
                 os.path.join("identity", "_main.id")]
        present = [os.path.exists(os.path.join(node, n)) for n in names]
        if not any(present):
            continue
        p = Provider()
        for n, there in zip(names, present):
            p.integer(1 if there else 0, 0, 255)
            if not there:
                continue
            with open(os.path.join(node, n), "rb") as f:
                content = f.read()
            if n.startswith("identity"):
                p.bytes(content)
            else:
                # ConsumeRandomLengthString: a backslash doubles, "\" then another byte ends the string.
                p.bytes(content.replace(b"\\", b"\\\\") + b"\\x")
        write("stored_files_fuzz", "node-%d" % i, p.data())

    # Topologies: the scenario examples' and the README's.
    import scenario_lib.scenario as scenario  # noqa: E402
    for i, path in enumerate(sorted(glob.glob(os.path.join(os.path.dirname(HERE), "tools/scenario/examples/*.json")))):
        s = scenario.load(path)
        if s["topology"] is not None:
            write("topology_fuzz", "scenario-%d.json" % i, json.dumps(s["topology"]).encode())
    write("topology_fuzz", "readme.json", json.dumps({
        "default_link": None,
        "links": [{"a": 1, "b": 2, "rssi": -85.5, "snr": 6.0, "loss": 0.05}, {"a": 2, "b": 3, "rssi": -118, "snr": -9.5},
                  {"a": 3, "b": 1, "rssi": -125, "snr": -14, "oneway": True}]}).encode())
    print("seeds from %d frames of %d types" % (len(records), len(kinds)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
