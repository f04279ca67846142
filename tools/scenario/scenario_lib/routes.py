"""The way a post went over the air, as the capture shows it: from its author's frame through each relay
to the room, then from the room's push through each relay to the client. A relay sends on what it heard
with its own hop added to the path (or, routed directly, taken off it): what follows the path is the
same bytes all the way, so each hop is found as the frame with those bytes that its sender heard
intact last before sending."""

import bisect

# Route types whose frames carry two transport codes before the path.
_SCOPED = (0, 3)
MAX_HOPS = 16
WINDOW_S = 30.0  # a hop is looked for among the frames heard at most this long before the next


def body(payload):
    """What follows a frame's path (bytes), the same at every hop; None for a frame too short to have it."""
    if len(payload) < 2:
        return None
    pos = 1 + (4 if payload[0] & 3 in _SCOPED else 0)
    if len(payload) <= pos:
        return None
    size, count = (payload[pos] >> 6) + 1, payload[pos] & 0x3F
    pos += 1 + size * count
    return payload[pos:] if size < 4 and len(payload) >= pos else None


class Air:
    """The text frames of a run and who heard each intact, indexed for following posts back."""

    def __init__(self, records):
        self.tx = {}  # frame -> (sender, start t, body)
        for r in records:
            if r["kind"] == "tx" and r.get("type") == "text" and "payload" in r and "frame" in r:
                try:
                    b = body(bytes.fromhex(r["payload"]))
                except ValueError:
                    b = None
                if b is not None:
                    self.tx[r["frame"]] = (r["sender"], r["t"], b)
        heard = {}
        for r in records:
            if r["kind"] == "rx" and r["outcome"] == "intact" and r.get("frame") in self.tx:
                heard.setdefault(r["receiver"], []).append((r["t"], r["frame"]))
        self.heard = {k: sorted(v) for k, v in heard.items()}
        self.times = {k: [t for t, _ in v] for k, v in self.heard.items()}
        self.sent = {}  # sender -> [(start t, frame)]
        for frame, (sender, t, _) in self.tx.items():
            self.sent.setdefault(sender, []).append((t, frame))
        for v in self.sent.values():
            v.sort()

    def _heard_before(self, node, t, text=None):
        """The frames (newest first) this node heard intact ending by t, within the window."""
        times = self.heard.get(node, [])
        i = bisect.bisect_right(self.times.get(node, []), t)
        while i > 0:
            i -= 1
            end, frame = times[i]
            if end < t - WINDOW_S:
                return
            if text is None or self.tx[frame][2] == text:
                yield frame

    def back(self, node, frame, origin, depth=0):
        """The frames (first to last) that carried this frame's body from origin to the one node heard,
        or None when the capture does not show the way."""
        sender, start, text = self.tx[frame]
        if sender == origin:
            return [frame]
        if depth >= MAX_HOPS:
            return None
        for earlier in self._heard_before(sender, start, text):
            way = self.back(sender, earlier, origin, depth + 1)
            if way:
                return way + [frame]
        return None

    def push(self, client, room, arrived):
        """The frames of the room's push a client reported at wall time `arrived`, room first."""
        for frame in self._heard_before(client, arrived + 0.5):
            way = self.back(client, frame, room)
            if way:
                return way
        return None

    def post(self, author, room, sent_at, by):
        """The frames that took an author's post, sent at wall time sent_at, to the room before `by`."""
        for t, frame in self.sent.get(author, []):
            if t < sent_at - 0.5:
                continue
            if t > by:
                break
            text = self.tx[frame][2]
            for heard in self._heard_before(room, by, text):
                way = self.back(room, heard, author)
                if way:
                    return way
        return None

    def route(self, author, room, client, sent_at, arrived):
        """[(node id, wall t)] from the author's frame through the relays and the room to the client, or
        None when the capture does not show it."""
        push = self.push(client, room, arrived)
        if not push:
            return None
        hops = [(self.tx[f][0], self.tx[f][1]) for f in push]
        if author != room:
            post = self.post(author, room, sent_at, self.tx[push[0]][1])
            if not post:
                return None
            hops = [(self.tx[f][0], self.tx[f][1]) for f in post] + hops
        return hops + [(client, arrived)]
