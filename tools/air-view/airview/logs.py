"""The view's log (standard error), where no line can repeat without bound: a line that comes again and
again (the same message from the same place, whatever its numbers) is written at most BURST times per
WINDOW_S seconds, and the next one written says how many were left out. A traceback counts as its
line."""

import logging
import sys
import time

BURST = 5
WINDOW_S = 60.0


class RepeatLimit(logging.Filter):
    def __init__(self, burst=BURST, window_s=WINDOW_S, clock=time.monotonic):
        super().__init__()
        self.burst = burst
        self.window_s = window_s
        self.clock = clock
        self._seen = {}  # key -> [window start, written in it, left out]

    @staticmethod
    def _key(record):
        # The message before its arguments are put in: "refused %s from %s" is one line, whoever it names.
        exc = record.exc_info[0].__name__ if record.exc_info and record.exc_info[0] else None
        return record.name, record.pathname, record.lineno, str(record.msg)[:80], exc

    def filter(self, record):
        now = self.clock()
        key = self._key(record)
        entry = self._seen.get(key)
        if entry is None or now - entry[0] >= self.window_s:
            left_out = entry[2] if entry else 0
            if len(self._seen) > 10_000:  # keys are places in the code: this many means something odd
                self._seen.clear()
            self._seen[key] = [now, 1, 0]
            if left_out:
                record.msg = "%s (and %d more like it left out in the last %.0f s)" % (
                    record.getMessage(), left_out, self.window_s)
                record.args = None
            return True
        if entry[1] < self.burst:
            entry[1] += 1
            return True
        entry[2] += 1
        return False


def setup(prefix="air-view"):
    """Logs to standard error through RepeatLimit; returns the filter."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(prefix + ": %(message)s"))
    limit = RepeatLimit()
    handler.addFilter(limit)
    root = logging.getLogger()
    root.handlers[:] = [handler]
    root.setLevel(logging.WARNING)
    return limit
