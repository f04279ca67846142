"""The view's web side on aiohttp: the page and its files, a stream of server-sent events per browser
(the graph of nodes and links, then every tick), and each node's last frames decoded on request.

Every browser has a bounded queue of its own: the monitor and the ticks never wait for a browser, and
a browser that reads too slowly gets its oldest ticks folded together (counts kept, lists cut) rather
than holding anything up; one that stops reading for WRITE_TIMEOUT seconds is let go. A page that
joins is sent the kept ticks from the one shared history, not from a copy of its own.

The view has no login, so it answers only requests that name it by a loopback address or localhost
(a page of another site that has its name point to 127.0.0.1 is refused), and it holds at most
MAX_CONNECTIONS connections at once."""

import asyncio
import ipaddress
import json
import os

from aiohttp import web

from . import meshframe
from .state import OUTCOME_NAMES

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web")
TICK_S = 0.25
QUEUE_TICKS = 40  # ten seconds of ticks waiting for one browser
WRITE_TIMEOUT = 20.0
GRAPH_EVERY_S = 1.0
MAX_CONNECTIONS = 64
LOOPBACK_NAMES = ("localhost",)


def loopback_host(host):
    """Whether a Host header names this machine's loopback: 127.0.0.0/8, [::1] or localhost, with any port."""
    if host.startswith("["):
        name = host[1:host.find("]")] if "]" in host else ""
    else:
        name = host.rsplit(":", 1)[0] if host.count(":") == 1 else host
    name = name.rstrip(".").lower()
    if name in LOOPBACK_NAMES or name.endswith(".localhost"):
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


@web.middleware
async def _only_loopback_names(request, handler):
    host = request.headers.get("Host")
    if host is not None and not loopback_host(host):
        raise web.HTTPForbidden(text="this view answers only to a loopback address or localhost\n")
    return await handler(request)


class _Refused(asyncio.Protocol):
    """A connection beyond the cap: closed at once."""

    def connection_made(self, transport):
        transport.close()


async def serve(runner, host, port, max_connections=MAX_CONNECTIONS):
    """Listens on host:port for the runner's application, holding at most max_connections connections
    (more are closed as they come). Returns the asyncio server."""
    handler = runner.server

    def connection():
        return _Refused() if len(handler.connections) >= max_connections else handler()

    return await asyncio.get_running_loop().create_server(connection, host, port)


def _event(kind, payload):
    return ("event: %s\ndata: %s\n\n" % (kind, json.dumps(payload, separators=(",", ":")))).encode()


class Client:
    def __init__(self):
        self.ticks = []
        self.graph = None  # the newest graph not yet sent
        self.status = None  # the newest status not yet sent
        self.clock = None  # the newest clock not yet sent
        self.wake = asyncio.Event()
        self.folded = 0

    def push_tick(self, tick, cap):
        self.ticks.append(tick)
        if len(self.ticks) > QUEUE_TICKS:
            self.ticks[0:2] = [self.ticks[0].merged_into(self.ticks[1], cap)]
            self.folded += 1
        self.wake.set()

    def push_graph(self, data):
        self.graph = data
        self.wake.set()

    def push_status(self, data):
        self.status = data
        self.wake.set()

    def push_clock(self, data):
        self.clock = data
        self.wake.set()


class ViewServer:
    def __init__(self, state, monitor, max_clients=8, medium_text=""):
        self.state = state
        self.monitor = monitor
        self.max_clients = max_clients
        self.medium_text = medium_text
        self.clients = set()
        self.closing = False
        self._graph = None
        self._graph_version = -1
        self.app = web.Application(middlewares=[_only_loopback_names])
        self.app.add_routes([
            web.get("/", self.index),
            web.get("/events", self.events),
            web.get("/api/node/{id}", self.node),
            web.get("/api/status", self.status),
            web.static("/static", WEB),
        ])
        self._ticker = None
        self.longest_stall_ms = 0.0

    # ---- ticks --------------------------------------------------------------------------------------

    def start(self):
        self._ticker = asyncio.ensure_future(self._tick_loop())
        self._watch = asyncio.ensure_future(self._watch_loop())

    def close(self):
        """Ends the ticks and every page's stream, so that nothing keeps the view from stopping."""
        self.closing = True
        for task in (self._ticker, self._watch):
            if task:
                task.cancel()
        for c in self.clients:
            c.wake.set()

    async def _watch_loop(self):
        """The longest the event loop was held up, as the load check reports it."""
        loop = asyncio.get_running_loop()
        while True:
            t = loop.time()
            await asyncio.sleep(0.01)
            self.longest_stall_ms = max(self.longest_stall_ms, (loop.time() - t - 0.01) * 1000)

    async def _tick_loop(self):
        since_graph = GRAPH_EVERY_S
        loop = asyncio.get_running_loop()
        due = loop.time()
        while True:
            # On a fixed beat, so that the work of a tick does not stretch the next.
            due = max(due + TICK_S, loop.time())
            await asyncio.sleep(due - loop.time())
            tick = self.state.close_tick(self.state.now_t(self.monitor.medium_now_us()))
            for c in self.clients:
                c.push_tick(tick, self.state.rx_cap)
            silent = self.monitor.silent_s()
            if silent is not None:
                status = {"silent_s": round(silent, 1)}
                sim = getattr(self.monitor, "sim_status", None)  # a monitor of the wall clock may have none
                if sim and sim():
                    status["sim"] = sim()
                status = _event("status", status)
                for c in self.clients:
                    c.push_status(status)
            since_graph += TICK_S
            if since_graph >= GRAPH_EVERY_S and self.state.nodes_version != self._graph_version:
                since_graph = 0.0
                self._graph_version = self.state.nodes_version
                self._graph = _event("graph", self.state.graph())
                for c in self.clients:
                    c.push_graph(self._graph)

    def set_origin(self, medium_us):
        """The scenario's script began at this medium time: every page counts from it from now on."""
        self.state.set_origin(medium_us)
        clock = _event("clock", self.state.clock())
        for c in self.clients:
            c.push_clock(clock)

    @staticmethod
    def _encoded(tick_json):
        return b"event: tick\ndata: " + tick_json + b"\n\n"

    def _hello(self):
        return _event("hello", {"medium": self.medium_text, "history_s": self.state.history_s,
                                "tick_s": TICK_S, "outcomes": OUTCOME_NAMES, "clock": self.state.clock(),
                                "duty": {str(k): v for k, v in self.state.duty.items()}})

    # ---- handlers -----------------------------------------------------------------------------------

    async def index(self, request):
        return web.FileResponse(os.path.join(WEB, "index.html"))

    async def status(self, request):
        m = self.monitor
        return web.json_response({"medium": self.medium_text, "nodes": len(self.state.nodes),
                                  "totals": self.state.totals, "clients": len(self.clients),
                                  "ignored": m.ignored, "folded": sum(c.folded for c in self.clients),
                                  "longest_stall_ms": round(self.longest_stall_ms, 1)})

    async def node(self, request):
        try:
            node_id = int(request.match_info["id"])
        except ValueError:
            raise web.HTTPNotFound()
        if node_id not in self.state.nodes:
            raise web.HTTPNotFound()
        return web.json_response({"id": node_id, "label": self.state.labels.get(node_id, "node %d" % node_id),
                                  "frames": self.state.node_frames(node_id, meshframe.decode),
                                  "duty": self.state.duty.get(node_id)})

    async def events(self, request):
        if len(self.clients) >= self.max_clients:
            raise web.HTTPServiceUnavailable(text="too many pages are open on this view")
        resp = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
        await resp.prepare(request)
        client = Client()
        # What was before it joined: the graph and the ticks kept, then whatever comes.
        if self.state.nodes_version != self._graph_version or self._graph is None:
            self._graph_version = self.state.nodes_version
            self._graph = _event("graph", self.state.graph())
        graph = self._graph
        kept = list(self.state.history)  # the ticks themselves are shared, only this list is the page's
        self.clients.add(client)
        try:
            for chunk in (self._hello(), graph):
                await asyncio.wait_for(resp.write(chunk), WRITE_TIMEOUT)
            for _, tick_json in kept:
                for chunk in (b"event: tick\ndata: ", tick_json, b"\n\n"):
                    await asyncio.wait_for(resp.write(chunk), WRITE_TIMEOUT)
            del kept
            while not self.closing:
                await client.wake.wait()
                client.wake.clear()
                graph, client.graph = client.graph, None
                status, client.status = client.status, None
                clock, client.clock = client.clock, None
                ticks, client.ticks = client.ticks, []
                data = ((graph or b"") + (clock or b"") + b"".join(self._encoded(t.json()) for t in ticks)
                        + (status or b""))
                if data:
                    await asyncio.wait_for(resp.write(data), WRITE_TIMEOUT)
        except (asyncio.TimeoutError, ConnectionError):
            pass
        finally:
            self.clients.discard(client)
        return resp
