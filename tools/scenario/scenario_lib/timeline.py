"""The picture of a run: one row per node; on it a bar for every frame the node sent (coloured by what
it carried) and, below, a thinner bar for every frame it received (intact, collided, or missed while
sending). Each post is a diamond on its author's row with a line to every client it reached, labelled
with the client and the latency; where the capture shows the way it went, the line goes through each
node that carried it (the room, and the relays) at the moment it sent the post on. The script's stops
and starts and the clients' logins are marked on their rows, and a stopped node's row is hatched
until it starts again, so that offline is told from quiet. The legend shows only what occurs; the
time axis runs from the first event to the last. A PNG of the same picture is made with rsvg-convert
where it is installed."""

import math
import shutil
import subprocess
from xml.sax.saxutils import escape

COLOURS = {
    "advert": "#7f7f7f", "anon_request": "#9467bd", "path": "#17becf", "text": "#1f77b4", "ack": "#2ca02c",
    "request": "#ff7f0e", "response": "#bcbd22", "multipart": "#98df8a", "trace": "#e377c2",
    "group_text": "#8c564b", "group_data": "#c49c94", "control": "#f7b6d2", "raw": "#dbdb8d",
}
OTHER = "#c7c7c7"
RECEPTIONS = [("intact", "#a6c8a0", "heard intact"), ("corrupted", "#d62728", "lost to a collision"),
              ("missed", "#ff9900", "missed while sending"), ("lost", "#7b1fa2", "lost to a held receiver")]
# The script's actions and the clients' logins: colour and what the legend calls them.
MARKS = {"stop": ("#b71c1c", "stopped by the script"), "start": ("#1b5e20", "started by the script"),
         "login": ("#0d47a1", "logged in"), "login failed": ("#e65100", "login failed")}
# One colour per post, for its diamond, its lines and their labels.
POST_COLOURS = ["#000000", "#c2185b", "#1565c0", "#2e7d32", "#6a1b9a", "#e65100", "#00838f", "#5d4037"]
LEFT, RIGHT, TOP, ROW = 170, 110, 56, 50
# Labels keep a white outline, so that they read over bars and lines.
HALO = 'stroke="white" stroke-width="3" paint-order="stroke"'
TX_Y, TX_H = 8, 16   # within a row: the bar of a frame sent
RX_Y, RX_H = 30, 8   # and of a frame received


def _span(summary, records, t0, t_end):
    """The first and last moment anything happened (wall seconds)."""
    times = []
    for r in records:
        times.append(r["t"])
        if r["kind"] == "tx":
            times.append(r["t"] + r["airtime_us"] / 1e6)
    for p in summary["posts"]:
        times.append(t0 + p["sent_s"])
        times += [t0 + p["sent_s"] + d["latency_s"] for d in p["deliveries"].values() if d["delivered"]]
    times += [t0 + m["t_s"] for m in summary.get("marks", [])]
    if not times:
        return t0, max(t_end, t0 + 1.0)
    first, last = min(times), max(times)
    return first, max(last, first + 1.0)


def sample(summary, limit=40):
    """The summary with at most `limit` node rows for the picture: the authors of posts first, then the
    clients they reached, then the busiest senders; every node when there are no more than that."""
    nodes = summary["nodes"]
    if len(nodes) <= limit:
        return summary
    wanted = []
    for p in summary["posts"]:
        wanted.append(p["author"])
        wanted.extend(sorted(p["deliveries"]))
    wanted.extend(n["name"] for n in sorted(nodes, key=lambda n: -n["frames_sent"]))
    chosen = []
    for name in wanted:
        if name not in chosen:
            chosen.append(name)
        if len(chosen) == limit:
            break
    keep = set(chosen)
    return dict(summary, nodes=[n for n in nodes if n["name"] in keep])


def svg(summary, records, t0, t_end, width=1200):
    nodes = summary["nodes"]
    row_of = {n["id"]: i for i, n in enumerate(nodes)}
    name_row = {n["name"]: i for i, n in enumerate(nodes)}
    first, last = _span(summary, records, t0, t_end)
    span = last - first
    plot_w = width - LEFT - RIGHT
    axis_y = TOP + ROW * len(nodes)

    def x(t):
        return LEFT + (t - first) / span * plot_w

    def y(row):
        return TOP + row * ROW

    airtime = {r["frame"]: r["airtime_us"] / 1e6 for r in records if r["kind"] == "tx" and "frame" in r}
    shown_tx = [r for r in records if r["kind"] == "tx" and r["sender"] in row_of]
    shown_rx = [r for r in records if r["kind"] == "rx" and r["receiver"] in row_of]
    posts = [p for p in summary["posts"] if p["author"] in name_row]

    body = []
    # Rows and the time axis, in seconds since the script started.
    for i, n in enumerate(nodes):
        body.append('<rect x="%d" y="%d" width="%d" height="%d" fill="%s"/>' % (
            LEFT, y(i), plot_w, ROW, "#f4f4f4" if i % 2 else "#ffffff"))
        body.append('<text x="%d" y="%d" text-anchor="end" font-weight="bold">%s</text>' % (
            LEFT - 10, y(i) + TX_Y + 12, escape(n["name"])))
        body.append('<text x="%d" y="%d" text-anchor="end" fill="#666666" font-size="11">%s, node %d%s</text>' % (
            LEFT - 10, y(i) + RX_Y + 8, n["role"], n["id"], ", hash " + n["hash"] if n.get("hash") else ""))
    step = next(s for s in (1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1800, 3600) if span / s <= 16)
    body.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (LEFT, axis_y, LEFT + plot_w, axis_y))
    tick = math.ceil((first - t0) / step) * step
    while t0 + tick <= last + 1e-9:
        xt = x(t0 + tick)
        body.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#dddddd"/>' % (xt, TOP, xt, axis_y))
        body.append('<text x="%.1f" y="%d" text-anchor="middle">%g s</text>' % (xt, axis_y + 16, tick))
        tick += step
    body.append('<text x="%d" y="%d" text-anchor="end" fill="#666666" font-size="11">time since the script '
                'started</text>' % (LEFT + plot_w, axis_y + 32))

    # The script's stops and starts, the clients' logins; a stopped node's row hatched while it is off.
    marks = [m for m in summary.get("marks", []) if m["node"] in name_row]
    if any(m["kind"] == "stop" for m in marks):
        body.append('<defs><pattern id="offline" width="6" height="6" patternUnits="userSpaceOnUse" '
                    'patternTransform="rotate(45)"><rect width="2" height="6" fill="#e0b4b4"/></pattern></defs>')
    for m in marks:
        if m["kind"] != "stop":
            continue
        back = next((o["t_s"] for o in marks if o["node"] == m["node"] and o["kind"] == "start"
                     and o["t_s"] > m["t_s"]), None)
        x0, x1 = x(t0 + m["t_s"]), x(t0 + back) if back is not None else LEFT + plot_w
        body.append('<rect class="offline" x="%.1f" y="%d" width="%.1f" height="%d" fill="url(#offline)">'
                    '<title>%s offline</title></rect>' % (x0, y(name_row[m["node"]]), max(x1 - x0, 1.0), ROW,
                                                           escape(m["node"])))
    for m in marks:
        colour = MARKS.get(m["kind"], ("#555555", m["kind"]))[0]
        mx, top = x(t0 + m["t_s"]), y(name_row[m["node"]])
        body.append('<g class="mark %s"><line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="%s" stroke-width="2"/>'
                    '<text x="%.1f" y="%d" fill="%s" font-size="10" %s>%s</text><title>%s: %s at %.1f s</title></g>' % (
                        m["kind"].replace(" ", "-"), mx, top + 2, mx, top + ROW - 2, colour, mx + 3, top + ROW - 4,
                        colour, HALO, escape(m["kind"]), escape(m["node"]), escape(m["kind"]), m["t_s"]))

    # Frames sent, then frames received (a reception is reported when the frame ends).
    for r in shown_tx:
        x0, x1 = x(r["t"]), x(r["t"] + r["airtime_us"] / 1e6)
        body.append('<rect class="tx" x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"><title>%s %s, %d bytes, '
                    '%.0f ms</title></rect>' % (x0, y(row_of[r["sender"]]) + TX_Y, max(x1 - x0, 1.5), TX_H,
                                                COLOURS.get(r["type"], OTHER), r["type"], r["route"], r["len"],
                                                r["airtime_us"] / 1000.0))
    colour_of = {k: c for k, c, _ in RECEPTIONS}
    for r in shown_rx:
        length = airtime.get(r.get("frame"), 0.0)
        x0, x1 = x(r["t"] - length), x(r["t"])
        body.append('<rect class="rx %s" x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"><title>frame %s: %s'
                    '</title></rect>' % (r["outcome"], x0, y(row_of[r["receiver"]]) + RX_Y, max(x1 - x0, 1.5), RX_H,
                                         colour_of.get(r["outcome"], OTHER), r.get("frame", "?"), r["outcome"]))

    # Posts: a diamond where the post was sent, a line to each client it reached, labelled there. A
    # label goes to the first place beside its dot that no earlier label of that row takes.
    taken = {}  # row -> [(x0, x1, y)]

    def place(row, dx, dy, text):
        w = 6.6 * len(text)
        for x0, y0 in ((dx + 7, dy - 6), (dx - 7 - w, dy - 6), (dx + 7, dy + 15), (dx - 7 - w, dy + 15)):
            if x0 + w > width - 2 or x0 < LEFT:
                continue
            if all(x0 + w < a or x0 > b or y0 != yy for a, b, yy in taken.get(row, [])):
                break
        taken.setdefault(row, []).append((x0, x0 + w, y0))
        return x0, y0

    for i, p in enumerate(posts):
        colour = POST_COLOURS[i % len(POST_COLOURS)]
        sx, sy = x(t0 + p["sent_s"]), y(name_row[p["author"]]) + TX_Y + TX_H / 2
        for c, d in sorted(p["deliveries"].items()):
            if not d["delivered"] or c not in name_row:
                continue
            dx, dy = x(t0 + p["sent_s"] + d["latency_s"]), y(name_row[c]) + TX_Y + TX_H / 2
            # Through the nodes that carried it, as the capture shows them (those the picture has a row for).
            via = [(x(t0 + t), y(name_row[n]) + TX_Y + TX_H / 2, n, t) for n, t in d.get("route", [])[1:-1]
                   if n in name_row]
            if via:
                points = " ".join("%.1f,%.1f" % (px, py) for px, py in [(sx, sy)] + [v[:2] for v in via] + [(dx, dy)])
                body.append('<g class="delivery"><polyline points="%s" fill="none" stroke="%s" stroke-width="1.5" '
                            'stroke-dasharray="5 3"><title>by way of %s</title></polyline>' % (
                                points, colour, escape(", ".join(v[2] for v in via))))
                for vx, vy, n, t in via:
                    body.append('<circle class="hop" cx="%.1f" cy="%.1f" r="3" fill="white" stroke="%s" '
                                'stroke-width="1.5"><title>%s sent it on at %.1f s</title></circle>' % (
                                    vx, vy, colour, escape(n), t))
            else:
                body.append('<g class="delivery"><line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" '
                            'stroke-width="1.5" stroke-dasharray="5 3"/>' % (sx, sy, dx, dy, colour))
            body.append('<circle cx="%.1f" cy="%.1f" r="4.5" fill="%s" stroke="white"/>' % (dx, dy, colour))
            label = "%s %.1f s" % (c, d["latency_s"])
            lx, ly = place(name_row[c], dx, dy, label)
            body.append('<text x="%.1f" y="%.1f" fill="%s" font-size="11" font-weight="bold" %s>%s</text>'
                        '<title>"%s" reached %s after %.1f s</title></g>' % (
                            lx, ly, colour, HALO, escape(label), escape(p["text"]), escape(c), d["latency_s"]))
        body.append('<path class="post" d="M%.1f %.1f l7 7 l-7 7 l-7 -7 z" fill="%s" stroke="white"><title>post '
                    '"%s"</title></path>' % (sx, sy - 7, colour, escape(p["text"])))
        body.append('<text x="%.1f" y="%.1f" text-anchor="end" fill="%s" font-size="11" font-weight="bold" %s>'
                    '%d</text>' % (sx - 9, sy + 4, colour, HALO, i + 1))

    # Legend: only what the picture shows.
    ly = axis_y + 52
    legend = []
    lx = LEFT
    kinds = [k for k in COLOURS if any(r["type"] == k for r in shown_tx)]
    kinds += sorted({r["type"] for r in shown_tx if r["type"] not in COLOURS})
    if kinds:
        legend.append('<text x="%d" y="%d" text-anchor="end" fill="#666666">sent</text>' % (LEFT - 10, ly + 9))
        for k in kinds:
            legend.append('<rect x="%d" y="%d" width="14" height="10" fill="%s"/>' % (lx, ly, COLOURS.get(k, OTHER)))
            legend.append('<text x="%d" y="%d">%s</text>' % (lx + 18, ly + 9, escape(k)))
            lx += 34 + 7 * len(k)
        ly += 22
    shown_marks = [k for k in MARKS if any(m["kind"] == k for m in marks)]
    if shown_marks:
        lx = LEFT
        legend.append('<text x="%d" y="%d" text-anchor="end" fill="#666666">marks</text>' % (LEFT - 10, ly + 9))
        for k in shown_marks:
            colour, label = MARKS[k]
            legend.append('<rect x="%d" y="%d" width="3" height="12" fill="%s"/>' % (lx, ly - 1, colour))
            legend.append('<text x="%d" y="%d">%s</text>' % (lx + 8, ly + 9, escape(label)))
            lx += 24 + 7 * len(label)
        if "stop" in shown_marks:
            legend.append('<rect x="%d" y="%d" width="14" height="10" fill="url(#offline)"/>' % (lx, ly))
            legend.append('<text x="%d" y="%d">offline</text>' % (lx + 18, ly + 9))
        ly += 22
    outcomes = [(k, c, label) for k, c, label in RECEPTIONS if any(r["outcome"] == k for r in shown_rx)]
    if outcomes:
        lx = LEFT
        legend.append('<text x="%d" y="%d" text-anchor="end" fill="#666666">received</text>' % (LEFT - 10, ly + 8))
        for k, c, label in outcomes:
            legend.append('<rect x="%d" y="%d" width="14" height="8" fill="%s"/>' % (lx, ly + 1, c))
            legend.append('<text x="%d" y="%d">%s</text>' % (lx + 18, ly + 9, label))
            lx += 34 + 7 * len(label)
        ly += 22
    for i, p in enumerate(posts):
        colour = POST_COLOURS[i % len(POST_COLOURS)]
        missing = sorted(c for c, d in p["deliveries"].items() if not d["delivered"])
        reached = sorted(c for c, d in p["deliveries"].items() if d["delivered"])
        text = '%d  "%s" by %s at %.1f s' % (i + 1, p["text"] if len(p["text"]) <= 48 else p["text"][:45] + "...",
                                             p["author"], p["sent_s"])
        if reached:
            text += ": reached " + ", ".join(c + (" via " + ",".join(p["deliveries"][c]["via"])
                                                  if p["deliveries"][c].get("via") else "") for c in reached)
        if missing:
            text += ("; " if reached else ": ") + "NOT reached " + ", ".join(missing)
        if i == 0:
            legend.append('<text x="%d" y="%d" text-anchor="end" fill="#666666">posts</text>' % (LEFT - 10, ly + 9))
        legend.append('<path d="M%d %d l6 6 l-6 6 l-6 -6 z" fill="%s"/>' % (LEFT + 6, ly - 1, colour))
        legend.append('<text x="%d" y="%d" fill="%s">%s</text>' % (LEFT + 18, ly + 9, colour, escape(text)))
        ly += 18
    height = ly + 16

    head = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
            'font-size="12">' % (width, height),
            '<rect width="100%" height="100%" fill="white"/>',
            '<text x="%d" y="24" font-size="16" font-weight="bold">%s</text>' % (LEFT, escape(summary["scenario"])),
            '<text x="%d" y="42" fill="#444444">frames sent (upper bar) and received (lower bar) by each node; '
            'each post linked, through the nodes that carried it, to the clients it reached</text>' % LEFT]
    return "\n".join(head + body + legend + ["</svg>"]) + "\n"


def write_png(svg_path, png_path):
    """Renders the SVG as a PNG beside it with rsvg-convert (Debian's librsvg2-bin). Returns None when
    written, else why not."""
    tool = shutil.which("rsvg-convert")
    if not tool:
        return "rsvg-convert not found (install librsvg2-bin)"
    try:
        p = subprocess.run([tool, "--format", "png", "--output", png_path, svg_path], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    return None if p.returncode == 0 else (p.stderr.strip() or "rsvg-convert failed")

