"""What the view has seen of the air, gathered into ticks: a tick holds every transmission and reception
outcome of a short interval (up to a cap of detailed receptions) and each node's counts in it, so the
page draws and counts per tick instead of per datagram. The last minutes of ticks are kept for pages
that join late or scrub back; each node's last frames are kept for when a person clicks it. A node the
topology does not list is forgotten once it has been silent for the whole history, and at most
MAX_NODES are known at once (the one silent longest gives its place up)."""

import collections
import json

from .meshframe import origin_hash
from .topology import layout

# Outcome codes in ticks; the medium tells all but "below the floor", which the view derives from the
# links. "refused" is a transmission the medium did not carry, reported with the sender as the receiver.
INTACT, COLLIDED, MISSED, BELOW_FLOOR, LOST, REFUSED = range(6)
OUTCOME_CODES = {"intact": INTACT, "corrupted": COLLIDED, "missed": MISSED, "lost": LOST, "refused": REFUSED}
OUTCOME_NAMES = ["intact", "collided", "missed while sending", "below the floor", "lost to a held receiver",
                 "refused by the medium"]
# A node's counts in a tick: frames sent, their airtime in µs, then receptions by outcome code (the
# last: its own frames the medium refused).
SENT, AIRTIME_US, HEARD = 0, 1, 2
COUNTS = HEARD + len(OUTCOME_NAMES)
MAX_NODES = 20000
SWEEP_EVERY_S = 5.0  # how often silent nodes are looked for


def snr_floor(sf):
    """Lowest SNR (dB) at which a frame of this spreading factor is demodulated."""
    return -2.5 * (sf - 4)


def new_counts():
    return [0] * COUNTS


def duty_entry(d):
    """A station's use of its duty-cycle band as a tick carries it: [share of the hour (%), the band's
    limit (%, None outside every band), frames over the limit so far, the band]."""
    if d["band"] is None:
        return [round(100.0 * d["hour_airtime_us"] / 3.6e9, 4), None, 0, "outside every band"]
    return [round(100.0 * d["hour_airtime_us"] / 3.6e9, 4), d["limit_ppm"] / 1e4, d["breaches"],
            "%.3f-%.3f MHz" % (d["band"][0] / 1e6, d["band"][1] / 1e6)]


class Tick:
    __slots__ = ("t", "tx", "rx", "rx_more", "counts", "missing", "duty", "_json")

    def __init__(self, t=0.0):
        self.t = t  # medium time (s) at the tick's end
        self.tx = []  # [frame, sender, type, route, airtime ms, length, start s]
        self.rx = []  # [frame, sender, receiver, outcome code, snr, time s]
        self.rx_more = 0  # receptions counted but not listed (over the cap)
        self.counts = {}  # node id -> new_counts()
        self.missing = 0  # frames of the medium the view never got
        self.duty = {}  # node id -> duty_entry(), for nodes whose use of their band changed
        self._json = None

    def json(self):
        """The tick as compact JSON (bytes), made once."""
        if self._json is None:
            self._json = json.dumps(self.as_dict(), separators=(",", ":")).encode()
        return self._json

    def as_dict(self):
        d = {"t": round(self.t, 3), "tx": self.tx, "rx": self.rx, "rx_more": self.rx_more,
             "counts": {str(k): v for k, v in self.counts.items()}, "missing": self.missing}
        if self.duty:
            d["duty"] = {str(k): v for k, v in self.duty.items()}
        return d

    def merged_into(self, later, cap):
        """One tick holding this one and the later one: counts are summed, lists kept up to the cap."""
        m = Tick(later.t)
        m.tx = (self.tx + later.tx)[:cap]
        rx = self.rx + later.rx
        m.rx = rx[:cap]
        m.rx_more = self.rx_more + later.rx_more + max(0, len(rx) - cap)
        m.counts = {k: list(v) for k, v in self.counts.items()}
        for k, v in later.counts.items():
            c = m.counts.setdefault(k, new_counts())
            for i, x in enumerate(v):
                c[i] += x
        m.missing = self.missing + later.missing
        m.duty = dict(self.duty)
        m.duty.update(later.duty)
        return m


class AirState:
    def __init__(self, topology, labels=None, history_s=300.0, rx_cap=2000, frames_per_node=30):
        self.topology = topology
        self.labels = dict(topology.names)
        self.labels.update(labels or {})
        self.history_s = history_s
        self.rx_cap = rx_cap
        self.nodes = set(topology.node_ids())
        self.fixed = frozenset(self.nodes)  # the topology's: never forgotten
        self.last_heard = collections.OrderedDict()  # node id -> medium time (s) last heard, oldest first
        self._latest_t = 0.0  # the medium time of the latest report
        self._swept_t = 0.0
        self.learned = {}  # (sender, receiver) -> SNR heard, for pairs the topology does not list
        self._learned_of = collections.defaultdict(set)  # node id -> its pairs in learned
        self.positions = {}
        self.layout_dirty = True
        self.nodes_version = 0
        self.frames = collections.OrderedDict()  # frame id -> (sender, sf, type, start, payload)
        self.frames_kept = 20000
        self.recent = collections.defaultdict(lambda: collections.deque(maxlen=frames_per_node))
        # (end time, JSON) of the ticks kept: as bytes, so that minutes of them are not millions of
        # objects for the garbage collector to walk.
        self.history = collections.deque()
        self.history_bytes = 0
        self.history_cap = 128 << 20  # at most this much of them, however busy the air
        self.tick = Tick()
        self.epoch_us = None  # medium time of the view's zero
        self.origin_t = None  # when the scenario's script began (s since the view's zero), once told
        self.last_frame_id = None
        self.totals = {"tx": 0, "rx": 0, "missing": 0, "refused": 0}
        self._below_lists = {}  # (sender, sf) -> [(receiver, snr)]
        self.causes = collections.OrderedDict()  # (frame, receiver) -> why it failed, in words
        self.duty = {}  # node id -> its latest duty_entry()
        self.hashes = {}  # node id -> its one-byte hash ("C4"), as its own frames show it

    # ---- what the medium tells ----------------------------------------------------------------

    def _t(self, time_us):
        if self.epoch_us is None:
            self.epoch_us = time_us
        self._latest_t = (time_us - self.epoch_us) / 1e6
        return self._latest_t

    def _node(self, node_id, t):
        if node_id not in self.nodes:
            if len(self.last_heard) >= MAX_NODES:
                self._forget(next(iter(self.last_heard)))
            self.nodes.add(node_id)
            self.layout_dirty = True
            self.nodes_version += 1
            self._below_lists.clear()
        if node_id not in self.fixed:
            self.last_heard[node_id] = t
            self.last_heard.move_to_end(node_id)

    def _forget(self, node_id):
        """Everything known of a node the topology does not list."""
        del self.last_heard[node_id]
        self.nodes.discard(node_id)
        self.recent.pop(node_id, None)
        self.positions.pop(node_id, None)
        self.duty.pop(node_id, None)
        self.hashes.pop(node_id, None)
        for pair in self._learned_of.pop(node_id, ()):
            if self.learned.pop(pair, None) is not None:
                other = pair[1] if pair[0] == node_id else pair[0]
                self._learned_of[other].discard(pair)
        self.layout_dirty = True
        self.nodes_version += 1
        self._below_lists.clear()

    def forget_silent(self, now_t):
        """Forgets the nodes silent for the whole history."""
        while self.last_heard:
            node_id, t = next(iter(self.last_heard.items()))
            if t >= now_t - self.history_s:
                break
            self._forget(node_id)

    def _counts(self, node_id):
        c = self.tick.counts.get(node_id)
        if c is None:
            c = self.tick.counts[node_id] = new_counts()
        return c

    def on_tx(self, r):
        sender, frame = r["sender"], r["frame"]
        t = self._t(r["time_us"])
        self._node(sender, t)
        if self.last_frame_id is not None and frame > self.last_frame_id + 1:
            self.tick.missing += frame - self.last_frame_id - 1
            self.totals["missing"] += frame - self.last_frame_id - 1
        if self.last_frame_id is None or frame > self.last_frame_id:
            self.last_frame_id = frame
        self.totals["tx"] += 1
        airtime_ms = r["airtime_us"] / 1000.0
        self.tick.tx.append([frame, sender, r["type"], r["route"], round(airtime_ms, 1), r["len"], round(t, 4)])
        c = self._counts(sender)
        c[SENT] += 1
        c[AIRTIME_US] += r["airtime_us"]
        payload = r.get("payload", b"")
        h = origin_hash(payload)
        if h is not None and self.hashes.get(sender) != "%02X" % h:
            self.hashes[sender] = "%02X" % h
            self.nodes_version += 1
        self.frames[frame] = (sender, r["sf"], r["type"], t, payload, airtime_ms)
        if len(self.frames) > self.frames_kept:
            self.frames.popitem(last=False)
        self.recent[sender].append((t, frame, "sent", sender, None, None))
        # Receivers the medium reports nothing for, because the link is too weak at this spreading factor.
        end = t + airtime_ms / 1000.0
        for receiver, snr in self._below(sender, r["sf"]):
            self._reception(frame, sender, receiver, BELOW_FLOOR, snr, end)

    def on_rx(self, r):
        """One outcome the medium reported; False (and nothing counted) for an outcome it does not know."""
        code = OUTCOME_CODES.get(r["outcome"])
        if code is None:
            return False
        frame, receiver = r["frame"], r["receiver"]
        t = self._t(r["time_us"])
        known = self.frames.get(frame)
        sender = known[0] if known else None
        if code == REFUSED:  # reported with the sender as the receiver: its frame reached nobody
            self._node(receiver, t)
            self.totals["refused"] += 1
            self._reception(frame, receiver, receiver, REFUSED, r["snr"], t)
            return True
        self._node(receiver, t)
        self.totals["rx"] += 1
        if sender is not None and (sender, receiver) not in self.topology.links \
                and self.learned.get((sender, receiver)) != r["snr"]:
            self.learned[(sender, receiver)] = r["snr"]
            self._learned_of[sender].add((sender, receiver))
            self._learned_of[receiver].add((sender, receiver))
            self.nodes_version += 1
        self._reception(frame, sender, receiver, code, r["snr"], t)
        return True

    def on_cause(self, frame, receiver, text):
        """Why a reception failed (the medium's reception models), in words: told to a person who looks
        at the receiver's frames."""
        self.causes[(frame, receiver)] = text
        if len(self.causes) > self.frames_kept:
            self.causes.popitem(last=False)

    def on_duty(self, r):
        station = r["station"]
        self._node(station, self._t(r["time_us"]) if "time_us" in r else self._latest_t)
        self.duty[station] = self.tick.duty[station] = duty_entry(r)

    def _reception(self, frame, sender, receiver, code, snr, t):
        if len(self.tick.rx) < self.rx_cap:
            self.tick.rx.append([frame, sender, receiver, code, snr, round(t, 4)])
        else:
            self.tick.rx_more += 1
        self._counts(receiver)[HEARD + code] += 1
        self.recent[receiver].append((t, frame, "refused" if code == REFUSED else "heard", sender, code, snr))

    def _below(self, sender, sf):
        key = (sender, sf)
        found = self._below_lists.get(key)
        if found is None:
            floor = snr_floor(sf)
            topo = self.topology
            found = [(n, snr) for n, snr in topo.links_from(sender) if snr < floor]
            if topo.default_snr is not None and topo.default_snr < floor:
                listed = {n for n, _ in topo.links_from(sender)}
                found += [(n, topo.default_snr) for n in self.nodes if n != sender and n not in listed]
            self._below_lists[key] = found
        return found

    # ---- ticks ------------------------------------------------------------------------------------

    def close_tick(self, now_t):
        """Ends the current tick at medium time now_t (s since the view's zero) and keeps it."""
        tick = self.tick
        tick.t = now_t
        self.tick = Tick()
        self.history.append((now_t, tick.json()))
        self.history_bytes += len(tick.json())
        while self.history and (self.history[0][0] < now_t - self.history_s or self.history_bytes > self.history_cap):
            self.history_bytes -= len(self.history.popleft()[1])
        if now_t - self._swept_t >= SWEEP_EVERY_S or now_t < self._swept_t:
            self._swept_t = now_t
            self.forget_silent(now_t)
        return tick

    def now_t(self, medium_now_us):
        return self._t(medium_now_us)

    def set_origin(self, medium_us):
        """The medium's time (µs) at which the scenario's script began: the page then counts from it, as
        the scenario's summary and picture do."""
        if self.epoch_us is None:
            self.epoch_us = medium_us
        self.origin_t = round((medium_us - self.epoch_us) / 1e6, 6)

    def clock(self):
        """What the page needs to show times as the medium and the script count them."""
        return {"epoch_s": None if self.epoch_us is None else self.epoch_us / 1e6, "origin_s": self.origin_t}

    # ---- the nodes and their frames -----------------------------------------------------------------

    def graph(self):
        """The nodes with their places, and the links: those of the topology, and those heard."""
        if self.layout_dirty:
            fixed = {i: p for i, p in self.topology.positions.items() if i in self.nodes}
            pairs = list(self.topology.links) + list(self.learned)
            self.positions = layout(self.nodes, pairs, fixed)
            self.layout_dirty = False
        nodes = [[i, self.labels.get(i, "node %d" % i), round(self.positions[i][0], 5),
                  round(self.positions[i][1], 5), self.hashes.get(i)] for i in sorted(self.nodes)]
        links = []
        for (a, b), snr in self.topology.links.items():
            if a < b or (b, a) not in self.topology.links:
                links.append([a, b, snr, (b, a) in self.topology.links, False])
        for (a, b), snr in self.learned.items():
            if a < b or (b, a) not in self.learned:
                links.append([a, b, snr, (b, a) in self.learned, True])
        return {"nodes": nodes, "links": links}

    def node_frames(self, node_id, decode):
        """A node's last frames, newest first, each decoded with decode(payload)."""
        out = []
        for t, frame, direction, sender, code, snr in reversed(self.recent.get(node_id, ())):
            known = self.frames.get(frame)
            item = {"t": round(t, 3), "frame": frame, "direction": direction,
                    "sender": sender, "sender_label": self.labels.get(sender, "node %s" % sender)}
            if code is not None:
                item["outcome"] = OUTCOME_NAMES[code]
                item["snr"] = snr
                why = self.causes.get((frame, node_id))
                if why:
                    item["why"] = why
            if known:
                item["airtime_ms"] = known[5]
                item["length"] = len(known[4])
                item.update(decode(known[4]))
            out.append(item)
        return out
