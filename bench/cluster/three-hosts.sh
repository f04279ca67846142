#!/bin/sh
# One scenario run twice: its nodes on three Slurm hosts (scripts/slurm-cluster.sh: network
# namespaces on this machine), and all on this machine (the local launcher); prints what each run's
# summary says of the nodes per host, the start, the medium's CPU and lateness, and the posts.
#   bench/cluster/three-hosts.sh [OUT_DIR] [make-city options...]   (as root; default a healthy
#   city of 1,000 nodes: --repeaters spaced --flood-max auto --advert-interval 240 --room-clients 20)
# CLOCK=sim: both runs in simulated time (the conductor's round trips then cross the bridge).
# Hundreds of processes: run it under flock /work/bench.lock (or alone on the machine).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-"$root/scenario-out/three-hosts"}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- --repeaters spaced --flood-max auto --advert-interval 240 --room-clients 20
mkdir -p "$out"
out=$(cd "$out" && pwd)
cmake --preset release >/dev/null
cmake --build --preset release --target simple_room_server room-client airlume-ether -j4 >/dev/null
"$root/tools/scenario/make-city" --out "$out/city" "$@" >/dev/null
bin=$root/build/release/bin
"$root/scripts/slurm-cluster.sh" down "$out/cluster" >/dev/null 2>&1 || true
"$root/scripts/slurm-cluster.sh" up "$out/cluster" 3
trap '"$root/scripts/slurm-cluster.sh" down "$out/cluster" >/dev/null 2>&1 || true' EXIT
three() {
  "$root/scripts/slurm-cluster.sh" run "$out/cluster" "$root/tools/scenario/run-scenario" "$out/city/city.json" \
    --bin "$bin" --out "$out/three" --launcher slurm --hosts 3 --host-addr "10.78.${VARNHOLT_SLURM_NET:-0}.1" \
    --batch 1000 --clock "${CLOCK:-real}" --quiet >/dev/null || echo "three hosts: run-scenario exited $?"
}
one() {
  "$root/tools/scenario/run-scenario" "$out/city/city.json" --bin "$bin" --out "$out/one" --batch 1000 \
    --clock "${CLOCK:-real}" --quiet >/dev/null || echo "one host: run-scenario exited $?"
}
# ONE_FIRST=1: the run on one host first (the load of the machine changes between the two).
if [ -n "${ONE_FIRST:-}" ]; then first=one second=three; else first=three second=one; fi
echo "load before: $(uptime)"
$first
echo "load between: $(uptime)"
$second
echo "load after: $(uptime)"
python3 - "$out/three/summary.json" "$out/one/summary.json" <<'PY'
import json
import sys

rows = []
for path in sys.argv[1:]:
    with open(path) as f:
        s = json.load(f)
    hosts = s.get("hosts")
    share = " / ".join(str(h["nodes"]) for h in hosts) if hosts else str(len(s["nodes"]))
    medium = s["usage"]["medium"]
    late = s["medium_late"]
    clock = s.get("clock") or {}
    if late.get("simulated"):
        late_text = "%d receptions, each at its frame's end (simulated); %.1f simulated s in %.1f real s (%.1f times real time)" % (
            late["receptions"], clock["simulated_s"], clock["real_s"], clock["speed"])
    else:
        late_text = "%d receptions, %.1f %% later than %.0f ms (at most %.1f ms)" % (
            late["receptions"], 100.0 * late["late"] / max(1, late["receptions"]), late["threshold_us"] / 1000.0,
            late["largest_us"] / 1000.0)
    posts = s["posts"]
    delivered = sum(1 for p in posts if p["deliveries"] and all(d["delivered"] for d in p["deliveries"].values()))
    rows.append((share, "%.1f s" % s["start_s"],
                 "%.1f %% of a core" % (100.0 * medium["cpu_s"] / s["duration_s"]),
                 late_text,
                 "%d of %d" % (delivered, len(posts))))
print("| | three hosts (Slurm) | one host (local) |")
print("|---|---|---|")
for i, what in enumerate(("nodes per host", "start", "medium CPU", "medium lateness", "posts delivered")):
    print("| %s | %s | %s |" % (what, rows[0][i], rows[1][i]))
PY
