"""The view's pages on loopback: a page that stops reading holds up neither the ticks nor another page.
Its queue stays bounded and its ticks are folded together, while a page that reads gets every tick.
The view answers only requests that name a loopback host, holds a bounded number of connections, and
the program, fed by a stand-in medium, shows frames the medium refused as refused and stops at SIGTERM
with a page still open.

Exits with status 77 (skipped) when Python's aiohttp is missing."""

import asyncio
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
AIR_VIEW = os.path.join(ROOT, "tools", "air-view", "air-view")
SKIP = 77


class Clock:
    """The monitor as the server sees it: only the medium's clock."""
    ignored = 0

    def silent_s(self):
        return 0.0

    def medium_now_us(self):
        return int(time.monotonic() * 1e6)


class StalledPage(unittest.IsolatedAsyncioTestCase):
    async def test_a_page_that_stops_reading_holds_up_nobody(self):
        from aiohttp import ClientSession, web
        from airview import server, state, topology

        air = state.AirState(topology.Topology(), rx_cap=20_000)
        air.epoch_us = Clock().medium_now_us()
        view = server.ViewServer(air, Clock())
        runner = web.AppRunner(view.app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = runner.addresses[0][1]
        view.start()
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", port))
        stalled.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")  # and never reads

        async def busy_air():
            frame = 0
            while True:
                frame += 1
                air.on_tx({"sender": 1, "time_us": Clock().medium_now_us(), "frame": frame, "sf": 8,
                           "airtime_us": 1000, "len": 0, "type": "text", "route": "direct", "payload": b""})
                for r in range(5000):
                    air.on_rx({"frame": frame, "receiver": 2 + r % 50, "time_us": Clock().medium_now_us(),
                               "outcome": "intact", "snr": 5.0})
                await asyncio.sleep(0.05)

        feeder = asyncio.ensure_future(busy_air())
        ticks, pattern = 0, b"event: tick\n"
        try:
            async with ClientSession() as session:
                async with session.get("http://127.0.0.1:%d/events" % port) as resp:
                    # Ten seconds of ticks fill the stalled page's queue; it must then be folded.
                    start = time.monotonic()
                    tail = b""
                    async for chunk in resp.content.iter_any():
                        text = tail + chunk
                        ticks += text.count(pattern)
                        tail = text[-(len(pattern) - 1):]
                        slow = [c for c in view.clients if c.folded]
                        if slow or time.monotonic() - start > 30:
                            break
                    elapsed = time.monotonic() - start
        finally:
            feeder.cancel()
            stalled.close()
            await runner.cleanup()
        self.assertEqual(len(slow), 1)
        self.assertLessEqual(len(slow[0].ticks), server.QUEUE_TICKS)
        # All the while, the reading page got its ticks, about four a second.
        self.assertGreaterEqual(ticks, 0.75 * elapsed / server.TICK_S)


class HostTest(unittest.TestCase):
    def test_only_loopback_names_are_this_view(self):
        from airview import server
        for host in ("127.0.0.1", "127.0.0.1:8470", "127.8.9.10:1", "localhost", "LocalHost:80", "localhost.",
                     "view.localhost:8470", "[::1]:8470", "[::1]"):
            self.assertTrue(server.loopback_host(host), host)
        for host in ("evil.example", "evil.example:8470", "127.0.0.1.evil.example", "localhost.evil.example",
                     "10.0.0.1", "0.0.0.0:8470", "[::2]:80", "", "[", "127.0.0.1:80:80"):
            self.assertFalse(server.loopback_host(host), host)


class Guarded(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        from aiohttp import web
        from airview import server, state, topology

        self.server = server
        air = state.AirState(topology.Topology())
        air.epoch_us = Clock().medium_now_us()
        self.view = server.ViewServer(air, Clock())
        self.runner = web.AppRunner(self.view.app, access_log=None)
        await self.runner.setup()
        self.listening = await server.serve(self.runner, "127.0.0.1", 0, max_connections=3)
        self.port = self.listening.sockets[0].getsockname()[1]

    async def asyncTearDown(self):
        self.listening.close()
        await self.runner.cleanup()

    async def request(self, host):
        """The status line of GET /api/status with this Host header (None: no header)."""
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        head = "GET /api/status HTTP/1.1\r\n" + ("Host: %s\r\n" % host if host is not None else "")
        writer.write((head + "Connection: close\r\n\r\n").encode())
        line = await asyncio.wait_for(reader.readline(), 10)
        writer.close()
        return line.decode().strip()

    async def test_only_requests_that_name_a_loopback_host_are_answered(self):
        # A page of another site whose name was made to point to 127.0.0.1 (DNS rebinding) sends its own.
        for host in ("evil.example", "evil.example:%d" % self.port, "127.0.0.1.evil.example", "10.0.0.1", "0.0.0.0"):
            self.assertIn(" 403 ", await self.request(host), host)
        for host in ("127.0.0.1:%d" % self.port, "localhost:%d" % self.port, "LOCALHOST", "127.9.9.9", "[::1]:80",
                     None):
            self.assertIn(" 200 ", await self.request(host), host)

    async def test_connections_beyond_the_cap_are_closed_at_once(self):
        held = [await asyncio.open_connection("127.0.0.1", self.port) for _ in range(3)]
        await asyncio.sleep(0.2)
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        self.assertEqual(await asyncio.wait_for(reader.read(1), 10), b"")  # closed without a word
        writer.close()
        for _, w in held:
            w.close()
        await asyncio.sleep(0.2)
        self.assertIn(" 200 ", await self.request("127.0.0.1"))  # room again once they left


def datagram(kind, node_id, body):
    return b"AETH" + struct.pack("<BBI", 1, kind, node_id) + body


class StandInMedium:
    """A UDP socket on loopback that welcomes the view's monitor and sends it what a medium would."""
    WELCOME, TAP_TX, TAP_RX = 2, 7, 8

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(10)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.view = None

    def welcome(self):
        data, self.view = self.sock.recvfrom(2048)  # the view's HELLO
        monitor_id = struct.unpack_from("<I", data, 6)[0]
        self.sock.sendto(datagram(self.WELCOME, monitor_id, struct.pack("<Q", 1_000_000)), self.view)

    def transmission(self, frame, sender, time_us, refused=False):
        payload = bytes([0x0A, 0x00, 0x11, 0x22])
        tx = struct.pack("<QI", time_us, frame) + struct.pack("<IIBBBbHBIB", 869_618_000, 62_500, 8, 5, 0x12, 22, 32, 1,
                                                               100_000, len(payload)) + payload
        self.sock.sendto(datagram(self.TAP_TX, sender, tx), self.view)
        # The medium reports a refused frame once, with its sender as the receiver.
        rx = struct.pack("<QIIBhh", time_us, frame, sender if refused else sender + 1, 3 if refused else 0, -800, 50)
        self.sock.sendto(datagram(self.TAP_RX, 0, rx), self.view)

    def close(self):
        self.sock.close()


class Program(unittest.TestCase):
    def test_refused_frames_are_shown_as_refused_and_sigterm_stops_it_with_a_page_open(self):
        medium = StandInMedium()
        log = tempfile.TemporaryFile("w+")
        proc = subprocess.Popen([sys.executable, AIR_VIEW, "--ether", medium.address, "--listen", "127.0.0.1:0"],
                                stdout=subprocess.PIPE, stderr=log, text=True)
        page = None
        try:
            medium.welcome()
            url = proc.stdout.readline()
            self.assertIn("serving http://127.0.0.1:", url)
            port = int(url.split("http://127.0.0.1:")[1].split("/")[0])
            for frame in range(1, 401):
                medium.transmission(frame, 7, 1_000_000 + frame * 1000, refused=frame % 2 == 0)
                if frame % 50 == 0:
                    time.sleep(0.05)  # within what the view's socket holds
            page = socket.create_connection(("127.0.0.1", port), timeout=10)
            page.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertIn(b"200", page.recv(1000))
            deadline = time.time() + 20
            while True:
                with urllib.request.urlopen("http://127.0.0.1:%d/api/status" % port, timeout=10) as r:
                    status = json.load(r)
                if status["totals"]["tx"] == 400 or time.time() > deadline:
                    break
                time.sleep(0.1)
            self.assertEqual(status["totals"], {"tx": 400, "rx": 200, "missing": 0, "refused": 200})
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)  # a page's stream once held it a minute
            except subprocess.TimeoutExpired:
                self.fail("air-view did not stop at SIGTERM within 10 s")
            log.seek(0)
            err = log.read()
            self.assertEqual(proc.returncode, 0, err)
            self.assertNotIn("Traceback", err)
        finally:
            if page:
                page.close()
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
            medium.close()
            log.close()


if __name__ == "__main__":
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        print("skipped: Python's aiohttp is missing for %s (Debian's python3-aiohttp)" % sys.executable)
        sys.exit(SKIP)
    unittest.main()
