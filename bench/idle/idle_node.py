#!/usr/bin/env python3
"""Runs a standalone room server left idle and reports what it costs: CPU time (share of one core)
and wake-ups per second (context switches of all its threads).

    bench/idle/idle_node.py [--program build/release/bin/simple_room_server] [--seconds 30]

The node gets a fresh file root and a console on a pipe that nobody writes to. Measuring starts once
the start-up (banner, identity, first timers) is behind it.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    # Nanoseconds on a CPU, summed over the threads, where the kernel keeps them (schedstat);
    # otherwise utime and stime in clock ticks (fields 14 and 15; split after the command name,
    # which may hold spaces).
    try:
        total = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except OSError:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS


def switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=os.path.join(ROOT, "build/release/bin/simple_room_server"))
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--settle", type=float, default=3.0, help="seconds of start-up before measuring")
    args = parser.parse_args()
    if not os.access(args.program, os.X_OK):
        sys.exit(f"no program at {args.program} (build the release preset, or pass --program)")

    env = {k: v for k, v in os.environ.items() if k != "VARNHOLT_SERIAL_LISTEN"}
    with tempfile.TemporaryDirectory(prefix="varnholt-idle-") as root:
        read_end, write_end = os.pipe()  # console input that never comes (and never ends)
        node = subprocess.Popen([args.program, "-d", root], stdin=read_end, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=env)
        os.close(read_end)
        try:
            time.sleep(args.settle)
            if node.poll() is not None:
                sys.exit(f"the node ended during start-up with status {node.returncode}")
            cpu0, sw0, t0 = cpu_seconds(node.pid), switches(node.pid), time.monotonic()
            time.sleep(args.seconds)
            cpu1, sw1, t1 = cpu_seconds(node.pid), switches(node.pid), time.monotonic()
        finally:
            node.kill()
            node.wait()
            os.close(write_end)

    wall = t1 - t0
    print(f"idle for {wall:.1f} s: CPU {1000 * (cpu1 - cpu0):.2f} ms = {100 * (cpu1 - cpu0) / wall:.4f} % of one core "
          f"(target < 0.5 %), {(sw1 - sw0) / wall:.2f} wake-ups per second")


if __name__ == "__main__":
    main()
