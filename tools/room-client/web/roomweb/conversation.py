"""What the page shows and does, over the one room client: the rooms heard, the room chosen, the login,
the conversation (history and live posts) and the own posts on their way.

An own post is kept (queued) the moment it is written, then given to the client (sent), and is acked
once the room has acknowledged it. One that gets no acknowledgement is marked unacked and the room
counts as unreachable: later posts wait, and every post waiting goes out, oldest first, once the room
is heard again (its advert, a post it pushes) or a periodic try gets through. Each try after a failure
logs in again first, since a room that restarted has forgotten its guests; the password is kept in
memory only.

Some time after an ack the room is asked for the receipts of the own posts it stores (who of its other
clients has each: delivered to N of M), again later while one has not reached them all, and whenever a
page asks."""

import asyncio
import logging
import re
import secrets
import time

from . import client as rc
from .history import received_id

log = logging.getLogger("room-web")

MAX_TEXT_BYTES = 150  # what the room stores of a post
MAX_WAITING = 50  # own posts waiting for the room, per room
MAX_PASSWORD_BYTES = 120
RETRY_FIRST_S = 15.0
RETRY_MAX_S = 300.0
RECEIPTS_AFTER_S = 20.0  # after an ack: time for the room to push the post to its other clients
RECEIPTS_MAX_S = 300.0
RECEIPT_POSTS = 32  # the most a room tells in one answer
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]")
_ONE_WORD = re.compile(r"^[^\s\x00-\x1f\x7f]+$")


class Refused(Exception):
    """A request of the page that cannot be done, with why (and the keys to choose from, for a room)."""

    def __init__(self, message, keys=()):
        super().__init__(message)
        self.message = message
        self.keys = list(keys)


class Conversation:
    def __init__(self, client, history, password="", from_start=False, retry_first_s=RETRY_FIRST_S,
                 receipts_after_s=RECEIPTS_AFTER_S):
        self.client = client
        self.history = history
        self.offered = password  # from the command line: tried on each room chosen, like the command line's
        self.passwords = {}  # room key -> the password a login succeeded with; logins after a failure use it
        self.from_start = from_start
        self.retry_first_s = retry_first_s
        self.me = {"key": "", "name": ""}
        self.nodes = {}  # key -> what its adverts said
        self.room = None  # key of the room chosen
        self.login = {"state": "out", "role": "", "message": ""}
        self.reachable = True
        self.listeners = set()  # each page's callable(kind, payload)
        self._turn = asyncio.Lock()  # one step with the client at a time: check, then command
        self._flushing = None
        self._retry = None
        self._retry_s = retry_first_s
        self._adverted = False
        self._choosing = False  # a room command of the page's runs: its room event is its answer
        self._tasks = set()
        self.receipts_after_s = receipts_after_s
        self._receipts_s = receipts_after_s
        self._receipts_timer = None
        self._receipts_auto = True  # off once the room left an ask unanswered, on again when one is answered

    # ---- what the pages see ---------------------------------------------------------------------------

    def snapshot(self):
        return {"me": self.me, "rooms": self.rooms(), "names": self.names(), "session": self.session(),
                "posts": self.history.posts(self.room) if self.room else [],
                "limits": {"text_bytes": MAX_TEXT_BYTES}}

    def rooms(self):
        return sorted((n for n in self.nodes.values() if n["type"] == "room"),
                      key=lambda n: (n["name"].lower(), n["key"]))

    def names(self):
        out = {n["key"][:8]: n["name"] for n in self.nodes.values() if n["name"]}
        if self.me["key"]:
            out[self.me["key"][:8]] = self.me["name"]
        return out

    def session(self):
        room = self.nodes.get(self.room) if self.room else None
        return {"room": self.room, "room_name": room["name"] if room else "", "login": self.login,
                "reachable": self.reachable, "waiting": len(self.history.waiting(self.room)) if self.room else 0}

    def _tell(self, kind, payload):
        for listener in list(self.listeners):
            listener(kind, payload)

    def _notice(self, text):
        self._tell("notice", {"text": text, "t": time.time()})

    # ---- the client's events --------------------------------------------------------------------------

    def on_event(self, ev):
        kind = ev.get("event")
        if kind == "advert":
            self._heard(ev["key"], ev.get("name", ""), ev.get("type", ""), hops=ev.get("hops"), snr=ev.get("snr"),
                        heard=ev.get("t"))
            self._tell("rooms", {"rooms": self.rooms(), "names": self.names()})
            if ev["key"] == self.room and self.room in self.passwords:
                # It may have restarted and forgotten this client: a login brings its pushes back.
                self._kick(relogin=True)
        elif kind == "rooms":
            for n in ev.get("nodes", []):
                self._heard(n["key"], n.get("name", ""), n.get("type", ""), pinned=n.get("pinned", False))
            self._tell("rooms", {"rooms": self.rooms(), "names": self.names()})
        elif kind == "push":
            self._pushed(ev)
        elif kind == "room" and ev.get("late") and not self._choosing and self.room is None:
            # The room the command line named was heard only after the client gave up waiting for it:
            # the client talks to it now, and so does the page.
            self._spawn(self._chosen(ev["room"]))
        elif kind in ("warning", "text"):
            self._notice(str(ev.get("message") or ev.get("text") or ""))

    def _heard(self, key, name, kind, pinned=None, **how):
        n = self.nodes.setdefault(key, {"key": key, "name": "", "type": "", "pinned": False, "hops": None,
                                        "snr": None, "heard": None})
        n["name"], n["type"] = name, kind or n["type"]
        if pinned is not None:
            n["pinned"] = pinned
        n.update({k: v for k, v in how.items() if v is not None})

    def _pushed(self, ev):
        room, author = ev["room"], ev["author"]
        post = {"id": received_id(room, author, ev["post_time"], ev["text"]), "room": room, "own": False,
                "author": author, "name": "" if ev.get("system") else self.names().get(author, ""),
                "system": bool(ev.get("system")), "time": int(ev["post_time"]), "text": ev["text"],
                "state": "received", "received_at": ev.get("t")}
        post = self.history.add(post)
        if post and room == self.room:
            self._tell("post", post)
        if room == self.room:
            self._room_heard()

    def _room_heard(self):
        """The room is there: what waits for it goes out (after a login when it had not answered)."""
        if not self.reachable or self.history.waiting(self.room):
            self._kick(relogin=not self.reachable)

    # ---- what the pages ask ---------------------------------------------------------------------------

    async def start(self, room=None):
        """The nodes the client knows from its folder, then the room the command line gave (and its
        login, with the command line's password)."""
        async with self._turn:
            await self.client.run("rooms", rc.ROOMS)
        if room:
            try:
                await self.choose(room)
            except Refused as e:
                self._notice("room %s: %s" % (room, e.message))

    async def choose(self, what, by_key=False):
        """Talks to the room with this key (or, from the command line, this name or key). A room is chosen
        by its name when it has one, so that the name is pinned to the key the first time, and another
        node that takes the name later is refused rather than trusted."""
        node = self.nodes.get(what)
        line = what
        if node and not by_key and not node["pinned"] and _ONE_WORD.match(node["name"] or ""):
            line = node["name"]
        async with self._turn:
            self._choosing = True
            try:
                ev = await self.client.run("room " + line, rc.ROOM)
            finally:
                self._choosing = False
            if ev["event"] == "error":
                raise Refused(ev.get("message", "refused"), ev.get("keys", []))
        return await self._chosen(ev["room"])

    async def _chosen(self, key):
        """The client talks to the room with this key now: the page's view follows, and the login."""
        async with self._turn:
            await self.client.run("rooms", rc.ROOMS)
        changed = key != self.room
        self.room = key
        if changed:
            self.login = {"state": "out", "role": "", "message": ""}
            self.reachable = True
        self._tell("snapshot", self.snapshot())
        password = self.passwords.get(self.room) or self.offered
        if changed and password:
            self._spawn(self._login_with(password))
        return self.room

    async def log_in(self, password):
        if not password or len(password.encode("utf-8")) > MAX_PASSWORD_BYTES or not _ONE_WORD.match(password):
            raise Refused("a password is one word of at most %d bytes" % MAX_PASSWORD_BYTES)
        if not self.room:
            raise Refused("no room chosen")
        ok = await self._login(password)
        if not ok:
            raise Refused(self.login["message"])
        self._kick()
        return self.login

    async def _login_with(self, password):
        try:
            if await self._login(password):
                self._kick()
        except rc.ClientGone:
            pass

    async def _login(self, password, again=False):
        """Logs in to the room chosen. again: with the password that worked before, after the room went
        quiet or advertised itself; then a failure leaves the login as it was and the room unreachable."""
        room = self.room
        if not again:
            self.login = dict(self.login, state="pending", message="")
            self._tell("session", self.session())
        async with self._turn:
            if room != self.room:
                return False
            since = 0 if self.from_start else self.history.newest_received(room)
            ev = await self.client.run("login %s %d" % (password, since), rc.LOGIN)
            ok = ev["event"] == "login"
            if ok and not self._adverted:
                # Once a run, so that the room's other clients learn this client's name.
                self._adverted = True
                await self.client.run("advert", rc.ADVERT)
        if room != self.room:
            return False
        if ok:
            self.passwords[room] = password
            self.login = {"state": "in", "role": ev.get("role", ""), "message": ""}
            self._reached()
        elif again:
            self.reachable = False
        else:
            self.login = {"state": "failed", "role": "", "message": ev.get("message", "")}
        self._tell("session", self.session())
        return ok

    def post(self, text):
        """Keeps an own post and sends it when it can; returns it."""
        text = text.strip()
        if not text:
            raise Refused("nothing to post")
        if _CONTROL.search(text):
            raise Refused("a post is one line of text")
        if len(text.encode("utf-8")) > MAX_TEXT_BYTES:
            raise Refused("a post is at most %d bytes (this one is %d)" % (MAX_TEXT_BYTES, len(text.encode("utf-8"))))
        if not self.room:
            raise Refused("no room chosen")
        if len(self.history.waiting(self.room)) >= MAX_WAITING:
            raise Refused("%d posts are waiting for the room already" % MAX_WAITING)
        post = self.history.add({"id": "o-" + secrets.token_hex(8), "room": self.room, "own": True,
                                 "author": self.me["key"][:8], "name": self.me["name"], "system": False,
                                 "time": int(time.time()), "text": text, "state": "queued"})
        self._tell("post", post)
        self._tell("session", self.session())
        if self.reachable:
            self._kick()  # else it waits until the room is heard again
        return post

    # ---- sending ------------------------------------------------------------------------------------

    def _spawn(self, coro):
        task = asyncio.ensure_future(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    def _kick(self, relogin=False):
        if self._flushing is None or self._flushing.done():
            self._flushing = self._spawn(self._flush(relogin))

    async def _flush(self, relogin):
        """Sends the posts waiting for the room chosen, oldest first, until one is not acknowledged."""
        try:
            if relogin:
                password = self.passwords.get(self.room)
                if not password:
                    return
                if not await self._login(password, again=True):
                    self._fail_later()
                    return
            while self.login["state"] == "in":
                async with self._turn:
                    waiting = self.history.waiting(self.room)
                    if not waiting:
                        return
                    post = self._update(waiting[0]["id"], state="sent", note="")
                    ev = await self.client.run("post " + post["text"], rc.POST)
                if ev["event"] == "posted":
                    self._update(post["id"], state="acked", acked_at=ev.get("t"), attempts=ev.get("attempts"))
                    self._reached()
                    self._tell("session", self.session())
                    self._receipts_later(first=True)
                    continue
                if ev.get("refused"):
                    # The room answered and will not keep it (its posting rules): sending it again
                    # would not change that.
                    self._update(post["id"], state="refused", note=ev.get("message", ""))
                    self._reached()
                    self._tell("session", self.session())
                    continue
                self._update(post["id"], state="unacked", note=ev.get("message", ""))
                self.reachable = False
                self._tell("session", self.session())
                self._fail_later()
                return
        except rc.ClientGone:
            return

    def _update(self, post_id, **changes):
        post = self.history.update(post_id, **changes)
        if post["room"] == self.room:
            self._tell("post", post)
        return post

    def _reached(self):
        self.reachable = True
        self._retry_s = self.retry_first_s
        if self._retry:
            self._retry.cancel()
            self._retry = None

    def _fail_later(self):
        """Tries again later, each time after twice as long, up to RETRY_MAX_S."""
        if self._retry:
            self._retry.cancel()
        delay, self._retry_s = self._retry_s, min(self._retry_s * 2, RETRY_MAX_S)
        self._retry = asyncio.get_running_loop().call_later(delay, self._kick, True)

    # ---- receipts ------------------------------------------------------------------------------------

    async def ask_receipts(self):
        """Asks the room chosen who has each of the own posts it stores; returns how many it told."""
        room = self.room
        if not room or self.login["state"] != "in":
            raise Refused("not logged in")
        async with self._turn:
            if room != self.room:
                raise Refused("another room was chosen")
            ev = await self.client.run("receipts %d" % RECEIPT_POSTS, rc.RECEIPTS)
        if ev["event"] != "receipts":
            self._receipts_auto = False
            raise Refused(ev.get("message", "no receipts"))
        self._receipts_auto = True
        return self._apply_receipts(room, ev)

    def _receipts_later(self, first=False):
        """Asks for the receipts some time from now: soon after an ack, then each time twice as late
        while a post has not reached every other client."""
        if not self._receipts_auto:
            return
        if first:
            self._receipts_s = self.receipts_after_s
        elif self._receipts_s > RECEIPTS_MAX_S:
            return
        if self._receipts_timer:
            self._receipts_timer.cancel()
        delay, self._receipts_s = self._receipts_s, self._receipts_s * 2
        self._receipts_timer = asyncio.get_running_loop().call_later(
            delay, lambda: self._spawn(self._auto_receipts()))

    async def _auto_receipts(self):
        self._receipts_timer = None
        if self.login["state"] != "in" or not self.reachable:
            return
        try:
            await self.ask_receipts()
        except (Refused, rc.ClientGone):
            return
        if any(p.get("receipts") and p["receipts"]["delivered"] < p["receipts"]["of"]
               for p in self.history.posts(self.room) if p["own"]):
            self._receipts_later()

    def _apply_receipts(self, room, ev):
        """Gives each own post the room told of its receipts. The room names a post by its own time and
        the start of its text: a post is known by that time once matched, and matched first by its text,
        newest to oldest like the room's answer."""
        clients = ev.get("clients") if isinstance(ev.get("clients"), list) else []

        def who(indexes):
            out = []
            for i in indexes if isinstance(indexes, list) else []:
                if isinstance(i, int) and 0 <= i < len(clients) and isinstance(clients[i], dict):
                    out.append(str(clients[i].get("name") or clients[i].get("key_prefix") or "?")[:64])
            return out

        own = [p for p in reversed(self.history.posts(room)) if p["own"] and p["state"] == "acked"]
        by_time = {p["receipts"]["post_time"]: p for p in own if p.get("receipts")}
        used, next_free, told = set(), 0, 0
        for r in ev.get("posts") if isinstance(ev.get("posts"), list) else []:
            try:
                t, snippet, delivered, of = int(r["post_time"]), str(r["text"]), int(r["delivered"]), int(r["of"])
            except (KeyError, TypeError, ValueError):
                continue
            post = by_time.get(t)
            if post is not None:
                next_free = max(next_free, own.index(post) + 1)
            else:
                for i in range(next_free, len(own)):
                    p = own[i]
                    if p["id"] not in used and not p.get("receipts") and p["text"].startswith(snippet):
                        post, next_free = p, i + 1
                        break
            if post is None or post["id"] in used:
                continue
            used.add(post["id"])
            told += 1
            receipts = {"post_time": t, "delivered": delivered, "of": of, "to": who(r.get("to")),
                        "not_yet": who(r.get("not_yet"))}
            if post.get("receipts") != receipts:
                self._update(post["id"], receipts=receipts)
        return told

    def close(self):
        if self._receipts_timer:
            self._receipts_timer.cancel()
        if self._retry:
            self._retry.cancel()
        for task in list(self._tasks):
            task.cancel()
