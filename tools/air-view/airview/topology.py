"""What the view knows of the network before anything is sent: the medium's topology file (its links
with their SNR, and the stations' positions when the file has them) and where to draw each node.

Positions are read from the topology's "nodes" list (`{"id": N, "x": .., "y": ..}`, optionally "name")
or its "positions" object (`{"N": [x, y]}` or `{"N": {"x": .., "y": ..}}`); nodes without one are laid
out from the links."""

import collections
import json
import math
import random

# Pairs of nodes the force layout may push apart in all, over all its rounds: it refines the circle for
# small networks only, so that a layout costs little more than a walk over the nodes and links.
FORCE_BUDGET = 60_000


class TopologyError(Exception):
    pass


def _pair(v, what):
    if isinstance(v, dict):
        v = (v.get("x"), v.get("y"))
    if not (isinstance(v, (list, tuple)) and len(v) >= 2 and all(isinstance(c, (int, float)) for c in v[:2])):
        raise TopologyError("%s: a position is [x, y] or {\"x\": .., \"y\": ..}" % what)
    return float(v[0]), float(v[1])


class Topology:
    def __init__(self):
        self.positions = {}  # node id -> (x, y)
        self.names = {}  # node id -> name
        self.links = {}  # (from, to) -> SNR in dB
        self.default_snr = 10.0  # SNR of pairs not listed; None: no link unless listed
        self._from = None

    @classmethod
    def load(cls, path):
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError) as e:
            raise TopologyError("%s: %s" % (path, e))
        return cls.parse(doc)

    @classmethod
    def parse(cls, doc):
        t = cls()
        if not isinstance(doc, dict):
            raise TopologyError("the topology must be a JSON object")
        d = doc.get("default_link", {})
        if d is None:
            t.default_snr = None
        elif isinstance(d, dict):
            t.default_snr = float(d.get("snr", 10.0))
        default = {} if d is None else d
        for i, link in enumerate(doc.get("links", []) or []):
            try:
                a, b = int(link["a"]), int(link["b"])
            except (KeyError, TypeError, ValueError):
                raise TopologyError("links[%d] needs node ids \"a\" and \"b\"" % i)
            snr = float(link.get("snr", default.get("snr", 10.0)))
            t.links[(a, b)] = snr
            if not link.get("oneway", False):
                t.links[(b, a)] = snr
        for i, n in enumerate(doc.get("nodes", []) or []):
            if not isinstance(n, dict) or not isinstance(n.get("id"), int):
                raise TopologyError("nodes[%d] needs an integer \"id\"" % i)
            if "x" in n or "y" in n or "position" in n:
                t.positions[n["id"]] = _pair(n.get("position", n), "nodes[%d]" % i)
            if isinstance(n.get("name"), str):
                t.names[n["id"]] = n["name"]
        for key, v in (doc.get("positions", {}) or {}).items():
            try:
                t.positions[int(key)] = _pair(v, "positions[%s]" % key)
            except ValueError:
                raise TopologyError("positions: %r is not a node id" % key)
        return t

    def node_ids(self):
        ids = set(self.positions) | set(self.names)
        for a, b in self.links:
            ids.update((a, b))
        return ids

    def snr(self, a, b):
        """SNR of the link a -> b, or None when a does not reach b."""
        return self.links.get((a, b), self.default_snr)

    def links_from(self, a):
        """[(receiver, SNR)] of the links listed from a."""
        if self._from is None:
            self._from = {}
            for (x, y), snr in self.links.items():
                self._from.setdefault(x, []).append((y, snr))
        return self._from.get(a, ())


def _fit(points):
    """The points scaled into 0..1, keeping their shape, centred on both axes."""
    xs = [p[0] for p in points.values()]
    ys = [p[1] for p in points.values()]
    x0, y0 = min(xs), min(ys)
    w, h = max(xs) - x0, max(ys) - y0
    span = max(w, h) or 1.0
    dx, dy = (1 - w / span) / 2, (1 - h / span) / 2
    return {i: ((p[0] - x0) / span + dx, (p[1] - y0) / span + dy) for i, p in points.items()}


def layout(ids, links, fixed, seed=1):
    """Positions in 0..1 for every id: those in `fixed` keep theirs (scaled), the others go on a circle in
    breadth-first order along `links` (pairs), so that neighbours sit side by side; for a few nodes a
    short force layout then spreads them out. The cost grows with the nodes and links, and the force
    step's is capped."""
    out = {}
    if fixed:
        out.update(_fit(fixed))
    free = sorted(i for i in ids if i not in out)
    if not free:
        return out
    neighbours = {i: set() for i in ids}
    for a, b in links:
        if a != b and a in neighbours and b in neighbours:
            neighbours[a].add(b)
            neighbours[b].add(a)
    order, seen = [], set(out)
    for start in free:
        if start in seen:
            continue
        queue = collections.deque([start])
        seen.add(start)
        while queue:
            n = queue.popleft()
            order.append(n)
            for m in sorted(neighbours[n]):
                if m not in seen:
                    seen.add(m)
                    queue.append(m)
    cx, cy, r = (0.5, 0.5, 0.45) if not out else (1.15, 0.5, 0.1)
    pos = {}
    for k, n in enumerate(order):
        a = 2 * math.pi * k / len(order)
        pos[n] = [cx + r * math.cos(a), cy + r * math.sin(a)]
    n = len(free)
    iterations = min(150, FORCE_BUDGET // max(n * (n - 1) // 2, 1))
    rng = random.Random(seed)
    k = 0.6 / math.sqrt(n)
    for it in range(iterations):
        step = 0.05 * (1 - it / iterations) + 0.002
        force = {i: [0.0, 0.0] for i in free}
        for ai, a in enumerate(free):
            pa = pos[a]
            for b in free[ai + 1:]:
                pb = pos[b]
                dx, dy = pa[0] - pb[0], pa[1] - pb[1]
                d2 = dx * dx + dy * dy or rng.uniform(1e-6, 1e-5)
                f = k * k / d2
                force[a][0] += dx * f
                force[a][1] += dy * f
                force[b][0] -= dx * f
                force[b][1] -= dy * f
        for a in free:
            for b in neighbours[a]:
                pb = pos[b] if b in pos else out[b]
                dx, dy = pos[a][0] - pb[0], pos[a][1] - pb[1]
                d = math.sqrt(dx * dx + dy * dy) or 1e-6
                force[a][0] -= dx * d / k
                force[a][1] -= dy * d / k
        for a in free:
            fx, fy = force[a]
            m = math.sqrt(fx * fx + fy * fy) or 1.0
            pos[a][0] += fx / m * min(m, step)
            pos[a][1] += fy / m * min(m, step)
    if not out and pos:
        out.update(_fit(pos))
    else:
        for i, p in pos.items():
            out[i] = tuple(p)
    return out
