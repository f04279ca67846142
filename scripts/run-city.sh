#!/bin/sh
# One command for the city: 1,000 room servers and relays with clients on a generated topology, run
# on this machine, with its summary (deliveries, memory, CPU, the medium's lateness).
#   scripts/run-city.sh [OUT_DIR] [make-city options...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/scenario-out/city-setup"}
[ $# -gt 0 ] && shift
echo "run-city: building the release programs"
cmake --preset release >/dev/null
cmake --build --preset release --target simple_room_server room-client airlume-ether >/dev/null
# A thousand programs want a thousand descriptors more for their pipes.
ulimit -n 65536 2>/dev/null || ulimit -n 8192 2>/dev/null || true
"$root/tools/scenario/make-city" --out "$out" "$@"
# VIEW_PORT=N: watch it live on 127.0.0.1:N (tools/air-view).
exec "$root/tools/scenario/run-scenario" "$out/city.json" --bin "$root/build/release/bin" --batch 50 --quiet \
  ${VIEW_PORT:+--view "$VIEW_PORT"}
