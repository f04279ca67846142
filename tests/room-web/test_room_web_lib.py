"""The web front of room-client on its own: the history kept in the client's folder, the conversation's
rules over a stand-in client (own posts from queued to acked, waiting while the room is away and going
out in order once it is heard, logins again, passwords kept per room, which texts and rooms are
refused), the driver of a stand-in child process, and the page's guards (Host names, foreign origins,
form posts) and stream on loopback.

Exits with status 77 (skipped) when Python's aiohttp is missing."""

import asyncio
import json
import os
import stat
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "room-client", "web"))
SKIP = 77

ROOM_A = "A6" * 32
ROOM_B = "B7" * 32
ME = "C8" * 32
BOB = "D9" * 32
NOW = int(time.time())


def received(room, author, t, text):
    return {"event": "push", "t": t + 1.0, "room": room, "name": "Lounge", "author": author[:8], "system": False,
            "post_time": t, "text": text, "repeat": False}


class FakeClient:
    """room-client as the conversation sees it: each command line is noted, and answered by answer(line)
    (an event), after gate is set when one is given."""

    def __init__(self):
        self.lines = []
        self.post_fails = False
        self.post_refused = False
        self.unheard = set()  # room names not heard in time
        self.gate = None
        self.receipts = None  # the room's answer to receipts: (clients, posts); None: it stays silent

    def answer(self, line):
        word, _, rest = line.partition(" ")
        if word == "rooms":
            return {"event": "rooms", "nodes": []}
        if word == "room":
            if rest in self.unheard:
                return {"event": "error", "command": "room", "message": "'%s' not heard yet" % rest}
            key = {"Lounge": ROOM_A, "Annex": ROOM_B}.get(rest, rest)
            return {"event": "room", "room": key, "name": "", "pinned_now": False}
        if word == "login":
            if rest.split()[0] == "corvo":
                return {"event": "login", "ok": True, "role": "guest"}
            return {"event": "error", "command": "login", "message": "no answer from the room"}
        if word == "post":
            if self.post_refused and rest.startswith("too many"):
                return {"event": "error", "command": "post", "refused": True, "text": rest,
                        "message": "refused by Lounge: post not stored: at most 3 posts per 10 minutes"}
            if self.post_fails:
                return {"event": "error", "command": "post", "message": "no answer from Lounge", "text": rest}
            return {"event": "posted", "ok": True, "text": rest, "t": 1.0, "attempts": 1}
        if word == "advert":
            return {"event": "advert-sent"}
        if word == "receipts":
            if self.receipts is None:
                return {"event": "error", "command": "receipts", "message": "no answer from Lounge"}
            clients, posts = self.receipts
            return {"event": "receipts", "clients": clients, "posts": posts, "more": False}
        raise AssertionError("unexpected command " + line)

    async def run(self, line, done):
        self.lines.append(line)
        if self.gate:
            await self.gate.wait()
        ev = self.answer(line)
        assert done(ev), (line, ev)
        return ev

    def sent(self, word):
        return [line for line in self.lines if line.split(" ", 1)[0] == word]


async def settle():
    for _ in range(20):
        await asyncio.sleep(0)


class Base(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        from roomweb import conversation, history
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "history")
        self.history = history.History(self.path)
        self.client = FakeClient()
        self.told = []

    def tearDown(self):
        self.tmp.cleanup()

    def conversation(self, **kw):
        from roomweb import conversation
        conv = conversation.Conversation(self.client, self.history, **kw)
        conv.me = {"key": ME, "name": "alice"}
        conv.listeners.add(lambda kind, payload: self.told.append((kind, payload)))
        conv.on_event({"event": "advert", "key": ROOM_A, "name": "Lounge", "type": "room", "hops": 0, "t": 1.0})
        conv.on_event({"event": "advert", "key": ROOM_B, "name": "Annex", "type": "room", "hops": 1, "t": 1.0})
        self.addCleanup(conv.close)
        return conv

    def states(self, text):
        """Every state the pages were told a post had, in order."""
        return [p["state"] for kind, p in self.told if kind == "post" and p["text"] == text]


class History(unittest.TestCase):
    def setUp(self):
        from roomweb import history
        self.h = history
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, "history")

    def tearDown(self):
        self.tmp.cleanup()

    def own(self, text, t):
        return {"id": "o-" + text, "room": ROOM_A, "own": True, "author": ME[:8], "name": "alice", "system": False,
                "time": t, "text": text, "state": "queued"}

    def pushed(self, text, t, room=ROOM_A):
        return {"id": self.h.received_id(room, BOB[:8], t, text), "room": room, "own": False, "author": BOB[:8],
                "name": "bob", "system": False, "time": t, "text": text, "state": "received"}

    def test_a_reload_shows_each_posts_newest_form_and_a_torn_line_is_dropped(self):
        h = self.h.History(self.path)
        h.load()
        h.add(self.own("first", 100))
        h.update("o-first", state="sent")
        h.update("o-first", state="acked")
        h.add(self.pushed("hi alice", 101))
        self.assertIsNone(h.add(self.pushed("hi alice", 101)), "a post pushed again is the same post")
        h.add(self.pushed("in the other room", 50, room=ROOM_B))
        with open(self.path, "ab") as f:
            f.write(b'{"id":"o-cut","room":"' + ROOM_A.encode() + b'","own":tr')  # a crash in mid-line

        again = self.h.History(self.path)
        self.assertEqual(again.load(), 1)
        self.assertEqual([(p["text"], p["state"]) for p in again.posts(ROOM_A)],
                         [("first", "acked"), ("hi alice", "received")])
        self.assertEqual(again.newest_received(ROOM_A), 101)
        self.assertEqual(again.newest_received(ROOM_B), 50)
        # Written anew: the cut line and the superseded forms are gone, and only its owner reads it.
        with open(self.path, "rb") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 3)
        self.assertTrue(all(json.loads(line)["id"] for line in lines))
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        self.assertFalse(os.path.exists(self.path + ".tmp"))
        # A post added after the reload comes after those before it.
        again.add(self.own("second", 101))
        self.assertEqual([p["text"] for p in again.posts(ROOM_A)], ["first", "hi alice", "second"])

    def test_lines_that_are_not_its_posts_are_skipped(self):
        good = dict(self.own("kept", 5), seq=0)
        bad = [dict(good, id="x1", room="lounge"), dict(good, id="x2", state="eaten"), dict(good, id="x3", time="5"),
               dict(good, id="x4", text="x" * 601), {"id": "x5"}, [1, 2],
               dict(good, id="x6", receipts={"delivered": "2", "of": 3, "post_time": 1, "to": [], "not_yet": []}),
               dict(good, id="x7", receipts={"delivered": 1, "of": 1, "post_time": 1, "to": [{"b": 1}],
                                             "not_yet": []})]
        with open(self.path, "w") as f:
            for p in [good] + bad:
                f.write(json.dumps(p) + "\n")
            f.write("\xff not json\n")
        h = self.h.History(self.path)
        self.assertEqual(h.load(), len(bad) + 1)
        self.assertEqual([p["id"] for p in h.posts(ROOM_A)], ["o-kept"])

    def test_the_oldest_posts_leave_but_never_an_own_post_still_waiting(self):
        old = self.h.MAX_PER_ROOM
        self.h.MAX_PER_ROOM = 3
        self.addCleanup(setattr, self.h, "MAX_PER_ROOM", old)
        h = self.h.History(self.path)
        h.load()
        h.add(self.own("waiting", 1))
        for t in range(2, 8):
            h.add(self.pushed("p%d" % t, t))
        again = self.h.History(self.path)
        again.load()
        self.assertEqual([p["text"] for p in again.posts(ROOM_A)], ["waiting", "p6", "p7"])


class OwnPosts(Base):
    async def test_from_queued_to_acked_and_waiting_while_the_room_is_away(self):
        conv = self.conversation()
        await conv.choose(ROOM_A)
        await conv.log_in("corvo")
        conv.post("one")
        await settle()
        self.assertEqual(self.states("one"), ["queued", "sent", "acked"])

        # The room stops answering: the post is not acked, and the next one waits for the room.
        self.client.post_fails = True
        conv.post("two")
        await settle()
        self.assertEqual(self.states("two"), ["queued", "sent", "unacked"])
        self.assertFalse(conv.session()["reachable"])
        conv.post("three")
        await settle()
        self.assertEqual(self.states("three"), ["queued"])
        self.assertEqual(self.client.sent("post"), ["post one", "post two"])
        self.assertEqual(conv.session()["waiting"], 2)

        # The room is heard again (a post it pushes): a login first (the room may have restarted), with
        # the newest post received, then what waited, oldest first.
        self.client.post_fails = False
        self.client.lines.clear()
        conv.on_event(received(ROOM_A, BOB, NOW + 500, "I am back"))
        await settle()
        self.assertEqual(self.client.lines, ["login corvo %d" % (NOW + 500), "post two", "post three"])
        self.assertEqual(self.states("two")[-1], "acked")
        self.assertEqual(self.states("three"), ["queued", "sent", "acked"])
        told = [p for kind, p in self.told if kind == "session"][-1]
        self.assertEqual((told["reachable"], told["waiting"]), (True, 0))  # what the pages were told last

        # Everything is in the folder, as the page showed it.
        from roomweb import history
        again = history.History(self.path)
        again.load()
        self.assertEqual([(p["text"], p["state"]) for p in again.posts(ROOM_A)],
                         [("one", "acked"), ("two", "acked"), ("three", "acked"), ("I am back", "received")])

    async def test_a_later_try_logs_in_again_and_backs_off_while_nothing_answers(self):
        conv = self.conversation(retry_first_s=0.05)
        await conv.choose(ROOM_A)
        await conv.log_in("corvo")
        self.client.post_fails = True
        conv.post("lost")
        await asyncio.sleep(0.02)
        self.assertEqual(self.states("lost")[-1], "unacked")
        self.client.post_fails = False
        self.client.lines.clear()
        await asyncio.sleep(0.2)
        self.assertEqual(self.client.lines[:2], ["login corvo 0", "post lost"])
        self.assertEqual(self.states("lost")[-1], "acked")

    async def test_a_post_the_room_refuses_is_not_sent_again_and_holds_nothing_up(self):
        conv = self.conversation(retry_first_s=0.05)
        await conv.choose(ROOM_A)
        await conv.log_in("corvo")
        self.client.post_refused = True
        conv.post("too many")
        conv.post("after it")
        await asyncio.sleep(0.2)
        self.assertEqual(self.states("too many"), ["queued", "sent", "refused"])
        self.assertEqual(self.states("after it")[-1], "acked")
        self.assertEqual(self.client.sent("post"), ["post too many", "post after it"])
        self.assertTrue(conv.session()["reachable"])
        self.assertEqual(conv.session()["waiting"], 0)

    async def test_posts_wait_for_a_login(self):
        conv = self.conversation()
        await conv.choose(ROOM_A)
        conv.post("before the login")
        await settle()
        self.assertEqual(self.client.sent("post"), [])
        await conv.log_in("corvo")
        await settle()
        self.assertEqual(self.client.sent("post"), ["post before the login"])

    async def test_texts_the_room_cannot_take_are_refused(self):
        from roomweb.conversation import Refused
        conv = self.conversation()
        with self.assertRaises(Refused):
            conv.post("no room chosen yet")
        await conv.choose(ROOM_A)
        for text, why in [("", "nothing"), ("   ", "nothing"), ("two\nlines", "one line"), ("a\rb", "one line"),
                          ("tab\there", "one line"), ("x" * 151, "at most 150"), ("é" * 76, "at most 150")]:
            with self.assertRaises(Refused, msg=repr(text)) as e:
                conv.post(text)
            self.assertIn(why, e.exception.message)
        self.assertEqual(conv.post("  " + "é" * 75 + "  ")["text"], "é" * 75)  # 150 bytes: taken
        self.assertEqual(self.history.posts(ROOM_A)[0]["state"], "queued")


def told(t, text, to, not_yet):
    return {"post_time": t, "text": text, "delivered": len(to), "of": len(to) + len(not_yet), "to": to,
            "not_yet": not_yet}


class Receipts(Base):
    CLIENTS = [{"key_prefix": BOB[:8], "name": "bob", "held": False},
               {"key_prefix": "73376f95", "name": "", "held": True}]

    def receipts(self):
        return {p["text"]: p.get("receipts") for p in self.history.posts(ROOM_A) if p["own"]}

    async def test_after_an_ack_the_room_is_asked_until_each_post_reached_everyone(self):
        conv = self.conversation(receipts_after_s=0.02)
        await conv.choose(ROOM_A)
        await conv.log_in("corvo")
        # Newest first, by the room's own time and the start of the text (20 bytes); a post the room
        # holds of this key that this page never wrote (the command line's) is not ours to mark.
        self.client.receipts = (self.CLIENTS, [told(900, "a longer post whose", [], [0, 1]),
                                               told(800, "from the command li", [0, 1], []),
                                               told(700, "same", [0], [1])])
        for text in ("same", "same", "a longer post whose start the room tells"):
            conv.post(text)
            await settle()
        await asyncio.sleep(0.1)
        self.assertEqual(self.client.sent("receipts")[:1], ["receipts 32"])
        got = [p.get("receipts") for p in self.history.posts(ROOM_A)]
        self.assertIsNone(got[0], "the older of two same texts: the room no longer holds it")
        self.assertEqual((got[1]["delivered"], got[1]["of"], got[1]["to"], got[1]["not_yet"]),
                         (1, 2, ["bob"], ["73376f95"]))
        self.assertEqual((got[2]["delivered"], got[2]["of"]), (0, 2))

        # Later answers name the posts by the room's time: the text no longer has to match.
        self.client.receipts = (self.CLIENTS, [told(900, "", [0, 1], []), told(700, "", [0, 1], [])])
        asked = len(self.client.sent("receipts"))
        await asyncio.sleep(0.3)
        self.assertEqual([(r or {}).get("delivered") for r in (p.get("receipts") for p in
                                                                 self.history.posts(ROOM_A))], [None, 2, 2])
        # Everyone has everything: no more asks.
        asked = len(self.client.sent("receipts"))
        await asyncio.sleep(0.3)
        self.assertEqual(len(self.client.sent("receipts")), asked)

        # The receipts are in the folder with the post.
        from roomweb import history
        again = history.History(self.path)
        self.assertEqual(again.load(), 0)
        self.assertEqual(again.posts(ROOM_A)[2]["receipts"]["to"], ["bob", "73376f95"])

    async def test_a_room_that_does_not_answer_is_asked_only_by_the_page(self):
        from roomweb.conversation import Refused
        conv = self.conversation(receipts_after_s=0.02)
        await conv.choose(ROOM_A)
        with self.assertRaises(Refused):
            await conv.ask_receipts()  # not logged in: nothing is asked
        await conv.log_in("corvo")
        conv.post("one")
        await asyncio.sleep(0.1)
        self.assertEqual(len(self.client.sent("receipts")), 1)
        conv.post("two")
        await asyncio.sleep(0.1)
        self.assertEqual(len(self.client.sent("receipts")), 1, "a silent room costs each post a wait")
        with self.assertRaises(Refused):
            await conv.ask_receipts()
        self.client.receipts = (self.CLIENTS[:1], [told(2, "two", [0], []), told(1, "one", [0], [])])
        self.assertEqual(await conv.ask_receipts(), 2)
        self.assertEqual({t: r["delivered"] for t, r in self.receipts().items()}, {"one": 1, "two": 1})


class RoomsAndLogins(Base):
    async def test_a_room_is_chosen_by_its_name_until_the_name_is_pinned(self):
        from roomweb.conversation import Refused
        conv = self.conversation()
        await conv.choose(ROOM_A)
        self.assertEqual(self.client.sent("room"), ["room Lounge"])  # so that the name is pinned to the key
        conv.on_event({"event": "rooms", "nodes": [{"key": ROOM_A, "name": "Lounge", "type": "room", "pinned": True}]})
        await conv.choose(ROOM_A)
        await conv.choose(ROOM_B, by_key=True)
        conv.on_event({"event": "advert", "key": "E0" * 32, "name": "The Hall", "type": "room", "t": 2.0})
        self.client.answer = lambda line: ({"event": "rooms", "nodes": []} if line == "rooms"
                                           else {"event": "room", "room": line.split()[1]})
        await conv.choose("E0" * 32)
        self.assertEqual(self.client.sent("room")[1:], ["room " + ROOM_A, "room " + ROOM_B, "room " + "E0" * 32])

        self.client.answer = lambda line: {"event": "error", "command": "room", "keys": [ROOM_A, "F1" * 32],
                                           "message": "'Lounge' was pinned to ... but ... now calls itself so too"}
        with self.assertRaises(Refused) as e:
            await conv.choose("F1" * 32)
        self.assertEqual(e.exception.keys, [ROOM_A, "F1" * 32])
        self.assertEqual(conv.room, "E0" * 32)

    async def test_a_password_goes_only_to_the_room_it_worked_for(self):
        from roomweb.conversation import Refused
        conv = self.conversation()
        await conv.choose(ROOM_A)
        await conv.log_in("corvo")
        await conv.choose(ROOM_B)
        await settle()
        self.assertEqual(self.client.sent("login"), ["login corvo 0"])
        self.assertEqual(conv.session()["login"]["state"], "out")
        for bad in ("", "two words", "x" * 121):
            with self.assertRaises(Refused):
                await conv.log_in(bad)
        with self.assertRaises(Refused) as e:
            await conv.log_in("wrong")
        self.assertEqual(e.exception.message, "no answer from the room")
        self.assertEqual(conv.session()["login"]["state"], "failed")
        # Back in the first room, its own password logs in again by itself.
        await conv.choose(ROOM_A)
        await settle()
        self.assertEqual(self.client.sent("login")[-1], "login corvo 0")
        self.assertEqual(conv.session()["login"]["state"], "in")

    async def test_a_room_heard_only_after_the_client_gave_up_is_taken_when_it_is(self):
        conv = self.conversation(password="corvo")
        self.client.unheard.add("Lounge")
        await conv.start("Lounge")
        self.assertIsNone(conv.room)
        self.assertIn("not heard yet", [p["text"] for kind, p in self.told if kind == "notice"][-1])
        conv.on_event({"event": "room", "room": ROOM_A, "name": "Lounge", "pinned_now": True, "late": True})
        await settle()
        self.assertEqual(conv.room, ROOM_A)
        self.assertEqual(conv.login["state"], "in")
        self.assertEqual(self.client.sent("login"), ["login corvo 0"])
        # A late one never takes the place of a room chosen.
        conv.on_event({"event": "room", "room": ROOM_B, "name": "Annex", "pinned_now": False, "late": True})
        await settle()
        self.assertEqual(conv.room, ROOM_A)

    async def test_the_command_lines_password_is_tried_on_the_room_chosen(self):
        conv = self.conversation(password="corvo", from_start=True)
        self.history.add({"id": "r-1", "room": ROOM_A, "own": False, "author": BOB[:8], "name": "", "system": False,
                          "time": NOW, "text": "old", "state": "received"})
        await conv.start("Lounge")
        await settle()
        self.assertEqual(self.client.lines, ["rooms", "room Lounge", "rooms", "login corvo 0", "advert"])
        self.assertEqual(conv.session()["login"]["state"], "in")

    async def test_the_rooms_advert_logs_in_again_and_another_rooms_does_not(self):
        conv = self.conversation()
        await conv.choose(ROOM_A)
        await conv.log_in("corvo")
        conv.on_event(received(ROOM_A, BOB, NOW + 100, "hello"))
        conv.on_event(received(ROOM_A, BOB, NOW + 100, "hello"))  # pushed again: shown once
        self.client.lines.clear()
        conv.on_event({"event": "advert", "key": ROOM_B, "name": "Annex", "type": "room", "t": 3.0})
        await settle()
        self.assertEqual(self.client.lines, [])
        conv.on_event({"event": "advert", "key": ROOM_A, "name": "Lounge", "type": "room", "t": 3.0})
        await settle()
        self.assertEqual(self.client.lines, ["login corvo %d" % (NOW + 100)])
        self.assertEqual([p["text"] for p in self.history.posts(ROOM_A)], ["hello"])


CHILD = textwrap.dedent("""
    import json, sys
    def say(**ev):
        print(json.dumps(ev), flush=True)
    print("not JSON: shown as a warning", flush=True)
    say(event="ready", key="%s")
    for line in sys.stdin:
        word = line.split()[0]
        if word == "post":
            say(event="advert", key="%s", name="Lounge", type="room")
            say(event="posted", text=line[5:].strip())
        elif word == "die":
            say(event="error", command="start", message="the medium is gone")
            sys.exit(69)
    """ % (ME, ROOM_A))


class ChildProcess(unittest.IsolatedAsyncioTestCase):
    async def test_a_command_ends_with_its_event_and_the_end_of_the_client_is_told(self):
        from roomweb import client as rc
        events = []
        child = rc.ClientProcess([sys.executable, "-c", CHILD], events.append)
        ready = await child.start()
        self.assertEqual(ready["key"], ME)
        ev = await asyncio.wait_for(child.run("post hello", rc.POST), 10)
        self.assertEqual(ev["text"], "hello")
        self.assertEqual([e["event"] for e in events], ["advert", "posted"])  # what came before it, too
        with self.assertRaises(rc.ClientGone) as e:
            await asyncio.wait_for(child.run("die", rc.POST), 10)
        self.assertEqual(e.exception.status, 69)
        self.assertEqual(e.exception.message, "the medium is gone")
        with self.assertRaises(rc.ClientGone):
            await child.run("post again", rc.POST)
        await child.stop()

    async def test_a_client_that_cannot_start_says_why(self):
        from roomweb import client as rc
        code = "import json; print(json.dumps({'event': 'error', 'message': 'DIR is in use'})); raise SystemExit(1)"
        child = rc.ClientProcess([sys.executable, "-c", code], lambda ev: None)
        with self.assertRaises(rc.ClientGone) as e:
            await child.start()
        self.assertEqual((e.exception.status, e.exception.message), (1, "DIR is in use"))


class Page(Base):
    async def asyncSetUp(self):
        from aiohttp import ClientSession
        from roomweb import server
        self.conv = self.conversation()
        await self.conv.choose(ROOM_A)
        self.servers = {}
        for remote in (False, True):
            web_server = server.WebServer(self.conv, allow_remote=remote)
            runner, listening, port = await server.listen(web_server, "127.0.0.1", 0)
            self.servers[remote] = (web_server, runner, listening, port)
        self.http = ClientSession()

    async def asyncTearDown(self):
        await self.http.close()
        for web_server, runner, listening, _ in self.servers.values():
            web_server.close()
            listening.close()
            await runner.cleanup()

    async def get(self, path, host, remote=False):
        port = self.servers[remote][3]
        host = host % port if "%d" in host else host
        async with self.http.get("http://127.0.0.1:%d%s" % (port, path), headers={"Host": host}) as r:
            return r.status, dict(r.headers), await r.read()

    async def post(self, body, origin=None, kind="application/json", remote=False):
        port = self.servers[remote][3]
        headers = {"Host": "127.0.0.1:%d" % port, "Content-Type": kind}
        if origin:
            headers["Origin"] = origin % port if "%d" in origin else origin
        async with self.http.post("http://127.0.0.1:%d/api/post" % port, data=body, headers=headers) as r:
            return r.status, await r.text()

    async def test_it_answers_only_to_an_address_and_takes_changes_only_from_itself(self):
        for host, remote, status in [("127.0.0.1:%d", False, 200), ("localhost:%d", False, 200),
                                     ("[::1]:%d", False, 200), ("127.0.0.1", False, 200),
                                     ("rebound.example:%d", False, 403), ("192.168.1.5:%d", False, 403),
                                     ("192.168.1.5:%d", True, 200), ("[fe80::1]:%d", True, 200),
                                     ("rebound.example:%d", True, 403), ("127.0.0.1.example:%d", True, 403)]:
            got, headers, _ = await self.get("/", host, remote)
            self.assertEqual(got, status, (host, remote))
        _, headers, body = await self.get("/", "127.0.0.1:%d")
        self.assertIn("script-src 'self'", headers["Content-Security-Policy"])
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertNotIn(b"<script>", body)  # no inline script: the policy allows none

        body = json.dumps({"text": "from the page"})
        self.assertEqual((await self.post(body, origin="http://evil.example"))[0], 403)
        self.assertEqual((await self.post(body, origin="http://127.0.0.1:%d", kind="text/plain"))[0], 415)
        self.assertEqual((await self.post("text=hi", kind="application/x-www-form-urlencoded"))[0], 415)
        self.assertEqual((await self.post("{not json"))[0], 400)
        self.assertEqual((await self.post(json.dumps({"text": 5})))[0], 400)
        self.assertEqual([p["text"] for p in self.history.posts(ROOM_A)], [])
        status, text = await self.post(body, origin="http://127.0.0.1:%d")
        self.assertEqual(status, 200, text)
        self.assertEqual([p["text"] for p in self.history.posts(ROOM_A)], ["from the page"])
        status, text = await self.post(json.dumps({"text": "x" * 200}))
        self.assertEqual(json.loads(text)["ok"], False)

    async def test_a_page_gets_everything_then_each_change(self):
        self.conv.on_event(received(ROOM_A, BOB, NOW + 100, "<img src=x onerror=alert(1)>"))
        port = self.servers[False][3]
        async with self.http.get("http://127.0.0.1:%d/events" % port) as r:
            self.assertEqual(r.headers["Content-Type"], "text/event-stream")

            async def event():
                kind = data = None
                while True:
                    line = (await asyncio.wait_for(r.content.readline(), 5)).decode().rstrip("\n")
                    if line.startswith("event: "):
                        kind = line[7:]
                    elif line.startswith("data: "):
                        data = json.loads(line[6:])
                    elif not line and kind:
                        return kind, data
            kind, snap = await event()
            self.assertEqual(kind, "snapshot")
            self.assertEqual(snap["session"]["room"], ROOM_A)
            self.assertEqual([p["text"] for p in snap["posts"]], ["<img src=x onerror=alert(1)>"])
            self.conv.post("live")
            seen = [await event() for _ in range(2)]
            self.assertIn(("post", "live"), [(k, d.get("text")) for k, d in seen])


if __name__ == "__main__":
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        print("skipped: Python's aiohttp is missing for %s (Debian's python3-aiohttp)" % sys.executable)
        sys.exit(SKIP)
    unittest.main()
