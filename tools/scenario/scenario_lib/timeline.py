"""The picture of a run: one row per node, a bar for every transmission (coloured by what it
carried), marks where a frame arrived corrupted or was missed, and the posts with their deliveries."""

from xml.sax.saxutils import escape

COLOURS = {
    "advert": "#7f7f7f", "anon_request": "#9467bd", "path": "#17becf", "text": "#1f77b4", "ack": "#2ca02c",
    "request": "#ff7f0e", "response": "#bcbd22", "multipart": "#98df8a", "trace": "#e377c2",
}
OTHER = "#c7c7c7"
LEFT, RIGHT, TOP, ROW, BAR = 120, 30, 50, 34, 16


def svg(summary, records, t0, t_end, width=1200):
    nodes = summary["nodes"]
    row_of = {n["id"]: i for i, n in enumerate(nodes)}
    name_row = {n["name"]: i for i, n in enumerate(nodes)}
    span = max(t_end - t0, 1.0)
    plot_w = width - LEFT - RIGHT
    legend_y = TOP + ROW * len(nodes) + 40
    height = legend_y + 60

    def x(t):
        return LEFT + max(0.0, min(span, t - t0)) / span * plot_w

    def y(row):
        return TOP + row * ROW

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="22" font-size="15" font-weight="bold">%s: transmissions per node</text>' % (
               LEFT, escape(summary["scenario"]))]
    # Rows and the time axis.
    for i, n in enumerate(nodes):
        out.append('<rect x="%d" y="%.1f" width="%d" height="%d" fill="%s"/>' % (
            LEFT, y(i), plot_w, ROW, "#f6f6f6" if i % 2 else "#ffffff"))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%s (%s)</text>' % (
            LEFT - 8, y(i) + ROW / 2 + 4, escape(n["name"]), n["role"]))
    step = next(s for s in (1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1800, 3600) if span / s <= 20)
    axis_y = TOP + ROW * len(nodes)
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (LEFT, axis_y, LEFT + plot_w, axis_y))
    t = 0
    while t <= span + 1e-9:
        xt = LEFT + t / span * plot_w
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#dddddd"/>' % (xt, TOP, xt, axis_y))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%g s</text>' % (xt, axis_y + 16, t))
        t += step
    # Transmissions.
    for r in records:
        if r["kind"] != "tx" or r["sender"] not in row_of:
            continue
        x0, x1 = x(r["t"]), x(r["t"] + r["airtime_us"] / 1e6)
        out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%d" fill="%s"><title>%s %s, %d bytes, %.0f ms'
                   '</title></rect>' % (x0, y(row_of[r["sender"]]) + (ROW - BAR) / 2, max(x1 - x0, 1.0), BAR,
                                        COLOURS.get(r["type"], OTHER), r["type"], r["route"], r["len"],
                                        r["airtime_us"] / 1000.0))
    # Receptions that failed: corrupted (red) or missed while transmitting (orange).
    for r in records:
        if r["kind"] != "rx" or r["outcome"] == "intact" or r["receiver"] not in row_of:
            continue
        cx, cy = x(r["t"]), y(row_of[r["receiver"]]) + ROW - 4
        colour = "#d62728" if r["outcome"] == "corrupted" else "#ff9900"
        out.append('<path d="M%.1f %.1f l-4 -5 h8 z" fill="%s"><title>%s</title></path>' % (
            cx, cy, colour, r["outcome"]))
    # Posts: a diamond where a post was sent, a dot where it arrived.
    for p in summary["posts"]:
        if p["author"] not in name_row:
            continue
        sx, sy = x(t0 + p["sent_s"]), y(name_row[p["author"]]) + 5
        out.append('<path d="M%.1f %.1f l5 5 l-5 5 l-5 -5 z" fill="black"><title>post "%s"</title></path>' % (
            sx, sy - 5, escape(p["text"])))
        for c, d in p["deliveries"].items():
            if d["delivered"] and c in name_row:
                out.append('<circle cx="%.1f" cy="%.1f" r="4" fill="black"><title>"%s" after %.1f s</title>'
                           '</circle>' % (x(t0 + p["sent_s"] + d["latency_s"]), y(name_row[c]) + 5,
                                          escape(p["text"]), d["latency_s"]))
    # Legend.
    lx = LEFT
    for kind in ("advert", "anon_request", "path", "text", "ack", "request", "response", "multipart"):
        out.append('<rect x="%d" y="%d" width="14" height="10" fill="%s"/>' % (lx, legend_y, COLOURS[kind]))
        out.append('<text x="%d" y="%d">%s</text>' % (lx + 18, legend_y + 9, kind))
        lx += 30 + 8 * len(kind)
    out.append('<text x="%d" y="%d">diamond: post sent, dot: post delivered, red/orange mark: frame corrupted/'
               'missed at that node</text>' % (LEFT, legend_y + 30))
    out.append("</svg>")
    return "\n".join(out) + "\n"
