"""The view's pages on loopback: a page that stops reading holds up neither the ticks nor another page.
Its queue stays bounded and its ticks are folded together, while a page that reads gets every tick.

Exits with status 77 (skipped) when Python's aiohttp is missing."""

import asyncio
import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "air-view"))
sys.path.insert(0, os.path.join(ROOT, "tools", "scenario"))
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


if __name__ == "__main__":
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        print("skipped: Python's aiohttp is missing for %s (Debian's python3-aiohttp)" % sys.executable)
        sys.exit(SKIP)
    unittest.main()
