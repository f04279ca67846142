"""A monitor station of the simulated ether: it sees every transmission and every outcome at a
receiver, and records them with wall-clock times."""

import socket
import threading
import time

from . import etherwire

MONITOR_ID = 0xFFFFFFF0


class Monitor:
    def __init__(self, host, port, node_id=MONITOR_ID):
        self.server = (host, port)
        self.node_id = node_id
        self.records = []  # {"kind": "tx"|"rx", "t": wall seconds, ...}
        self._lock = threading.Lock()
        self._offset = None  # wall seconds minus server seconds
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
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
                    self._offset = time.time() - server_us / 1e6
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

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=2.0)
        try:
            self._sock.sendto(etherwire.bye(self.node_id), self.server)
        except OSError:
            pass
        self._sock.close()
