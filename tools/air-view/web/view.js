// The live view of the air: nodes and links on a map, transmissions as rings around their sender,
// receptions as lines coloured by their outcome, a list of the last transmissions, each node's counters
// over the last minute, and a node's last frames decoded when it is clicked. The server sends ticks (a
// quarter second of the air each); everything here is drawn from the ticks kept, so pausing and
// scrubbing back only moves the time that is drawn.
"use strict";

const KINDS = {
  advert: "#7f7f7f", anon_request: "#9467bd", path: "#17becf", text: "#1f77b4", ack: "#2ca02c",
  request: "#ff7f0e", response: "#bcbd22", multipart: "#98df8a", trace: "#e377c2", group_text: "#8c564b",
  group_data: "#c49c94", control: "#f7b6d2", raw: "#dbdb8d",
};
const OTHER = "#c7c7c7";
const OUTCOME_COLOURS = ["#2e7d32", "#d62728", "#ff9900", "#9e9e9e", "#7b1fa2", "#6d4c41"];
let OUTCOMES = ["intact", "collided", "missed while sending", "below the floor", "lost to a held receiver",
  "refused by the medium"];
const LOST = 4; // with the medium's capture timing on
const REFUSED = 5; // the medium did not carry the frame: reported with its sender as the receiver
const SENT = 0, AIRTIME_US = 1, HEARD = 2; // a node's counts in a tick: sent, airtime, then by outcome
const WINDOW_S = 60;       // counters cover the last minute
const SHOW_RX_S = 1.5;     // a reception stays drawn this long after it ends
const LONGEST_FRAME_S = 12;
const MAX_LINES = 4000;    // receptions drawn at most per picture; the rest colour their receiver only
const TABLE_ROWS = 30;
const RX_KEPT = 1500000;   // receptions kept in detail; older ticks beyond that keep their counts only
const SETTLE_S = 0.6;      // a frame's receptions are all reported within this after it ends

const view = {
  nodes: new Map(),   // id -> {id, label, x, y}
  links: [],
  ticks: [],          // in time order
  historyS: 300, tickS: 0.25,
  liveT: null, liveAt: 0,
  paused: false, pausedT: null,
  selected: null,
  counters: new Map(),
  missing: 0, connected: false, silentS: 0,
  sim: null,          // simulated time: {time_s, speed, limit, stations, waiting}
  rxKept: 0, thinned: 0, // receptions held in ticks; ticks from the oldest on whose list was let go
  duty: new Map(),    // id -> [share of the hour %, band limit % or null, frames over it, band], with --duty-cycle
  epochS: null,       // the medium's time at the view's zero
  originS: null,      // when the scenario's script began (view time), when the view was told: times count from it
};

const canvas = document.getElementById("air");
const ctx = canvas.getContext("2d");
const $ = (id) => document.getElementById(id);
let layer = null; // the links and nodes' places, drawn once per graph or size

// ---- data from the server -------------------------------------------------------------------------

function connect() {
  const es = new EventSource("/events");
  es.addEventListener("hello", (e) => {
    const h = JSON.parse(e.data);
    view.ticks = [];
    view.missing = 0;
    view.rxKept = 0;
    view.thinned = 0;
    view.historyS = h.history_s;
    view.tickS = h.tick_s;
    OUTCOMES = h.outcomes;
    view.medium = h.medium;
    view.duty = new Map(Object.entries(h.duty || {}).map(([k, v]) => [Number(k), v]));
    setClock(h.clock || {});
    view.connected = true;
  });
  es.addEventListener("clock", (e) => setClock(JSON.parse(e.data)));
  es.addEventListener("graph", (e) => setGraph(JSON.parse(e.data)));
  es.addEventListener("tick", (e) => addTick(JSON.parse(e.data)));
  es.addEventListener("status", (e) => {
    const s = JSON.parse(e.data);
    view.silentS = s.silent_s;
    view.sim = s.sim || null;
  });
  es.onerror = () => { view.connected = false; };
}

function setClock(c) {
  view.epochS = c.epoch_s === undefined ? null : c.epoch_s;
  view.originS = c.origin_s === undefined ? null : c.origin_s;
  layer = null;
}

function setGraph(g) {
  view.nodes = new Map(g.nodes.map(([id, label, x, y, hash]) => [id, { id, label, x, y, hash }]));
  view.links = g.links;
  layer = null;
}

function addTick(t) {
  const counts = new Map();
  for (const k in t.counts) counts.set(Number(k), t.counts[k]);
  t.counts = counts;
  for (const k in t.duty || {}) view.duty.set(Number(k), t.duty[k]);
  view.ticks.push(t);
  view.missing += t.missing;
  view.rxKept += t.rx.length;
  const oldest = t.t - view.historyS;
  let drop = 0;
  while (drop < view.ticks.length && view.ticks[drop].t < oldest) drop++;
  for (let i = 0; i < drop; i++) view.rxKept -= view.ticks[i].rx.length;
  if (drop) view.ticks.splice(0, drop);
  view.thinned = Math.max(0, view.thinned - drop);
  // A busy air for minutes: the oldest ticks keep their counts and transmissions, not each reception.
  while (view.rxKept > RX_KEPT && view.thinned < view.ticks.length - 1) {
    const old = view.ticks[view.thinned++];
    view.rxKept -= old.rx.length;
    old.rx = [];
    old.cut = true;
  }
  view.liveT = t.t;
  view.liveAt = performance.now();
}

// The time drawn: live, one tick behind the newest (so that frames of the tick still coming are not
// missed), or where the person paused or scrubbed to.
function viewT() {
  if (view.paused) return view.pausedT;
  if (view.liveT === null) return null;
  const ahead = Math.min((performance.now() - view.liveAt) / 1000, 2 * view.tickS);
  return view.liveT - view.tickS + ahead;
}

// Index of the first tick whose end is at or after t.
function tickAt(t) {
  let lo = 0, hi = view.ticks.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (view.ticks[mid].t < t) lo = mid + 1; else hi = mid;
  }
  return lo;
}

function* ticksBetween(t0, t1) {
  for (let i = tickAt(t0); i < view.ticks.length && view.ticks[i].t - view.tickS <= t1; i++) yield view.ticks[i];
}

function label(id) {
  const n = view.nodes.get(id);
  return n ? n.label : id === null ? "?" : "node " + id;
}

// A node's name, id and hash side by side, as the scenario's summary and picture name it (the hash is
// what a capture shows, known once the node sent a frame of its own).
function fullLabel(id) {
  const n = view.nodes.get(id);
  return `${label(id)} (node ${id}${n && n.hash ? ", hash " + n.hash : ""})`;
}

// ---- drawing ---------------------------------------------------------------------------------------

function place() {
  const w = canvas.clientWidth, h = canvas.clientHeight;
  const dpr = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
    layer = null;
  }
  const margin = view.nodes.size > 60 ? 20 : 60;
  const legendRoom = 44; // the legend sits below the map's lowest nodes
  const size = Math.max(10, Math.min(w - 2 * margin, h - 2 * margin - legendRoom));
  const ox = (w - size) / 2, oy = margin + (h - legendRoom - 2 * margin - size) / 2;
  for (const n of view.nodes.values()) {
    n.sx = ox + n.x * size;
    n.sy = oy + n.y * size;
  }
  return dpr;
}

function nodeRadius() {
  const n = view.nodes.size;
  return n > 300 ? 3 : n > 60 ? 5 : 9;
}

function drawLayer(dpr) {
  layer = document.createElement("canvas");
  layer.width = canvas.width;
  layer.height = canvas.height;
  const c = layer.getContext("2d");
  c.scale(dpr, dpr);
  const many = view.links.length > 400;
  c.lineWidth = many ? 0.5 : 1.5;
  c.font = "11px sans-serif";
  c.textAlign = "center";
  for (const [a, b, snr, both, learned] of view.links) {
    const na = view.nodes.get(a), nb = view.nodes.get(b);
    if (!na || !nb) continue;
    c.strokeStyle = many ? "rgba(120,144,156,0.18)" : learned ? "#cfd8dc" : "#b0bec5";
    c.setLineDash(learned ? [4, 3] : []);
    c.beginPath();
    c.moveTo(na.sx, na.sy);
    c.lineTo(nb.sx, nb.sy);
    c.stroke();
    if (!many) {
      const box = linkLabelBox(na, nb);
      const text = (snr > 0 ? "+" : "") + snr.toFixed(1) + " dB" + (both ? "" : " →");
      c.fillStyle = "rgba(255,255,255,0.85)";
      c.fillRect(box.x, box.y, box.w, box.h);
      c.fillStyle = "#546e7a";
      c.fillText(text, box.x + box.w / 2, box.y + box.h - 3);
    }
  }
  c.setLineDash([]);
}

// Where a link's SNR label goes: beside the middle of its line, on the side away from the map's centre,
// so that the line itself stays in sight (the box's nearest corner clear of the line).
const LABEL_W = 52, LABEL_H = 14, LABEL_GAP = 3;
function linkLabelBox(na, nb) {
  const mx = (na.sx + nb.sx) / 2, my = (na.sy + nb.sy) / 2;
  const dx = nb.sx - na.sx, dy = nb.sy - na.sy, len = Math.hypot(dx, dy) || 1;
  let nx = -dy / len, ny = dx / len; // a unit normal of the line
  const cx = canvas.clientWidth / 2, cy = canvas.clientHeight / 2;
  if (nx * (mx - cx) + ny * (my - cy) < 0) { nx = -nx; ny = -ny; }
  // The box's half extent along the normal, so that it just clears the line.
  const reach = Math.abs(nx) * LABEL_W / 2 + Math.abs(ny) * LABEL_H / 2 + LABEL_GAP;
  const bx = mx + nx * reach, by = my + ny * reach;
  return { x: bx - LABEL_W / 2, y: by - LABEL_H / 2, w: LABEL_W, h: LABEL_H };
}

function draw() {
  requestAnimationFrame(draw);
  const dpr = place();
  if (!layer) drawLayer(dpr);
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(layer, 0, 0);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  const T = viewT();
  const r = nodeRadius();
  const sending = new Map(); // node -> [kind, progress]
  const ring = new Map();    // receiver -> outcome code of its latest reception shown
  if (T !== null) {
    for (const tick of ticksBetween(T - LONGEST_FRAME_S, T)) {
      for (const [, sender, kind, , airMs, , start] of tick.tx) {
        if (start <= T && T < start + airMs / 1000) sending.set(sender, [kind, (T - start) / (airMs / 1000)]);
      }
    }
    let lines = 0;
    for (const tick of ticksBetween(T - SHOW_RX_S, T)) {
      for (const [, sender, receiver, code, , at] of tick.rx) {
        if (at > T || at < T - SHOW_RX_S) continue;
        ring.set(receiver, code);
        const a = view.nodes.get(sender), b = view.nodes.get(receiver);
        if (!a || !b || a === b || lines >= MAX_LINES) continue;
        lines++;
        ctx.globalAlpha = 1 - (T - at) / SHOW_RX_S;
        ctx.strokeStyle = OUTCOME_COLOURS[code];
        ctx.lineWidth = code === 0 ? 2.5 : 2;
        ctx.setLineDash(code === 3 ? [2, 4] : code === 2 ? [6, 3] : []);
        ctx.beginPath();
        ctx.moveTo(a.sx, a.sy);
        ctx.lineTo(b.sx, b.sy);
        ctx.stroke();
      }
    }
    ctx.setLineDash([]);
    ctx.globalAlpha = 1;
  }
  const labels = view.nodes.size <= 60;
  ctx.font = "bold 12px sans-serif";
  ctx.textAlign = "center";
  for (const n of view.nodes.values()) {
    const s = sending.get(n.id);
    if (s) {
      ctx.strokeStyle = KINDS[s[0]] || OTHER;
      ctx.lineWidth = 3;
      ctx.beginPath();
      ctx.arc(n.sx, n.sy, r + 4 + s[1] * (labels ? 26 : 10), 0, 2 * Math.PI);
      ctx.stroke();
    }
    ctx.fillStyle = s ? KINDS[s[0]] || OTHER : "#37474f";
    ctx.beginPath();
    ctx.arc(n.sx, n.sy, r, 0, 2 * Math.PI);
    ctx.fill();
    if (ring.has(n.id)) {
      ctx.strokeStyle = OUTCOME_COLOURS[ring.get(n.id)];
      ctx.lineWidth = labels ? 3 : 1.5;
      ctx.beginPath();
      ctx.arc(n.sx, n.sy, r + 2, 0, 2 * Math.PI);
      ctx.stroke();
    }
    if (n.id === view.selected) {
      ctx.strokeStyle = "#1565c0";
      ctx.lineWidth = 2;
      ctx.strokeRect(n.sx - r - 5, n.sy - r - 5, 2 * r + 10, 2 * r + 10);
    }
    if (labels) {
      ctx.fillStyle = "#263238";
      ctx.fillText(n.label, n.sx, n.sy - r - 8);
      if (s) {
        ctx.font = "11px sans-serif";
        ctx.fillStyle = KINDS[s[0]] || "#555";
        ctx.fillText(s[0].toUpperCase(), n.sx, n.sy + r + 16);
        ctx.font = "bold 12px sans-serif";
      }
    }
  }
}

// ---- the panels --------------------------------------------------------------------------------------

function countersAt(T) {
  const sums = new Map();
  for (const tick of ticksBetween(T - WINDOW_S + 1e-6, T)) {
    if (tick.t > T + view.tickS) break;
    for (const [id, c] of tick.counts) {
      let s = sums.get(id);
      if (!s) sums.set(id, (s = noCounts()));
      for (let i = 0; i < c.length; i++) s[i] += c[i];
    }
  }
  return sums;
}

function noCounts() { return new Array(HEARD + OUTCOMES.length).fill(0); }

// A node's use of its duty-cycle band: "0.07 / 10 %", "outside", or "–" when the medium does not tell.
function dutyCell(id) {
  const d = view.duty.get(id);
  if (!d) return '<td class="band muted">–</td>';
  const [share, limit, over, band] = d;
  const title = limit === null ? `${share} % of the hour, outside every band`
    : `${share} % of the hour in ${band}, limit ${limit} %, ${over} frames over it`;
  const text = limit === null ? "outside" : `${share.toFixed(2)} / ${limit} %`;
  return `<td class="band${over || limit === null ? " over" : ""}" title="${esc(title)}">${text}</td>`;
}

function dutyText(id) {
  const d = view.duty.get(id);
  if (!d) return "";
  const [share, limit, over, band] = d;
  return limit === null ? `; its frames lie outside every duty-cycle band (${share} % of the hour)`
    : `; duty cycle ${share} % of the hour in ${band} against a limit of ${limit} %` +
      (over ? `, ${over} frames OVER THE LIMIT` : "");
}

// Times as the scenario's summary and picture count them (since its script began) once the view knows
// when that was, else as the view does (since it joined the medium).
function scriptT(t) { return view.originS === null ? t : t - view.originS; }
function fmtT(t) { return scriptT(t).toFixed(1) + " s"; }
function clockText(T) {
  const medium = view.epochS === null ? "" : ` · medium ${(T + view.epochS).toFixed(1)} s`;
  return view.originS === null ? fmtT(T) + medium : `${fmtT(T)} of the script${medium}`;
}
function fmtAir(us) { return us >= 1e6 ? (us / 1e6).toFixed(2) + " s" : Math.round(us / 1000) + " ms"; }
function esc(s) { return String(s).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]); }

function kindTag(kind, route) {
  return `<span class="kind" style="background:${KINDS[kind] || OTHER}">${esc(kind.toUpperCase())}</span> ${esc(route)}`;
}

// What became of a frame at time T: "on the air" while it is sent, its receivers' outcomes once they are
// reported (all within SETTLE_S after its end), "heard by nobody" when none was; on an air so busy that
// the view listed only some of the receptions, it says so.
function outcomesText(rx, airUntil, T, cut) {
  const more = cut ? ' <span class="muted">(more not listed: busy air)</span>' : "";
  if (!rx.length) {
    if (T < airUntil) return '<span class="muted">on the air</span>';
    if (T < airUntil + SETTLE_S) return '<span class="muted">receptions not known yet</span>';
    return cut ? '<span class="muted">receptions not listed (busy air)</span>' : '<span class="nobody">heard by nobody</span>';
  }
  if (rx.length <= 4) {
    return rx.map(([r, c]) => `${esc(label(r))} <span class="o${c}">${esc(OUTCOMES[c])}</span>`).join(", ") + more;
  }
  const by = OUTCOMES.map(() => 0);
  for (const [, c] of rx) by[c]++;
  return by.map((n, c) => (n ? `<span class="o${c}">${n} ${esc(OUTCOMES[c])}</span>` : "")).filter(Boolean).join(", ") + more;
}

function updateTransmissions(T) {
  const shown = [];
  for (let i = Math.min(tickAt(T), view.ticks.length - 1); i >= 0 && shown.length < 12; i--) {
    const tick = view.ticks[i];
    if (T - tick.t > 120) break;
    for (let j = tick.tx.length - 1; j >= 0 && shown.length < 12; j--) if (tick.tx[j][6] <= T) shown.push(tick.tx[j]);
  }
  const want = new Map(shown.map((tx) => [tx[0], []]));
  const cutTicks = []; // [start, end] of ticks whose receptions were not all kept
  if (shown.length) {
    const first = shown[shown.length - 1][6];
    for (const tick of ticksBetween(first, T)) {
      if (tick.rx_more || tick.cut) cutTicks.push([tick.t - view.tickS, tick.t]);
      for (const [frame, , receiver, code, , at] of tick.rx) if (at <= T && want.has(frame)) want.get(frame).push([receiver, code]);
    }
  }
  $("transmissions").innerHTML = shown.map(([frame, sender, kind, route, airMs, len, start]) => {
    const end = start + airMs / 1000;
    const cut = cutTicks.some(([a, b]) => b >= end && a <= end + SETTLE_S);
    return `<li data-frame="${frame}" data-sender="${esc(label(sender))}" data-kind="${esc(kind)}" ` +
      `data-start="${scriptT(start).toFixed(3)}">${fmtT(start)} ` +
      `<b>${esc(label(sender))}</b> ${kindTag(kind, route)} ${len} B, ${Math.round(airMs)} ms on air → ` +
      `${outcomesText(want.get(frame), end, T, cut)}</li>`;
  }).join("") || '<li class="muted">nothing on the air yet</li>';
}

function updateNodes(T) {
  const sums = countersAt(T);
  view.counters = sums;
  const ids = [...view.nodes.keys()];
  ids.sort((a, b) => ((sums.get(b) || [0, 0])[AIRTIME_US] - (sums.get(a) || [0, 0])[AIRTIME_US]) || a - b);
  let rows = ids.length > TABLE_ROWS ? ids.slice(0, TABLE_ROWS) : ids.sort((a, b) => a - b);
  if (view.selected !== null && !rows.includes(view.selected)) rows = rows.concat([view.selected]);
  $("nodes-note").textContent = ids.length > TABLE_ROWS ? `(the ${TABLE_ROWS} busiest of ${ids.length}, last minute)`
                                                         : "(last minute)";
  $("nodes").tBodies[0].innerHTML = rows.map((id) => {
    const c = sums.get(id) || noCounts();
    const duty = (100 * c[AIRTIME_US] / 1e6 / WINDOW_S).toFixed(1);
    return `<tr data-node="${id}" class="${id === view.selected ? "selected" : ""}"><td title="${esc(fullLabel(id))}">${esc(label(id))}</td>` +
      `<td class="sent">${c[SENT]}</td><td class="heard">${c[HEARD]}</td><td>${c[HEARD + 1]}</td>` +
      `<td>${c[HEARD + 2]}</td><td>${c[HEARD + 3]}</td><td>${c[HEARD + LOST]}</td>` +
      `<td class="refused">${c[HEARD + REFUSED]}</td><td>${fmtAir(c[AIRTIME_US])}</td>` +
      `<td class="duty">${duty} %</td>${dutyCell(id)}</tr>`;
  }).join("");
}

function updateHeader(T) {
  const first = view.ticks.length ? view.ticks[0].t : 0;
  const last = view.liveT === null ? 0 : view.liveT;
  const scrub = $("scrub");
  if (!view.paused && last > first) scrub.value = 1000;
  else if (view.paused && last > first) scrub.value = Math.round(1000 * (view.pausedT - first) / (last - first));
  $("clock").textContent = T === null ? "–" : view.paused ? `${clockText(T)} (paused, ${(last - T).toFixed(1)} s before now)`
    : clockText(T);
  $("medium").textContent = `medium ${view.medium || "?"} · ${view.nodes.size} nodes` + simText();
  $("health").textContent = !view.connected ? "view disconnected, retrying…"
    : view.silentS > 5 ? `medium silent for ${Math.round(view.silentS)} s`
    : view.missing ? `${view.missing} frames not seen by the view` : "";
}

// Simulated time: where it stands and how fast it goes.
function simText() {
  const s = view.sim;
  if (!s) return "";
  const speed = s.speed === null || s.speed === undefined ? "" : `, ${s.speed < 10 ? s.speed.toFixed(1) : Math.round(s.speed)}× real time`;
  const limit = s.limit ? ` (at most ${s.limit}×)` : "";
  return ` · simulated time ${s.time_s.toFixed(1)} s${speed}${limit}`;
}

async function updateNodePanel(T) {
  const id = view.selected;
  if (id === null) return;
  const c = view.counters.get(id) || noCounts();
  $("node-panel").hidden = false;
  $("node-title").textContent = fullLabel(id);
  $("node-counts").textContent = `last minute: sent ${c[SENT]} (${fmtAir(c[AIRTIME_US])} on air, duty ` +
    `${(100 * c[AIRTIME_US] / 1e6 / WINDOW_S).toFixed(1)} %), heard ${c[HEARD]} intact, ${c[HEARD + 1]} collided, ` +
    `${c[HEARD + 2]} missed while sending, ${c[HEARD + 3]} below the floor` +
    (c[HEARD + LOST] ? `, ${c[HEARD + LOST]} lost to a held receiver` : "") +
    (c[HEARD + REFUSED] ? `; ${c[HEARD + REFUSED]} of its own refused by the medium` : "") + dutyText(id);
  let data;
  try {
    const resp = await fetch(`/api/node/${id}`);
    if (!resp.ok) return;
    data = await resp.json();
  } catch (e) {
    return;
  }
  if (view.selected !== id) return;
  const frames = data.frames.filter((f) => f.t <= T + view.tickS);
  const open = new Set([...document.querySelectorAll("#node-frames details[open]")].map((d) => d.dataset.key));
  $("node-frames").innerHTML = frames.map((f) => {
    const key = `${f.frame}-${f.direction}`;
    const head = f.direction === "sent" ? "sent" :
      f.direction === "refused" ? `sent, <span class="o${REFUSED}">${esc(f.outcome)}</span>` :
      `heard from ${esc(f.sender_label)}: <span class="o${OUTCOMES.indexOf(f.outcome)}">${esc(f.outcome)}</span>` +
      `${f.why ? ` <span class="why">(${esc(f.why)})</span>` : ""}, SNR ${f.snr} dB`;
    const fields = (f.fields || []).map((x) => `<tr><td>${esc(x.label)}</td><td>${esc(x.show)}</td></tr>`).join("");
    return `<li class="frame"><details data-key="${key}" ${open.has(key) ? "open" : ""}><summary>${fmtT(f.t)} ${head} · ` +
      `<b>${esc(f.info || "frame " + f.frame)}</b>${f.length !== undefined ? ` (${f.length} B)` : ""}</summary>` +
      `<table>${fields}</table></details></li>`;
  }).join("") || '<li class="muted">no frames yet</li>';
}

function select(id) {
  view.selected = id;
  refresh(true);
}

function legend() {
  const kinds = Object.entries(KINDS).slice(0, 6)
    .map(([k, c]) => `<span><i style="background:${c}"></i>${k.toUpperCase()}</span>`).join("");
  const outcomes = OUTCOME_COLOURS.map((c, i) => `<span><i class="line" style="background:${c}"></i>${OUTCOMES[i]}</span>`).join("");
  $("legend").innerHTML = `<div>sending (ring): ${kinds}</div><div>received (line, receiver ring): ${outcomes}</div>`;
}

let lastRefresh = 0;
function refresh(force) {
  const T = viewT();
  updateHeader(T);
  if (T === null) return;
  if (!force && performance.now() - lastRefresh < 450) return;
  lastRefresh = performance.now();
  updateTransmissions(T);
  updateNodes(T);
  updateNodePanel(T);
}

// ---- what a person does -----------------------------------------------------------------------------

function togglePause() {
  const T = viewT();
  view.paused = !view.paused;
  if (view.paused) view.pausedT = T;
  $("pause").textContent = view.paused ? "Live" : "Pause";
  $("pause").classList.toggle("paused", view.paused);
  refresh(true);
}

$("pause").addEventListener("click", togglePause);
document.addEventListener("keydown", (e) => {
  if (e.code === "Space" && e.target === document.body) { e.preventDefault(); togglePause(); }
});
$("scrub").addEventListener("input", (e) => {
  if (!view.ticks.length) return;
  const first = view.ticks[0].t, last = view.liveT;
  if (!view.paused) togglePause();
  view.pausedT = first + (last - first) * Number(e.target.value) / 1000;
  refresh(true);
});
canvas.addEventListener("click", (e) => {
  const rect = canvas.getBoundingClientRect();
  const x = e.clientX - rect.left, y = e.clientY - rect.top;
  let best = null, bestD = 14 * 14;
  for (const n of view.nodes.values()) {
    const d = (n.sx - x) ** 2 + (n.sy - y) ** 2;
    if (d < bestD) { best = n.id; bestD = d; }
  }
  if (best !== null) select(best);
});
$("nodes").addEventListener("click", (e) => {
  const row = e.target.closest("tr[data-node]");
  if (row) select(Number(row.dataset.node));
});
window.addEventListener("resize", () => { layer = null; });

// For scripts that drive the page: where a node is drawn, in page coordinates.
window.airView = {
  select(id) { select(id); },
  // Each link's SNR label and its line's ends, in canvas coordinates.
  linkLabels() {
    place();
    return view.links.map(([a, b]) => [view.nodes.get(a), view.nodes.get(b)]).filter(([na, nb]) => na && nb)
      .map(([na, nb]) => ({ box: linkLabelBox(na, nb), from: [na.sx, na.sy], to: [nb.sx, nb.sy] }));
  },
  nodeAt(labelText) {
    for (const n of view.nodes.values()) {
      if (n.label === labelText) {
        const rect = canvas.getBoundingClientRect();
        return { id: n.id, x: rect.left + n.sx, y: rect.top + n.sy };
      }
    }
    return null;
  },
};

legend();
connect();
requestAnimationFrame(draw);
setInterval(() => refresh(false), 250);
