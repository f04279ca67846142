"""A monitor station of the simulated ether: it sees every transmission and every outcome at a
receiver, and records them with wall-clock times.

On a medium that keeps simulated time it can also take part, as the script of the run: its deadlines
are the script's actions, time waits while it acts, and what it tells the medium about the nodes
(cues) holds time until they have joined or taken their console input. Records then carry the
nodes' own wall clock: the start epoch plus simulated time."""

import socket
import threading
import time

from . import etherwire

MONITOR_ID = 0xFFFFFFF0
RECEIVE_BUFFER = 4 << 20
ASK_AGAIN_S = 1.0  # a script that has heard nothing this long says again what it waits for


class Monitor:
    def __init__(self, host, port, node_id=MONITOR_ID, start_epoch=None):
        """start_epoch: the medium's --start-epoch when it keeps simulated time, else None."""
        self.server = (host, port)
        self.node_id = node_id
        self.records = []  # {"kind": "tx"|"rx", "t": wall seconds, ...}
        self.simulated = start_epoch is not None
        self.start_epoch = start_epoch
        self._lock = threading.Lock()
        self._cv = threading.Condition(self._lock)
        self._offset = None  # wall seconds minus server seconds
        self._now_us = 0  # simulated time, as the medium last told it
        self._seq = 0  # TIME messages the medium sent, as it counts them
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Room for the copies of a busy air while the script acts: in simulated time a TIME lost among
        # them would have to be asked for again.
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.settimeout(0.2)
        self._thread = None

    def start(self, timeout=2.0):
        """Registers with the medium; False when it does not answer."""
        deadline = time.time() + timeout
        while self._offset is None and time.time() < deadline:
            self._sock.sendto(etherwire.hello(self.node_id), self.server)
            try:
                data, addr = self._sock.recvfrom(2048)
            except socket.timeout:
                continue
            h = etherwire.decode_header(data)
            if addr == self.server and h == (etherwire.WELCOME, self.node_id):
                server_us = etherwire.decode_welcome(data)
                if server_us is not None:
                    self._now_us = server_us
                    self._offset = self.start_epoch if self.simulated else time.time() - server_us / 1e6
        if self._offset is None:
            return False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return True

    def _run(self):
        next_hello = time.time() + 2.0
        while not self._stop.is_set():
            if time.time() >= next_hello:
                self._sock.sendto(etherwire.hello(self.node_id), self.server)
                next_hello = time.time() + 2.0
            try:
                data, addr = self._sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                break
            if addr != self.server:
                continue
            h = etherwire.decode_header(data)
            if h is None:
                continue
            record = None
            if h[0] == etherwire.TAP_TX:
                record = etherwire.decode_tap_tx(data, payload=True)
                if record:
                    record["kind"] = "tx"
                    record["payload"] = record["payload"].hex()  # the frame's bytes, as seeds for the fuzzers
            elif h[0] == etherwire.TAP_RX:
                record = etherwire.decode_tap_rx(data)
                if record:
                    record["kind"] = "rx"
            elif h[0] == etherwire.TAP_CAUSE:
                record = etherwire.decode_tap_cause(data)
                if record:
                    record["kind"] = "cause"
            elif h[0] == etherwire.DUTY:
                record = etherwire.decode_duty(data)
                if record:
                    record["kind"] = "duty"
            elif h[0] == etherwire.LATE:
                late = etherwire.decode_late(data)
                if late:
                    with self._lock:
                        self.late = late
            elif h[0] == etherwire.TIME and h[1] == self.node_id:
                tick = etherwire.decode_time(data)
                if tick:
                    with self._cv:
                        self._now_us = max(self._now_us, tick[0])
                        self._seq = tick[1]
                        self._cv.notify_all()
            if record:
                record["t"] = record["time_us"] / 1e6 + self._offset
                with self._lock:
                    self.records.append(record)

    def medium_us(self, wall_t):
        """The medium's clock (µs) at wall time wall_t."""
        return int(round((wall_t - self._offset) * 1e6))

    def late_report(self):
        """The medium's last count of receptions sent and sent late, or None when it sent none."""
        with self._lock:
            return getattr(self, "late", None)

    def snapshot(self):
        with self._lock:
            return list(self.records)

    # ---- simulated time: the script's clock ----------------------------------------------------

    def now_us(self):
        """Simulated time as the medium last told it (microseconds)."""
        with self._lock:
            return self._now_us

    def wall(self, us=None):
        """The nodes' wall clock (seconds since 1970) at simulated time `us`, by default now."""
        return self.start_epoch + (self.now_us() if us is None else us) / 1e6

    def cue(self, station, kind, console_bytes=0):
        """Tells the conductor about a station (etherwire.CUE_*); sent before the next IDLE, so time
        cannot move past it."""
        self._sock.sendto(etherwire.cue(self.node_id, station, kind, console_bytes), self.server)

    def cue_console(self, station, console_bytes, timeout=30.0):
        """Tells the conductor that `console_bytes` bytes have been written to the station's console in
        all, and waits for its answer: the station then knows the present time, and the bytes may be
        written. False when no answer came."""
        with self._cv:
            before = self._seq
        self.cue(station, etherwire.CUE_CONSOLE, console_bytes)
        deadline = time.time() + timeout
        with self._cv:
            while self._seq == before and not self._stop.is_set():
                left = deadline - time.time()
                if left <= 0:
                    return False
                if not self._cv.wait(timeout=min(left, ASK_AGAIN_S)) and self._seq == before:
                    self.cue(station, etherwire.CUE_CONSOLE, console_bytes)  # the same cue: asked again
            return self._seq != before

    def run_until(self, until_us):
        """Lets simulated time run until `until_us`, then holds it: from then on time waits for the
        script (until its next call). The first call makes the script take part."""
        with self._cv:
            told = None
            while self._now_us < until_us and not self._stop.is_set():
                if told != self._seq:
                    # Each TIME counts: an IDLE that has not seen the latest would keep time waiting.
                    told = self._seq
                    self._sock.sendto(etherwire.idle(self.node_id, told, until_us), self.server)
                if not self._cv.wait(timeout=ASK_AGAIN_S) and told == self._seq:
                    # Said again: a datagram lost on the way, either way, must not hold time for ever.
                    self._sock.sendto(etherwire.idle(self.node_id, told, until_us), self.server)
            return self._now_us

    def stop(self):
        self._stop.set()
        with self._cv:
            self._cv.notify_all()
        if self._thread:
            self._thread.join(timeout=2.0)
        try:
            self._sock.sendto(etherwire.bye(self.node_id), self.server)
        except OSError:
            pass
        self._sock.close()
