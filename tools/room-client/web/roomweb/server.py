"""The page's web side on aiohttp: the page and its files, a stream of server-sent events per page (a
snapshot of everything shown, then each change), and the page's requests (choose a room, log in,
post) as JSON.

The page has no login: whoever can reach it reads and posts as this client. So it is served on a
loopback address unless the user allows another one, it answers only requests that name it by an
address (a loopback one, or localhost, unless another address is allowed): a page of another site
whose name was made to point here gets nothing; it takes a change only as a JSON request from its own
origin (a form or script of another site cannot post), and it holds at most MAX_CONNECTIONS
connections and MAX_PAGES streams at once."""

import asyncio
import ipaddress
import json
import os
import sys

from aiohttp import web

from .client import ClientGone
from .conversation import Refused

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "..", "page")
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "air-view"))
from airview.server import loopback_host, serve  # noqa: E402  (the live view's checks, shared)

MAX_PAGES = 8
MAX_CONNECTIONS = 64
QUEUE = 256  # changes waiting for one page; a page further behind is sent a fresh snapshot
WRITE_TIMEOUT = 20.0
MAX_BODY = 4096
HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                               "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


def address_host(host):
    """Whether a Host header names the page by an address (or localhost) rather than by a name."""
    if loopback_host(host):
        return True
    name = host[1:host.find("]")] if host.startswith("[") else (host.rsplit(":", 1)[0] if host.count(":") == 1 else host)
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False


def _event(kind, payload):
    return ("event: %s\ndata: %s\n\n" % (kind, json.dumps(payload, separators=(",", ":")))).encode()


class Page:
    """One open page's stream: the changes not yet written to it."""

    def __init__(self):
        self.queue = []
        self.behind = False
        self.wake = asyncio.Event()

    def __call__(self, kind, payload):
        if len(self.queue) >= QUEUE:
            self.queue.clear()
            self.behind = True
        else:
            self.queue.append(_event(kind, payload))
        self.wake.set()


class WebServer:
    def __init__(self, conversation, allow_remote=False, max_pages=MAX_PAGES):
        self.conv = conversation
        self.allow_remote = allow_remote
        self.max_pages = max_pages
        self.pages = set()
        self.closing = False
        self.app = web.Application(middlewares=[self._guard], client_max_size=MAX_BODY)
        self.app.add_routes([
            web.get("/", self.index),
            web.get("/events", self.events),
            web.get("/api/state", self.state),
            web.post("/api/room", self.room),
            web.post("/api/login", self.login),
            web.post("/api/post", self.post),
            web.post("/api/receipts", self.receipts),
            web.static("/static", PAGE),
        ])

    @web.middleware
    async def _guard(self, request, handler):
        host = request.headers.get("Host", "")
        if not (loopback_host(host) or (self.allow_remote and address_host(host))):
            raise web.HTTPForbidden(text="this page answers only to %s\n" %
                                    ("an address" if self.allow_remote else "a loopback address or localhost"))
        if request.method not in ("GET", "HEAD"):
            origin = request.headers.get("Origin")
            if origin is not None and origin != "http://" + host:
                raise web.HTTPForbidden(text="a change comes only from this page\n")
            if request.content_type != "application/json":
                raise web.HTTPUnsupportedMediaType(text="a change is a JSON request\n")
        try:
            response = await handler(request)
        except ClientGone as e:
            raise web.HTTPServiceUnavailable(text="the room client has stopped: %s\n" % e.message)
        response.headers.update(HEADERS)
        return response

    def close(self):
        """Ends every page's stream, so that nothing keeps the front from stopping."""
        self.closing = True
        for p in self.pages:
            p.wake.set()

    # ---- handlers -----------------------------------------------------------------------------------

    async def index(self, request):
        return web.FileResponse(os.path.join(PAGE, "index.html"))

    async def state(self, request):
        return web.json_response(self.conv.snapshot())

    async def events(self, request):
        if len(self.pages) >= self.max_pages:
            raise web.HTTPServiceUnavailable(text="too many pages are open on this client")
        resp = web.StreamResponse(headers=dict(HEADERS, **{"Content-Type": "text/event-stream"}))
        await resp.prepare(request)
        page = Page()
        self.pages.add(page)
        self.conv.listeners.add(page)
        try:
            data = _event("snapshot", self.conv.snapshot())
            while not self.closing:
                if data:
                    await asyncio.wait_for(resp.write(data), WRITE_TIMEOUT)
                await page.wake.wait()
                page.wake.clear()
                if page.behind:
                    page.behind = False
                    page.queue.clear()
                    data = _event("snapshot", self.conv.snapshot())
                else:
                    data, page.queue = b"".join(page.queue), []
        except (asyncio.TimeoutError, ConnectionError):
            pass
        finally:
            self.conv.listeners.discard(page)
            self.pages.discard(page)
        return resp

    async def _body(self, request, *fields):
        try:
            body = await request.json()
        except ValueError:
            raise web.HTTPBadRequest(text="not JSON\n")
        if not isinstance(body, dict) or not all(isinstance(body.get(f), str) for f in fields):
            raise web.HTTPBadRequest(text="wants %s\n" % ", ".join(fields))
        return body

    async def room(self, request):
        body = await self._body(request, "key")
        try:
            key = await self.conv.choose(body["key"], by_key=body.get("by_key") is True)
        except Refused as e:
            return web.json_response({"ok": False, "message": e.message, "keys": e.keys})
        return web.json_response({"ok": True, "room": key})

    async def login(self, request):
        body = await self._body(request, "password")
        try:
            login = await self.conv.log_in(body["password"])
        except Refused as e:
            return web.json_response({"ok": False, "message": e.message})
        return web.json_response({"ok": True, "login": login})

    async def post(self, request):
        body = await self._body(request, "text")
        try:
            post = self.conv.post(body["text"])
        except Refused as e:
            return web.json_response({"ok": False, "message": e.message})
        return web.json_response({"ok": True, "post": post})


    async def receipts(self, request):
        await self._body(request)
        try:
            told = await self.conv.ask_receipts()
        except Refused as e:
            return web.json_response({"ok": False, "message": e.message})
        return web.json_response({"ok": True, "posts": told})


async def listen(server, host, port, max_connections=MAX_CONNECTIONS):
    """Serves the server's page on host:port; returns (runner, asyncio server, port)."""
    runner = web.AppRunner(server.app, access_log=None, handle_signals=False)
    await runner.setup()
    try:
        listening = await serve(runner, host, port, max_connections)
    except OSError:
        await runner.cleanup()
        raise
    return runner, listening, listening.sockets[0].getsockname()[1]
