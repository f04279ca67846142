"""The conversation kept in the client's folder (DIR/history): every post of every room the web client
received or wrote, with the state of its own posts, so that a reload and a restart show it all again.

One JSON object per line. A post is appended when it is new and again whenever it changes (its state,
its receipts); the last line of a post wins. Each line is written whole and flushed to the disk before
the change counts. A line cut short by a crash is skipped on loading, and the file is then written anew
(to a temporary file, flushed, renamed over the old one, the folder flushed), as it is when it holds
more than twice as many lines as posts. At most MAX_PER_ROOM posts are kept per room: the oldest leave
the file when it is next written anew. The file is the user's own (mode 0600)."""

import hashlib
import json
import os
import re

MAX_PER_ROOM = 2000
MAX_TEXT = 600  # characters: a post is at most 150 bytes; anything longer is not ours
STATES = ("queued", "sent", "acked", "unacked", "refused", "received")
WAITING = ("queued", "sent", "unacked")  # own posts the room has not acknowledged yet
_KEY = re.compile(r"^[0-9A-F]{64}$")
_PREFIX = re.compile(r"^[0-9A-F]{8}$")


def received_id(room, author, time, text):
    """The one id of a pushed post, the same each time the room pushes it."""
    digest = hashlib.sha256(("%s %s %d %s" % (room, author, time, text)).encode("utf-8")).hexdigest()
    return "r-" + digest[:20]


def _valid_receipts(r):
    def count(v):
        return isinstance(v, int) and not isinstance(v, bool) and v >= 0

    def names(v):
        return isinstance(v, list) and all(isinstance(n, str) and len(n) <= 64 for n in v)
    return (isinstance(r, dict) and count(r.get("post_time")) and count(r.get("delivered")) and count(r.get("of"))
            and names(r.get("to")) and names(r.get("not_yet")))


def _valid(post):
    """Whether a line read back is a post as this store writes it."""
    try:
        return (isinstance(post["id"], str) and 0 < len(post["id"]) <= 64
                and _KEY.match(post["room"]) is not None
                and isinstance(post["own"], bool) and isinstance(post["system"], bool)
                and _PREFIX.match(post["author"]) is not None
                and isinstance(post["name"], str) and len(post["name"]) <= 64
                and isinstance(post["time"], int) and not isinstance(post["time"], bool) and post["time"] >= 0
                and isinstance(post["text"], str) and len(post["text"]) <= MAX_TEXT
                and post["state"] in STATES
                and isinstance(post["seq"], int)
                and ("receipts" not in post or _valid_receipts(post["receipts"])))
    except (KeyError, TypeError):
        return False


class History:
    def __init__(self, path):
        self.path = path
        self._posts = {}  # id -> post, in the order first seen
        self._lines = 0
        self._next_seq = 0

    def load(self):
        """Reads the file (a missing one is an empty history); returns the number of lines skipped."""
        bad = 0
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            data = b""
        for raw in data.split(b"\n"):
            if not raw.strip():
                continue
            try:
                post = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                post = None
            if not isinstance(post, dict) or not _valid(post):
                bad += 1
                continue
            self._lines += 1
            self._posts.pop(post["id"], None)  # its newest form takes the place of its last change
            self._posts[post["id"]] = post
            self._next_seq = max(self._next_seq, post["seq"] + 1)
        cut = data and not data.endswith(b"\n")
        if bad or cut or self._lines > 2 * max(len(self._posts), 1) or self._over_limit():
            self._rewrite()
        return bad

    def _over_limit(self):
        count = {}
        for p in self._posts.values():
            count[p["room"]] = count.get(p["room"], 0) + 1
        return any(n > MAX_PER_ROOM for n in count.values())

    def posts(self, room):
        """The room's posts in conversation order: by time, then in the order they became known."""
        return sorted((p for p in self._posts.values() if p["room"] == room), key=lambda p: (p["time"], p["seq"]))

    def waiting(self, room):
        """Own posts of the room not acknowledged yet, oldest first."""
        return [p for p in self.posts(room) if p["own"] and p["state"] in WAITING]

    def get(self, post_id):
        return self._posts.get(post_id)

    def newest_received(self, room):
        """The time of the newest post the room pushed to us: what a login asks to be sent after."""
        return max((p["time"] for p in self._posts.values() if p["room"] == room and not p["own"]), default=0)

    def add(self, post):
        """Stores a new post (its seq is given here); returns it, or None when it is known already."""
        if post["id"] in self._posts:
            return None
        post = dict(post, seq=self._next_seq)
        self._next_seq += 1
        self._write(post)
        return post

    def update(self, post_id, **changes):
        """Changes a post and stores its new form; returns it."""
        post = dict(self._posts[post_id], **changes)
        self._write(post)
        return post

    def _write(self, post):
        line = (json.dumps(post, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, line)
            os.fsync(fd)
        finally:
            os.close(fd)
        self._posts.pop(post["id"], None)
        self._posts[post["id"]] = post
        self._lines += 1
        if self._lines > 2 * len(self._posts) + 64 or self._over_limit():
            self._rewrite()

    def _rewrite(self):
        keep = []
        by_room = {}
        for p in self._posts.values():
            by_room.setdefault(p["room"], []).append(p)
        for posts in by_room.values():
            posts.sort(key=lambda p: (p["time"], p["seq"]))
            # Own posts still waiting for the room are never dropped.
            extra = len(posts) - MAX_PER_ROOM
            for p in posts:
                if extra > 0 and not (p["own"] and p["state"] in WAITING):
                    extra -= 1
                    continue
                keep.append(p)
        keep.sort(key=lambda p: p["seq"])
        self._posts = {p["id"]: p for p in keep}
        tmp = self.path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            with os.fdopen(fd, "wb") as f:
                for p in keep:
                    f.write((json.dumps(p, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8"))
                f.flush()
                os.fsync(f.fileno())
        except BaseException:
            os.unlink(tmp)
            raise
        os.replace(tmp, self.path)
        dfd = os.open(os.path.dirname(os.path.abspath(self.path)), os.O_RDONLY)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)
        self._lines = len(keep)
