"""The processes of a run: each node's program, its standard input on a pipe, and its output either
collected line by line (one thread reads every such pipe) or written by the kernel straight into the
node's log file.

Thousands of nodes cost the runner one descriptor each when their output goes to a file (the write
end of their input pipe), three each when it is collected (input, output, log): `OUTPUT_FILE` is for
rooms and relays, whose output the runner needs only while they start, and `OUTPUT_LINES` for
programs whose every line counts (clients' events, the medium's address)."""

import os
import selectors
import signal
import subprocess
import threading
import time

OUTPUT_LINES = "lines"  # every line stamped with its arrival, logged and handed to on_line
OUTPUT_FILE = "file"    # the kernel writes the output into the log; read back with new_lines()

READ_SIZE = 65536


class OutputLoop:
    """One thread that reads the output pipes of many programs with whole reads, cuts what it reads
    into lines and hands each to its program. Pipes are added from any thread."""

    def __init__(self):
        self._sel = selectors.DefaultSelector()
        self._lock = threading.Lock()
        self._added = []  # (fd, reader) waiting to be registered by the loop's thread
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
        self._sel.register(self._wake_r, selectors.EVENT_READ, None)
        self._stop = False
        self._thread = threading.Thread(target=self._run, name="output-loop", daemon=True)
        self._thread.start()

    def add(self, fd, reader):
        """Reads `fd` (non-blocking from now on) until its end; reader.on_data(bytes) gets what
        arrives, reader.on_end() its end."""
        os.set_blocking(fd, False)
        with self._lock:
            self._added.append((fd, reader))
        self._wake()

    def _wake(self):
        try:
            os.write(self._wake_w, b"x")
        except BlockingIOError:
            pass  # a wake is pending already

    def _run(self):
        while not self._stop:
            for key, _ in self._sel.select():
                if key.data is None:
                    try:
                        while os.read(self._wake_r, 4096):
                            pass
                    except BlockingIOError:
                        pass
                    continue
                self._read(key.fd, key.data)
            with self._lock:
                added, self._added = self._added, []
            for fd, reader in added:
                self._sel.register(fd, selectors.EVENT_READ, reader)

    def _read(self, fd, reader):
        try:
            data = os.read(fd, READ_SIZE)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            reader.on_data(data)
            return
        self._sel.unregister(fd)
        os.close(fd)
        reader.on_end()

    def close(self):
        self._stop = True
        self._wake()
        self._thread.join(timeout=2.0)


_shared_loop = None
_shared_lock = threading.Lock()


def output_loop():
    """The one loop of this process, started on first use."""
    global _shared_loop
    with _shared_lock:
        if _shared_loop is None:
            _shared_loop = OutputLoop()
        return _shared_loop


class _LineReader:
    """Cuts one program's output into lines: stamped, logged, handed on."""

    def __init__(self, node):
        self.node = node
        self.pending = b""
        self.ended = threading.Event()

    def on_data(self, data):
        t = time.time()
        lines = (self.pending + data).split(b"\n")
        self.pending = lines.pop()
        for raw in lines:
            self.node._line(t, raw)

    def on_end(self):
        if self.pending:
            self.node._line(time.time(), self.pending)
            self.pending = b""
        self.ended.set()


class NodeProcess:
    """One program started with its standard input on a pipe. With OUTPUT_LINES every output line is
    stamped with the wall-clock time it arrived, written to the log file and handed to
    on_line(name, t, line); with OUTPUT_FILE the output goes into the log file as it is written, and
    new_lines() reads what came since the last call while the program is watched."""

    def __init__(self, name, argv, env, log_path, on_line, output=OUTPUT_LINES, own_session=True):
        self.name, self.argv, self.env, self.log_path, self.on_line = name, argv, env, log_path, on_line
        self.output = output
        # A node in a session of its own is not stopped by a terminal's Ctrl-C: the runner stops it.
        # A program kept in the runner's session shares its scheduling group.
        self.own_session = own_session
        self.proc = None
        self._reader = None
        self._watch = None  # OUTPUT_FILE: the log, open for reading while the program is watched
        self._watch_pending = b""
        self._log = open(log_path, "a", encoding="utf-8") if output == OUTPUT_LINES else None

    def _note(self, text):
        if self._log is not None:
            self._log.write(text)
            self._log.flush()
        else:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(text)

    def start(self):
        self._note("# %.3f start: %s\n" % (time.time(), " ".join(self.argv)))
        session = {"start_new_session": True} if self.own_session else {"process_group": 0}
        if self.output == OUTPUT_FILE:
            with open(self.log_path, "ab") as log:
                self._watch = os.open(self.log_path, os.O_RDONLY | os.O_CLOEXEC)
                os.lseek(self._watch, 0, os.SEEK_END)
                self._watch_pending = b""
                self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.PIPE, stdout=log,
                                             stderr=subprocess.STDOUT, bufsize=0, **session)
            return
        self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, bufsize=0, **session)
        self._reader = _LineReader(self)
        # The loop owns the descriptor from now on and closes it at the output's end.
        fd = os.dup(self.proc.stdout.fileno())
        self.proc.stdout.close()
        output_loop().add(fd, self._reader)

    def _line(self, t, raw):
        line = raw.decode("utf-8", errors="replace").rstrip("\r\n")
        self._log.write("%.3f %s\n" % (t, line))
        self._log.flush()
        self.on_line(self.name, t, line)

    def new_lines(self):
        """OUTPUT_FILE: the whole lines written since the last call, each handed to on_line too;
        nothing once the program is no longer watched."""
        if self._watch is None:
            return []
        t = time.time()
        out = []
        while True:
            try:
                data = os.read(self._watch, READ_SIZE)
            except OSError:
                break
            if not data:
                break
            lines = (self._watch_pending + data).split(b"\n")
            self._watch_pending = lines.pop()
            out += [raw.decode("utf-8", errors="replace").rstrip("\r") for raw in lines]
        for line in out:
            self.on_line(self.name, t, line)
        return out

    def unwatch(self):
        """OUTPUT_FILE: stops reading the log (its descriptor is given back)."""
        if self._watch is not None:
            os.close(self._watch)
            self._watch = None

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

    def send_signal(self, sig):
        """Sends `sig` if the program still runs; ends nothing else."""
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.proc.send_signal(sig)
            except ProcessLookupError:
                pass

    def stop(self, sig=signal.SIGTERM, grace=5.0):
        """Ends the program (SIGKILL for a node that is to vanish at once) and collects its output."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.send_signal(sig)
            if not self.wait(grace):
                self.proc.kill()
                self.proc.wait()
        self.close_input()
        if self._reader:
            self._reader.ended.wait(timeout=2.0)
        self.unwatch()
        self._note("# %.3f ended with status %s\n" % (time.time(), self.proc.returncode))
        self.proc = None

    def close(self):
        self.stop()
        if self._log is not None:
            self._log.close()
            self._log = None


def stop_all(procs, sig=signal.SIGTERM, grace=5.0):
    """Ends many programs at once: `sig` to all, then whatever still runs after `grace` seconds in all
    is killed; each is then collected as stop() does."""
    procs = [p for p in procs if p.proc is not None]
    for p in procs:
        p.send_signal(sig)
    deadline = time.time() + grace
    for p in procs:
        if p.proc.poll() is None and not p.wait(max(0.0, deadline - time.time())):
            p.proc.kill()
    for p in procs:
        p.close()


def wait_for(predicate, timeout, step=0.02):
    """Polls predicate() until it is true or timeout seconds pass; returns its last value."""
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value or time.time() >= deadline:
            return value
        time.sleep(step)
