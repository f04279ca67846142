"""The view's monitor station on the medium, on the event loop: it registers (and keeps registering
every 2 s) and hands every transmission and reception outcome to the AirState as it arrives."""

import asyncio
import socket
import time

from scenario_lib import etherwire

MONITOR_ID = 0xFFFFFFE0
RECEIVE_BUFFER = 8 << 20  # room for bursts while the loop is busy drawing up a tick


class MediumMonitor(asyncio.DatagramProtocol):
    def __init__(self, state, server, node_id=MONITOR_ID):
        self.state = state
        self.server = server
        self.node_id = node_id
        self.transport = None
        self.offset = None  # local monotonic seconds minus medium seconds
        self.last_heard = None
        self.welcomed = asyncio.Event()
        self.ignored = 0
        self._hello_task = None

    async def start(self, bind_host="127.0.0.1", timeout=5.0):
        """Joins the medium; False when it does not answer in time."""
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        sock.bind((bind_host, 0))
        self.transport, _ = await loop.create_datagram_endpoint(lambda: self, sock=sock)
        self._hello_task = asyncio.ensure_future(self._hello_loop())
        try:
            await asyncio.wait_for(self.welcomed.wait(), timeout)
        except asyncio.TimeoutError:
            return False
        return True

    async def _hello_loop(self):
        while True:
            self.transport.sendto(etherwire.hello(self.node_id), self.server)
            await asyncio.sleep(0.25 if not self.welcomed.is_set() else 2.0)

    def medium_now_us(self):
        """The medium's clock now, as far as the view can tell."""
        return int((time.monotonic() - (self.offset or 0.0)) * 1e6)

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
                self.state.on_rx(r)
                return
        elif kind == etherwire.TAP_TX:
            r = etherwire.decode_tap_tx(data, payload=True)
            if r:
                self.state.on_tx(r)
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

    def error_received(self, exc):
        pass  # the medium not (yet) listening: the next HELLO tries again

    def close(self):
        if self._hello_task:
            self._hello_task.cancel()
        if self.transport:
            try:
                self.transport.sendto(etherwire.bye(self.node_id), self.server)
            except OSError:
                pass
            self.transport.close()
