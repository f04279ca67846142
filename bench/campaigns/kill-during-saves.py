#!/usr/bin/env python3
"""SIGKILL during saves: starts a room server, has it save its preferences, region table and access
list in quick succession, kills it with SIGKILL at a random moment of that burst, and checks what is
on disk. Repeats for ROUNDS rounds on the same file root and prints the figures.

    bench/campaigns/kill-during-saves.py [--rounds 300] [--bin DIR] [--seed N]

Each round checks, before the next start: /prefs.json and /regions2 are whole (a complete document,
a whole number of records) and hold the values of before the round or of one of its saves; the
identity file is byte for byte the first one; nothing was set aside (*.bad). After the next start:
no temporary (*.tmp) is left. Exit status 1 when any check failed.
"""

import argparse
import os
import random
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import Node, find_bin  # noqa: E402

REGION_HEADER, REGION_RECORD = 10, 168


def leftovers(root, suffix):
    found = []
    for d, _, files in os.walk(root):
        found += [os.path.join(d, f) for f in files if f.endswith(suffix)]
    return found


def stored_name(root):
    """The name in /prefs.json, or a text saying how the file is damaged."""
    path = os.path.join(root, "prefs.json")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        text = f.read().decode(errors="replace")
    m = re.match(r'\{name:"([^"]*)",pass:', text)
    if not m or not text.endswith("}}"):
        return "DAMAGED: " + text[:60]
    return m.group(1)


def regions_whole(root):
    path = os.path.join(root, "regions2")
    if not os.path.exists(path):
        return True
    size = os.path.getsize(path)
    return size >= REGION_HEADER and (size - REGION_HEADER) % REGION_RECORD == 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--bin", help="folder with simple_room_server (default: build/release/bin)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--burst", type=int, default=12, help="saves asked for in one round")
    args = ap.parse_args()
    program = os.path.join(find_bin(args.bin), "simple_room_server")
    rng = random.Random(args.seed)

    kills = mid_save = damaged = identity_changed = set_aside = temporaries_left = wrong_value = 0
    start_failures = 0
    with tempfile.TemporaryDirectory(prefix="varnholt-kill-") as root:
        identity_path = os.path.join(root, "identity", "_main.id")
        identity = None
        accepted = {"Room"}  # names the file may hold: the last confirmed one and the round's
        t0 = time.monotonic()
        for rnd in range(args.rounds):
            node = Node(program, root)
            try:
                if node.room_id() is None or node.request("ver") is None:
                    start_failures += 1
                    continue
                if identity is None:
                    with open(identity_path, "rb") as f:
                        identity = f.read()
                temporaries_left += len(leftovers(root, ".tmp"))  # the start must have removed them
                names = ["K%d.%d" % (rnd, k) for k in range(args.burst)]
                accepted |= set(names)
                # A burst of saves; the access list's save follows a change by 5 s, so some rounds
                # wait for it.
                if rnd % 10 == 9:
                    node.request("setperm %064x 3" % rng.getrandbits(256))
                    time.sleep(4.95)
                for k, name in enumerate(names):
                    node.send("set name " + name)
                    node.send("region put r%dx%d" % (rnd, k) if k % 2 else "region save")
                time.sleep(rng.uniform(0.0, 0.03))
            finally:
                node.kill()
            kills += 1
            if leftovers(root, ".tmp"):
                mid_save += 1
            name = stored_name(root)
            if name is not None and name.startswith("DAMAGED"):
                damaged += 1
                print("round %d: %s" % (rnd, name))
            elif name is not None and name not in accepted:
                wrong_value += 1
                print("round %d: prefs.json holds %r" % (rnd, name))
            if not regions_whole(root):
                damaged += 1
                print("round %d: regions2 is %d bytes" % (rnd, os.path.getsize(os.path.join(root, "regions2"))))
            with open(identity_path, "rb") as f:
                if f.read() != identity:
                    identity_changed += 1
            set_aside += len(leftovers(root, ".bad"))
            accepted = {name} if name is not None else {"Room"}
        # One more start: what the last kill left is cleaned up too.
        node = Node(program, root)
        node.room_id()
        node.request("ver")
        temporaries_left += len(leftovers(root, ".tmp"))
        node.kill()
        elapsed = time.monotonic() - t0

    print("kill campaign: %d rounds in %.0f s" % (args.rounds, elapsed))
    print("  kills: %d, of them with a save under way (a temporary on disk): %d" % (kills, mid_save))
    print("  damaged files: %d, unexpected values: %d, identity changed: %d, files set aside: %d" %
          (damaged, wrong_value, identity_changed, set_aside))
    print("  temporaries left after a start: %d, starts that failed: %d" % (temporaries_left, start_failures))
    bad = damaged + wrong_value + identity_changed + set_aside + temporaries_left + start_failures
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
