"""What lets the runner hold thousands of programs: the descriptor limit raised to what a scenario
needs (never lowered, a clear error past the hard limit), room for their threads, the medium's limits
sized from the scenario, and their output read by one loop with whole reads or written by the kernel
into their logs."""

import os
import resource
import sys
import tempfile
import threading
import time
import unittest

from scenario_lib import limits, priority, processes


class FakeLimits:
    def __init__(self, soft, hard, may_raise_hard=False):
        self.soft, self.hard, self.may_raise_hard = soft, hard, may_raise_hard

    def get(self, which):
        assert which == resource.RLIMIT_NOFILE
        return self.soft, self.hard

    def set(self, which, value):
        soft, hard = value
        if hard > self.hard and not self.may_raise_hard:
            raise ValueError("not allowed to raise maximum limit")
        self.soft, self.hard = soft, hard


class DescriptorLimit(unittest.TestCase):
    def test_raised_to_the_need_never_lowered_and_refused_past_the_hard_limit(self):
        inf = resource.RLIM_INFINITY
        # (soft, hard, may raise hard, needed) -> soft and hard after, or None for the error
        cases = [
            ((1024, 4096, False, 500), (1024, 4096)),      # enough already: left as it is
            ((65536, 65536, False, 20000), (65536, 65536)),  # more than needed: never lowered
            ((1024, 20000, False, 10100), (10100, 20000)),  # raised within the hard limit
            ((1024, inf, False, 30000), (30000, inf)),
            ((1024, 20000, True, 30100), (30100, 30100)),   # the hard limit too, where permitted
            ((1024, 20000, False, 30100), None),
        ]
        for (soft, hard, may, needed), after in cases:
            with self.subTest(soft=soft, hard=hard, may=may, needed=needed):
                fake = FakeLimits(soft, hard, may)
                if after is None:
                    with self.assertRaises(limits.LimitError) as e:
                        limits.raise_descriptor_limit(needed, fake.get, fake.set)
                    self.assertIn(str(needed), str(e.exception))
                    self.assertIn(str(hard), str(e.exception))
                    self.assertIn("ulimit -Hn", str(e.exception))
                    self.assertEqual((fake.soft, fake.hard), (soft, hard))
                else:
                    limits.raise_descriptor_limit(needed, fake.get, fake.set)
                    self.assertEqual((fake.soft, fake.hard), after)

    def test_rooms_and_relays_cost_one_descriptor_clients_three(self):
        ten_thousand = limits.descriptors_needed(9980, 20, 1000)
        self.assertLess(ten_thousand, 11200)  # fits a hard limit of 20,000 as this machine has
        self.assertEqual(limits.descriptors_needed(100, 0, 10) - limits.descriptors_needed(90, 0, 10), 10)
        self.assertEqual(limits.descriptors_needed(0, 10, 1) - limits.descriptors_needed(0, 0, 1), 31)

    def test_threads_must_fit_under_the_process_id_limit(self):
        limits.check_threads(10000, pid_max=4194304, in_use=500)
        with self.assertRaises(limits.LimitError) as e:
            limits.check_threads(10000, pid_max=32768, in_use=3000)
        self.assertIn("kernel.pid_max", str(e.exception))
        self.assertIn("32768", str(e.exception))

    def test_the_medium_takes_every_station_of_a_large_scenario(self):
        def opts(n):
            argv = limits.medium_limits(n)
            return int(argv[argv.index("--max-stations") + 1]), int(argv[argv.index("--max-ids-per-host") + 1])
        self.assertEqual(opts(20), (limits.MEDIUM_MAX_STATIONS, limits.MEDIUM_MAX_IDS_PER_HOST))
        stations, per_host = opts(10000)
        self.assertGreaterEqual(stations, 10000 + 2)
        self.assertGreaterEqual(per_host, 10000 + 2)


class IdleProcessor(unittest.TestCase):
    def test_only_a_processor_idle_enough_is_chosen(self):
        def reader(samples):
            it = iter(samples)
            return lambda: next(it)
        # jiffies (idle, all) per processor, before and after
        before = {c: (0, 0) for c in range(6)}
        busy = {c: (10, 100) for c in range(6)}
        one_free = {**busy, 4: (95, 100)}
        pick = priority.idle_processor
        self.assertEqual(pick(set(range(6)), read=reader([before, one_free]), sleep=lambda s: None), 4)
        self.assertIsNone(pick(set(range(6)), read=reader([before, busy]), sleep=lambda s: None))
        self.assertIsNone(pick({4}, read=reader([before, one_free]), sleep=lambda s: None))  # too few allowed
        self.assertIsNone(pick({0, 1, 2, 3}, read=reader([before, one_free]), sleep=lambda s: None))


class Output(unittest.TestCase):
    """A program's output as the runner sees it: whole lines, however the program's writes cut them."""

    def run_program(self, script, output):
        lines, lock = [], threading.Lock()

        def on_line(name, t, line):
            with lock:
                lines.append((name, line))
        with tempfile.TemporaryDirectory(prefix="runner-output-") as tmp:
            log = os.path.join(tmp, "p.log")
            p = processes.NodeProcess("p", [sys.executable, "-c", script], dict(os.environ), log, on_line,
                                      output=output)
            p.start()
            seen = []
            if output == processes.OUTPUT_FILE:
                deadline = time.time() + 10
                while not any("last" in s for s in seen) and time.time() < deadline:
                    seen += p.new_lines()
                    time.sleep(0.01)
            self.assertTrue(p.wait(10))
            p.close()
            with open(log, encoding="utf-8") as f:
                text = f.read()
        return lines, seen, text

    SCRIPT = ("import os, time\n"
              "os.write(1, b'first ha'); time.sleep(0.2); os.write(1, b'lf\\nsecond\\nthi')\n"
              "time.sleep(0.2); os.write(1, b'rd\\n' + b'x' * 100000 + b'\\nlast, no newline')\n")

    def test_lines_cut_across_reads_come_whole_and_in_order(self):
        lines, _, text = self.run_program(self.SCRIPT, processes.OUTPUT_LINES)
        self.assertEqual([l for _, l in lines], ["first half", "second", "third", "x" * 100000, "last, no newline"])
        self.assertEqual({n for n, _ in lines}, {"p"})
        self.assertIn(" first half\n", text)
        self.assertIn("ended with status 0", text)

    def test_output_written_into_the_log_is_read_back_while_watched(self):
        lines, seen, text = self.run_program(self.SCRIPT.replace("last, no newline", "last\\n"),
                                             processes.OUTPUT_FILE)
        self.assertEqual(seen, ["first half", "second", "third", "x" * 100000, "last"])
        self.assertEqual([l for _, l in lines], seen)
        self.assertIn("\nfirst half\nsecond\n", text)  # as the program wrote it, after the start line
        self.assertIn("ended with status 0", text)

    def test_many_programs_share_one_reading_thread(self):
        before = threading.active_count()
        got, lock = {}, threading.Lock()

        def on_line(name, t, line):
            with lock:
                got.setdefault(name, []).append(line)
        with tempfile.TemporaryDirectory(prefix="runner-output-") as tmp:
            procs = [processes.NodeProcess("p%d" % i, [sys.executable, "-c", "print('up %d')" % i], dict(os.environ),
                                           os.path.join(tmp, "p%d.log" % i), on_line) for i in range(40)]
            for p in procs:
                p.start()
            threads = threading.active_count()
            for p in procs:
                self.assertTrue(p.wait(10))
            processes.stop_all(procs)
        self.assertEqual(got, {"p%d" % i: ["up %d" % i] for i in range(40)})
        self.assertLessEqual(threads, before + 1)  # the loop's thread, if it was not running yet


if __name__ == "__main__":
    unittest.main()
