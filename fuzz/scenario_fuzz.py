#!/usr/bin/env python3
"""Bounded random-mutation fuzzing of the scenario reader (tools/scenario/scenario_lib/scenario.py).

The reader is Python, so libFuzzer does not reach it and Debian packages no coverage-guided Python
fuzzer. This runs a seeded random mutator instead: it starts from the example scenarios and the
seed corpus, mutates them both as JSON values (values replaced by others of every type, keys added
and removed, lists cut and repeated, numbers at their edges) and as text (bytes flipped, inserted,
cut), and feeds each result to the reader. Every input must either read or raise ScenarioError; any
other exception is a finding and is written to build/fuzz/findings/scenario/.

    fuzz/scenario_fuzz.py [--seconds S] [--runs N] [--seed K]
"""

import argparse
import copy
import glob
import json
import os
import random
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "scenario"))

from scenario_lib import scenario  # noqa: E402

EDGE_VALUES = [None, True, False, 0, -1, 1, 2**31, 2**63, -2**63, 1e308, -1e308, 0.5, float("nan"),
               float("inf"), "", "room", "client", "relay", "x" * 300, "\u00e9\u0000", [], {}, [1, 2],
               {"a": 1}]


def seeds():
    texts = []
    for pattern in ("tools/scenario/examples/*.json", "fuzz/corpus/scenario/*"):
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            with open(path, "rb") as f:
                texts.append(f.read())
    return texts


def random_value(rng, depth=0):
    if depth < 2 and rng.random() < 0.2:
        if rng.random() < 0.5:
            return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
        return {rng.choice(list(scenario.TOP_KEYS | scenario.NODE_KEYS | scenario.ACTION_KEYS)):
                random_value(rng, depth + 1) for _ in range(rng.randrange(4))}
    return copy.deepcopy(rng.choice(EDGE_VALUES + [rng.uniform(-1e6, 1e6), rng.randrange(-10**6, 10**6)]))


def containers(value, out):
    if isinstance(value, (dict, list)):
        out.append(value)
        for v in (value.values() if isinstance(value, dict) else value):
            containers(v, out)
    return out


def mutate_value(rng, doc):
    doc = copy.deepcopy(doc)
    for _ in range(1 + rng.randrange(4)):
        spots = containers(doc, [])
        if not spots:
            return random_value(rng)
        c = rng.choice(spots)
        if isinstance(c, dict):
            keys = list(c)
            choice = rng.randrange(3)
            if keys and choice == 0:
                c[rng.choice(keys)] = random_value(rng)
            elif keys and choice == 1:
                del c[rng.choice(keys)]
            else:
                pool = sorted(scenario.TOP_KEYS | scenario.NODE_KEYS | scenario.ACTION_KEYS) + ["a", "b", "snr",
                                                                                               "rssi", "loss",
                                                                                               "links"]
                c[rng.choice(pool)] = random_value(rng)
        elif c:
            choice = rng.randrange(3)
            i = rng.randrange(len(c))
            if choice == 0:
                c[i] = random_value(rng)
            elif choice == 1:
                del c[i:]
            else:
                c.extend(copy.deepcopy(c[: rng.randrange(len(c) + 1)]))
        else:
            c.append(random_value(rng))
    return doc


def mutate_text(rng, text):
    b = bytearray(text)
    for _ in range(1 + rng.randrange(6)):
        at = rng.randrange(len(b) + 1)
        op = rng.randrange(4)
        if op == 0 and b:
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        elif op == 1:
            b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 8)))
        elif op == 2:
            del b[at:at + rng.randrange(1, 16)]
        else:
            b[at:at] = rng.choice([b"{", b"}", b"[", b"]", b",", b":", b'"', b"\\u0000", b"1e999", b"-"])
    return bytes(b)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--runs", type=int, default=0, help="stop after this many inputs (0: by time only)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    texts = seeds()
    docs = [json.loads(t) for t in texts if t.strip().startswith(b"{")]
    findings_dir = os.path.join(ROOT, "build", "fuzz", "findings", "scenario")
    runs = read = refused = findings = 0
    deadline = time.monotonic() + args.seconds
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "input.json")
        while time.monotonic() < deadline and (args.runs == 0 or runs < args.runs):
            runs += 1
            if docs and rng.random() < 0.6:
                text = json.dumps(mutate_value(rng, rng.choice(docs))).encode()
            else:
                text = mutate_text(rng, rng.choice(texts))
            with open(path, "wb") as f:
                f.write(text)
            try:
                scenario.load(path)
                read += 1
            except scenario.ScenarioError:
                refused += 1
            except Exception:  # noqa: BLE001 - anything else is what this looks for
                findings += 1
                os.makedirs(findings_dir, exist_ok=True)
                with open(os.path.join(findings_dir, "finding-%d.json" % findings), "wb") as f:
                    f.write(text)
                if findings <= 3:
                    traceback.print_exc()
    print("scenario reader: %d runs, %d read, %d refused, %d findings" % (runs, read, refused, findings))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
