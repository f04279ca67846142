"""The view's monitor station on the medium, on the event loop: it registers (and keeps registering
every 2 s) and hands every transmission and reception outcome to the AirState as it arrives. Whenever
its socket is readable it reads everything waiting, up to a batch, so that a busy medium costs one
wake-up per batch rather than one per datagram."""

import asyncio
import logging
import socket
import time

from scenario_lib import etherwire

MONITOR_ID = 0xFFFFFFE0
RECEIVE_BUFFER = 8 << 20  # room for bursts while the loop is busy drawing up a tick
BATCH = 4096
log = logging.getLogger("airview.monitor")


class MediumMonitor:
    def __init__(self, state, server, node_id=MONITOR_ID):
        self.state = state
        self.server = server
        self.node_id = node_id
        self.sock = None
        self.offset = None  # local monotonic seconds minus medium seconds
        self.last_heard = None
        self.welcomed = asyncio.Event()
        self.ignored = 0
        self.faults = 0  # datagrams the view failed on (each logged, repeats limited)
        self._hello_task = None
        # A medium that keeps simulated time says so once a second (CLOCK): its time then moves as the
        # stations allow, not with the wall clock.
        self.clock = None  # the last CLOCK, with the speed since the one before
        self.latest_us = 0  # the latest medium time heard of

    async def start(self, bind_host="127.0.0.1", timeout=5.0):
        """Joins the medium; False when it does not answer in time."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        sock.bind((bind_host, 0))
        sock.setblocking(False)
        self.sock = sock
        asyncio.get_running_loop().add_reader(sock.fileno(), self._drain)
        self._hello_task = asyncio.ensure_future(self._hello_loop())
        try:
            await asyncio.wait_for(self.welcomed.wait(), timeout)
        except asyncio.TimeoutError:
            return False
        return True

    def _send(self, data):
        try:
            self.sock.sendto(data, self.server)
        except OSError:
            pass  # the medium not (yet) listening, or a full buffer: the next HELLO tries again

    async def _hello_loop(self):
        while True:
            self._send(etherwire.hello(self.node_id))
            await asyncio.sleep(0.25 if not self.welcomed.is_set() else 2.0)

    def _drain(self):
        for _ in range(BATCH):
            try:
                data, addr = self.sock.recvfrom(2048)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return  # an ICMP error of an earlier send: nothing to read
            try:
                self.datagram_received(data, addr)
            except Exception:  # one datagram the view cannot take must not stop the others
                self.faults += 1
                log.exception("a datagram from the medium could not be shown")

    def medium_now_us(self):
        """The medium's clock now, as far as the view can tell: in simulated time the latest it heard of."""
        if self.clock is not None:
            return max(self.latest_us, self.clock["time_us"])
        return int((time.monotonic() - (self.offset or 0.0)) * 1e6)

    def sim_status(self):
        """Simulated time and its speed (simulated seconds per real second), or None on the wall clock."""
        c = self.clock
        if c is None:
            return None
        return {"time_s": round(c["time_us"] / 1e6, 3), "speed": c.get("speed"), "limit": c["speed_limit"] or None,
                "stations": c["stations"], "waiting": c["waiting"]}

    def silent_s(self):
        """Seconds since the medium last said anything (it answers every HELLO), None before it did."""
        return None if self.last_heard is None else time.monotonic() - self.last_heard

    def datagram_received(self, data, addr):
        if addr != self.server:
            self.ignored += 1
            return
        h = etherwire.decode_header(data)
        if h is None:
            self.ignored += 1
            return
        self.last_heard = time.monotonic()
        kind = h[0]
        if kind == etherwire.TAP_RX:
            r = etherwire.decode_tap_rx(data)
            if r:
                self.latest_us = max(self.latest_us, r["time_us"])
            if r and self.state.on_rx(r):
                return
        elif kind == etherwire.TAP_TX:
            r = etherwire.decode_tap_tx(data, payload=True)
            if r:
                self.latest_us = max(self.latest_us, r["time_us"])
                self.state.on_tx(r)
                return
        elif kind == etherwire.CLOCK and h[1] == self.node_id:
            c = etherwire.decode_clock(data)
            if c:
                before = self.clock
                if before is not None and c["real_us"] > before["real_us"]:
                    c["speed"] = round((c["time_us"] - before["time_us"]) / (c["real_us"] - before["real_us"]), 2)
                self.clock = c
                return
        elif kind == etherwire.TAP_CAUSE:
            r = etherwire.decode_tap_cause(data)
            if r:
                self.state.on_cause(r["frame"], r["receiver"], etherwire.cause_text(r))
                return
        elif kind == etherwire.DUTY:
            r = etherwire.decode_duty(data)
            if r:
                self.state.on_duty(r)
                return
        elif kind == etherwire.WELCOME and h[1] == self.node_id:
            us = etherwire.decode_welcome(data)
            if us is not None:
                if self.offset is None:
                    self.offset = time.monotonic() - us / 1e6
                    if self.state.epoch_us is None:
                        self.state.epoch_us = us
                self.welcomed.set()
                return
        self.ignored += 1

    def close(self):
        if self._hello_task:
            self._hello_task.cancel()
        if self.sock:
            self._send(etherwire.bye(self.node_id))
            try:
                asyncio.get_running_loop().remove_reader(self.sock.fileno())
            except RuntimeError:
                pass
            self.sock.close()
