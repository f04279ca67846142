"""The processes of a run: each node's program with its output collected line by line."""

import os
import signal
import subprocess
import threading
import time


class NodeProcess:
    """One program started with its standard input on a pipe; every output line is stamped with the
    wall-clock time it arrived, written to a log file and handed to on_line(name, t, line)."""

    def __init__(self, name, argv, env, log_path, on_line):
        self.name, self.argv, self.env, self.log_path, self.on_line = name, argv, env, log_path, on_line
        self.proc = None
        self._reader = None
        self._log = open(log_path, "a", encoding="utf-8")

    def start(self):
        self._log.write("# %.3f start: %s\n" % (time.time(), " ".join(self.argv)))
        self._log.flush()
        self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, bufsize=0, start_new_session=True)
        self._reader = threading.Thread(target=self._read, args=(self.proc,), daemon=True)
        self._reader.start()

    def _read(self, proc):
        for raw in iter(proc.stdout.readline, b""):
            t = time.time()
            line = raw.decode("utf-8", errors="replace").rstrip("\r\n")
            self._log.write("%.3f %s\n" % (t, line))
            self._log.flush()
            self.on_line(self.name, t, line)

    def usage(self):
        """(proportional set size in kB, CPU seconds used) of the running program; None when gone."""
        if not self.running():
            return None
        try:
            with open("/proc/%d/smaps_rollup" % self.proc.pid) as f:
                pss = next((int(line.split()[1]) for line in f if line.startswith("Pss:")), 0)
            with open("/proc/%d/stat" % self.proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError, IndexError):
            return None
        return pss, cpu

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def send(self, line, end="\n"):
        if not self.running():
            return False
        try:
            self.proc.stdin.write((line + end).encode("utf-8"))
            self.proc.stdin.flush()
            return True
        except (BrokenPipeError, OSError):
            return False

    def close_input(self):
        if self.proc and self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    def wait(self, timeout):
        """Waits for the program to end by itself; True when it did."""
        if self.proc is None:
            return True
        try:
            self.proc.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self, sig=signal.SIGTERM, grace=5.0):
        """Ends the program (SIGKILL for a node that is to vanish at once) and collects its output."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                self.proc.send_signal(sig)
            except ProcessLookupError:
                pass
            if not self.wait(grace):
                self.proc.kill()
                self.proc.wait()
        self.close_input()
        if self._reader:
            self._reader.join(timeout=2.0)
        self._log.write("# %.3f ended with status %s\n" % (time.time(), self.proc.returncode))
        self._log.flush()
        self.proc = None

    def close(self):
        self.stop()
        self._log.close()


def wait_for(predicate, timeout, step=0.02):
    """Polls predicate() until it is true or timeout seconds pass; returns its last value."""
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value or time.time() >= deadline:
            return value
        time.sleep(step)
