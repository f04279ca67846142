"""What a run shows: for every post, whether and how fast it reached each client; for every node,
its frames and airtime as the medium saw them."""

import csv
import io

from . import routes


def _posts(nodes, keys, events, system_posts):
    posts = []
    for name, t, e in events:
        if e.get("event") == "posted":
            posts.append({"author": name, "text": e.get("text", ""), "sent_at": e.get("sent_at", t),
                          "acked": bool(e.get("ok")), "ack_s": e.get("rtt_ms", 0) / 1000.0,
                          "key": keys.get(name, "")[:8]})
        elif e.get("event") == "error" and e.get("command") == "post":
            posts.append({"author": name, "text": e.get("text", ""), "sent_at": e.get("sent_at", t),
                          "acked": False, "ack_s": None, "key": keys.get(name, "")[:8]})
    for room, t, text in system_posts:
        posts.append({"author": room, "text": text, "sent_at": t, "acked": True, "ack_s": None,
                      "key": keys.get(room, "")[:8], "system": True})
    posts.sort(key=lambda p: p["sent_at"])
    return posts


def _arrivals(pushes, client, author_key, text):
    """When each distinct post with this author and text first reached the client, in order of arrival.
    A post pushed again (the same post time, or reported as a repeat) counts once."""
    seen, out = set(), []
    for name, t, e in pushes:
        if name != client or e.get("text") != text or e.get("author") != author_key or e.get("repeat"):
            continue
        post_time = e.get("post_time")
        if post_time is not None:
            if post_time in seen:
                continue
            seen.add(post_time)
        out.append(t)
    return out


def node_hash(key):
    """A node's one-byte hash, the first byte of its key as frames carry it ("C4"); "" when unknown."""
    return key[:2].upper()


def node_label(n):
    """One way to name a node wherever there is room: its name, id and hash side by side."""
    return "%s (node %d%s)" % (n["name"], n["id"], ", hash " + n["hash"] if n.get("hash") else "")


def _marks(scenario, events, t0):
    """What the script and the clients did that the air does not show: stops, starts and logins."""
    out = [{"node": a["node"], "t_s": round(a["at"], 3), "kind": a["kind"]}
           for a in scenario["actions"] if a["kind"] in ("stop", "start")]
    for name, t, e in events:
        if e.get("event") == "login":
            out.append({"node": name, "t_s": round(t - t0, 3), "kind": "login"})
        elif e.get("event") == "error" and e.get("command") == "login":
            out.append({"node": name, "t_s": round(t - t0, 3), "kind": "login failed"})
    return sorted(out, key=lambda m: m["t_s"])


def summarize(scenario, keys, events, system_posts, records, t0, t_end):
    """The summary as a plain dict (written as summary.json): posts with their deliveries (and the way
    each went over the air, when the capture shows it), nodes with their traffic, and the script's
    stops, starts and the clients' logins. Times are seconds since the start of the script."""
    nodes = scenario["nodes"]
    clients = [n["name"] for n in nodes if n["role"] == "client"]
    by_id = {n["id"]: n["name"] for n in nodes}
    id_of = {n["name"]: n["id"] for n in nodes}
    air = routes.Air(records)
    posts = _posts(nodes, keys, events, system_posts)
    pushes = [(name, t, e) for name, t, e in events if e.get("event") == "push"]

    # Posts of the same author and text are told apart by order: each arrival belongs to one post only,
    # the earliest one sent before it that has none yet.
    arrivals, taken = {}, {}
    out_posts = []
    # A post is expected at the other clients of its room (a room's own post: at all its clients).
    room_of = {n["name"]: n["room"] for n in nodes if n["role"] == "client"}
    for p in posts:
        deliveries = {}
        room = room_of.get(p["author"], p["author"])
        for c in clients:
            if c == p["author"] or room_of[c] != room:
                continue
            k = (c, p["key"], p["text"])
            if k not in arrivals:
                arrivals[k] = _arrivals(pushes, c, p["key"], p["text"])
            got, i = arrivals[k], taken.get(k, 0)
            while i < len(got) and got[i] < p["sent_at"] - 1.0:
                i += 1
            delivered = i < len(got)
            taken[k] = i + 1 if delivered else i
            deliveries[c] = {"delivered": delivered,
                             "latency_s": round(got[i] - p["sent_at"], 3) if delivered else None}
            way = air.route(id_of[p["author"]], id_of.get(room), id_of[c], p["sent_at"], got[i]) if delivered else None
            if way:
                # Through which nodes, when (the author's frame first, the client's arrival last).
                deliveries[c]["route"] = [[by_id.get(n, "node %d" % n), round(t - t0, 3)] for n, t in way]
                via = [by_id.get(n, "node %d" % n) for n, _ in way[1:-1] if n != id_of.get(room)]
                deliveries[c]["via"] = sorted(set(via), key=via.index)
        out_posts.append({
            "author": p["author"], "text": p["text"], "system": p.get("system", False),
            "sent_s": round(p["sent_at"] - t0, 3), "acked": p["acked"],
            "ack_s": round(p["ack_s"], 3) if p["ack_s"] is not None else None, "deliveries": deliveries,
        })

    # Nodes transmit before the script starts (adverts, first logins) and after it ends (what clients
    # still send): the duty cycle is over the whole time the medium was watched.
    watched = [r["t"] for r in records] + [r["t"] + r["airtime_us"] / 1e6 for r in records if r["kind"] == "tx"]
    span = max(max(watched + [t_end]) - min(watched + [t0]), 1e-9)
    out_nodes = []
    # One pass over the records, so that a thousand nodes cost no more than a few.
    tx_of, rx_of = {}, {}
    for r in records:
        if r["kind"] == "tx":
            tx_of.setdefault(r["sender"], []).append(r)
        elif r["kind"] == "rx":
            rx_of.setdefault(r["receiver"], []).append(r)
    for n in nodes:
        tx = tx_of.get(n["id"], [])
        rx = rx_of.get(n["id"], [])
        airtime = sum(r["airtime_us"] for r in tx) / 1e6
        by_type = {}
        for r in tx:
            by_type[r["type"]] = by_type.get(r["type"], 0) + 1
        out_nodes.append({
            "name": n["name"], "role": n["role"], "id": n["id"], "key": keys.get(n["name"], ""),
            "hash": node_hash(keys.get(n["name"], "")),
            "frames_sent": len(tx), "airtime_s": round(airtime, 3), "duty_percent": round(100.0 * airtime / span, 2),
            "sent_by_type": by_type,
            "heard": sum(1 for r in rx if r["outcome"] == "intact"),
            "corrupted": sum(1 for r in rx if r["outcome"] == "corrupted"),
            "missed": sum(1 for r in rx if r["outcome"] == "missed"),
            "lost": sum(1 for r in rx if r["outcome"] == "lost"),
        })
    unknown = sorted({r["sender"] for r in records if r["kind"] == "tx" and r["sender"] not in by_id})
    all_delivered = all(d["delivered"] for p in out_posts for d in p["deliveries"].values())
    out = {"scenario": scenario["name"], "duration_s": round(t_end - t0, 3), "posts": out_posts,
           "nodes": out_nodes, "foreign_senders": unknown, "all_delivered": all_delivered,
           "frames": sum(1 for r in records if r["kind"] == "tx"), "marks": _marks(scenario, events, t0)}
    medium = scenario.get("medium") or {}
    if medium:
        out["medium"] = dict(medium)
        out["failures"] = _failures(records, by_id)
        if medium.get("duty_cycle"):
            out["duty_cycle"] = _duty_cycle(records, by_id, t0)
    return out


# How each cause of TAP_CAUSE reads in the summary, in the order it lists them.
FAILURES = (("locked", "lost: locked on an earlier frame"), ("taken", "lost: taken by a later frame"),
            ("croce", "lost: SF%d interferer (Croce)"), ("goursaud", "lost: SF%d interferer (Goursaud)"),
            ("collision", "lost: a frame of the same channel within the capture margin"))


def _failures(records, by_id):
    """What decided the receptions that failed, by cause (and interferer spreading factor): how many,
    how far the deciding frame stood above at most, and at which receivers."""
    groups = {}
    for r in records:
        if r["kind"] != "cause":
            continue
        sf = r["other_sf"] if r["cause"] in ("croce", "goursaud") else None
        g = groups.setdefault((r["cause"], sf), {"count": 0, "largest_db": None, "receivers": {}})
        g["count"] += 1
        if g["largest_db"] is None or r["margin"] > g["largest_db"]:
            g["largest_db"] = r["margin"]
        name = by_id.get(r["receiver"], "node %d" % r["receiver"])
        g["receivers"][name] = g["receivers"].get(name, 0) + 1
    order = [c for c, _ in FAILURES]
    out = []
    for (cause, sf), g in sorted(groups.items(), key=lambda kv: (order.index(kv[0][0]), kv[0][1] or 0)):
        label = dict(FAILURES)[cause]
        out.append({"cause": cause, "sf": sf, "text": label % sf if sf else label, "count": g["count"],
                    "largest_db": g["largest_db"], "receivers": g["receivers"]})
    return out


def _duty_cycle(records, by_id, t0):
    """Each station's use of each band it sent in: frames, the most airtime any hour up to one of
    their ends held (as a share of the hour), the band's limit, how many frames went over it and
    which (the time of the frame's end, s since the start of the script, and the hour's share)."""
    tallies = {}
    for r in records:
        if r["kind"] != "duty":
            continue
        key = (r["station"], tuple(r["band"]) if r["band"] else None)
        t = tallies.setdefault(key, {"frames": 0, "peak_us": 0, "breaches": 0, "limit_ppm": r["limit_ppm"],
                                     "freqs": set(), "over": []})
        t["frames"] += 1
        t["peak_us"] = max(t["peak_us"], r["hour_airtime_us"])
        t["breaches"] = max(t["breaches"], r["breaches"])
        t["freqs"].add(r["freq"])
        if r["breach"]:
            t["over"].append({"frame": r.get("frame"), "end_s": round(r["t"] - t0, 3),
                              "hour_percent": round(100.0 * r["hour_airtime_us"] / 3.6e9, 4)})
    out = []
    for (station, band), t in sorted(tallies.items(), key=lambda kv: (kv[0][0], kv[0][1] is None, kv[0][1] or ())):
        out.append({"name": by_id.get(station, "node %d" % station), "id": station,
                    "band_mhz": [band[0] / 1e6, band[1] / 1e6] if band else None,
                    "limit_percent": t["limit_ppm"] / 1e4 if band else None,
                    "peak_percent": round(100.0 * t["peak_us"] / 3.6e9, 4), "breaches": t["breaches"],
                    "frames": t["frames"], "freq_mhz": sorted(f / 1e6 for f in t["freqs"]),
                    "over": t["over"]})
    return out


def models_text(medium):
    """The reception models of a run, in words."""
    parts = []
    if medium.get("capture_timing"):
        parts.append("capture timing (%d clean preamble symbols)" % medium.get("clean_preamble_symbols", 6))
    if medium.get("interference"):
        parts.append("interference " + medium["interference"])
    if medium.get("duty_cycle"):
        parts.append("duty cycle " + medium["duty_cycle"])
    return ", ".join(parts)


CSV_COLUMNS = ("name", "role", "id", "hash", "frames_sent", "airtime_s", "duty_percent", "heard", "corrupted", "missed")
TABLE_NODES = 40  # nodes listed in the text summary; the CSV has them all
BREACHES_LISTED = 20  # duty-cycle breaches listed in the text summary; summary.json has them all


def csv_text(summary):
    """Every node's figures, one line each, for a spreadsheet (with the reception models on, also the
    receptions lost to a held or taken receiver)."""
    columns = CSV_COLUMNS + (("lost",) if summary.get("medium") else ())
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(columns)
    for n in summary["nodes"]:
        w.writerow([n.get(c, "") for c in columns])
    return out.getvalue()


def text(summary):
    """The summary for people, as a few aligned tables."""
    lines = ["scenario %s: %.1f s, %d nodes, %d frames, %d posts" % (
        summary["scenario"], summary["duration_s"], len(summary["nodes"]), summary["frames"],
        len(summary["posts"]))]
    if summary["posts"]:
        lines.append("")
        lines.append("posts (time of sending; delivery latency per client):")
        for p in summary["posts"]:
            text_ = p["text"] if len(p["text"]) <= 30 else p["text"][:27] + "..."
            ack = ("acked %.1f s" % p["ack_s"]) if p["ack_s"] is not None else ("system" if p["system"] else "NOT ACKED")
            if not p["acked"]:
                ack = "NOT ACKED"
            deliveries = "  ".join("%s %s%s" % (c, ("%.1f s" % d["latency_s"]) if d["delivered"] else "MISSING",
                                                " via " + ",".join(d["via"]) if d.get("via") else "")
                                   for c, d in sorted(p["deliveries"].items()))
            lines.append("  %7.1f s  %-8s %-32s %-12s %s" % (p["sent_s"], p["author"], '"%s"' % text_, ack,
                                                              deliveries or "(no other clients)"))
    models = summary.get("medium")
    lost_col = (lambda n: " %6d" % n["lost"]) if models else (lambda n: "")
    lines.append("")
    lines.append("nodes (frames sent, their airtime and duty cycle; frames received: heard intact, lost to a")
    lines.append("collision, missed while sending%s):" % (", lost to a held or taken receiver" if models else ""))
    lines.append("  %-10s %-7s %10s %4s %7s %9s %7s %6s %9s %6s" % ("node", "role", "id", "hash", "sent", "airtime",
                                                                    "duty", "intact", "collided", "missed")
                 + (" %6s" % "lost" if models else ""))
    shown = summary["nodes"]
    if len(shown) > TABLE_NODES:
        # A large run: the busiest nodes here, every node in nodes.csv.
        shown = sorted(shown, key=lambda n: -n["frames_sent"])[:TABLE_NODES]
    for n in shown:
        lines.append("  %-10s %-7s %10d %4s %7d %8.2fs %6.2f%% %6d %9d %6d" % (
            n["name"], n["role"], n["id"], n.get("hash") or "-", n["frames_sent"], n["airtime_s"], n["duty_percent"],
            n["heard"], n["corrupted"], n["missed"]) + lost_col(n))
    if len(shown) < len(summary["nodes"]):
        lines.append("  ... the %d busiest of %d nodes; every node in nodes.csv" % (len(shown), len(summary["nodes"])))
        for role in ("room", "relay", "client"):
            of_role = [n for n in summary["nodes"] if n["role"] == role]
            if of_role:
                lines.append("  %-18s %d nodes, %d frames sent, %d heard, %d collided, %d missed" % (
                    role + "s in all:", len(of_role), sum(n["frames_sent"] for n in of_role),
                    sum(n["heard"] for n in of_role), sum(n["corrupted"] for n in of_role),
                    sum(n["missed"] for n in of_role)))
    if models:
        lines.append("")
        lines.append("reception models: " + models_text(models))
        lines.append("what decided the receptions that failed (how many; the deciding frame, or the summed")
        lines.append("interference, at most this far above the lost frame; where):")
        for f in summary["failures"]:
            at = ", ".join("%s %d" % kv for kv in sorted(f["receivers"].items(), key=lambda kv: -kv[1])[:4])
            lines.append("  %-62s %6d  %+6.1f dB  (%s)" % (f["text"], f["count"], f["largest_db"], at))
        if not summary["failures"]:
            lines.append("  none")
    if summary.get("duty_cycle") is not None:
        lines.append("")
        lines.append("duty cycle per station and band (the most airtime in any hour up to a frame's end; limit):")
        lines.append("  %-10s %-21s %7s %9s %8s %7s" % ("node", "band", "limit", "peak", "breaches", "frames"))
        for d in summary["duty_cycle"]:
            band = "%.3f-%.3f MHz" % tuple(d["band_mhz"]) if d["band_mhz"] else "outside every band"
            limit = "%g %%" % d["limit_percent"] if d["band_mhz"] else "-"
            lines.append("  %-10s %-21s %7s %8.3f%% %8d %7d" % (d["name"], band, limit, d["peak_percent"],
                                                                d["breaches"], d["frames"]))
        breaches = sum(d["breaches"] for d in summary["duty_cycle"])
        outside = sum(d["frames"] for d in summary["duty_cycle"] if not d["band_mhz"])
        over = [(d, o) for d in summary["duty_cycle"] for o in d.get("over", [])]
        for d, o in over[:BREACHES_LISTED]:
            lines.append("  over the limit: %s, frame %s ending at %.1f s: %.3f %% of the hour in its band" % (
                d["name"], o["frame"], o["end_s"], o["hour_percent"]))
        if len(over) > BREACHES_LISTED:
            lines.append("  ... and %d more (summary.json has them all)" % (len(over) - BREACHES_LISTED))
        verdict = ("%d FRAMES WENT OVER THEIR BAND'S LIMIT" % breaches if breaches
                   else "every station stayed within its band's limit")
        lines.append("  " + verdict + (", %d frames outside every band" % outside if outside else ""))
    if summary.get("hosts"):
        lines.append("")
        lines.append("nodes per host:")
        lines.append("  %-16s %-15s %6s %6s %6s %7s" % ("host", "address", "nodes", "rooms", "relays", "clients"))
        for h in summary["hosts"]:
            lines.append("  %-16s %-15s %6d %6d %6d %7d" % (h["host"], h["addr"], h["nodes"], h["room"], h["relay"],
                                                         h["client"]))
    usage = summary.get("usage") or {}
    clock = summary.get("clock") or {}
    if usage:
        # In simulated time the programs' CPU is measured against the real time the run took.
        span, what = summary["duration_s"], "run"
        if clock.get("mode") == "sim" and "run_real_s" in clock:
            span, what = clock["run_real_s"], "run's real time"
        lines.append("")
        if summary.get("start_s") is not None:
            lines.append("%d nodes started in %.1f s" % (len(summary["nodes"]), summary["start_s"]))
        lines.append("programs at the end (proportional set size; CPU over the %.*f s %s):" % (0 if span >= 10 else 1, span, what))
        for kind in ("medium", "room", "relay", "client"):
            u = usage.get(kind)
            if u:
                lines.append("  %-7s %5d  %8.1f MB (%6.0f kB each)  CPU %8.2f s (%5.2f%% of a core each)" % (
                    kind, u["programs"], u["pss_kb"] / 1024.0, u["pss_kb"] / u["programs"], u["cpu_s"],
                    100.0 * u["cpu_s"] / u["programs"] / max(span, 1e-9)))
    if clock.get("mode") == "sim" and "speed" in clock:
        lines.append("")
        lines.append("simulated time: %.1f s of script in %.1f s of real time, %.2f times real time%s" % (
            clock["simulated_s"], clock["real_s"], clock["speed"],
            " (at most %g)" % clock["speed_limit"] if clock.get("speed_limit") else ""))
    late = summary.get("medium_late")
    if late and late.get("simulated"):
        lines.append("")
        lines.append("medium: %d receptions sent, each at exactly its frame's end (simulated time)" % late["receptions"])
    elif late:
        lines.append("")
        lines.append("medium: %d receptions sent, %d later than %.1f ms after their frame's end, the latest by "
                     "%.1f ms; %d datagrams dropped on its socket" % (
                         late["receptions"], late["late"], late["threshold_us"] / 1000.0,
                         late["largest_us"] / 1000.0, late["dropped"]))
    if summary["posts"]:
        lines.append("")
        lines.append("every post reached every other client" if summary["all_delivered"]
                     else "SOME POSTS DID NOT REACH EVERY CLIENT")
    return "\n".join(lines) + "\n"
