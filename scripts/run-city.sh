#!/bin/sh
# One command for the city: room servers and relays with clients on a generated topology (by default
# 1,000 of them; make-city's options make up to tens of thousands), run on this machine, with its
# summary (deliveries, memory, CPU, the medium's lateness).
#   scripts/run-city.sh [OUT_DIR] [make-city options...]
# Everything goes under OUT_DIR (default scenario-out/city of the source tree): the city it makes
# (city.json, topology.json, positions.csv) and, in OUT_DIR/run, the run's summary, picture and logs.
# On a terminal it shows its progress (the programs started of all, then the script's actions);
# elsewhere only the summary. VARNHOLT_BIN=DIR runs the programs in DIR as they are (nothing is built).
# The runner raises the open-files limit to what the city needs (and stops, saying so, when the
# system's hard limit is lower), sizes the medium's limits to the city and gives the medium its share
# of the processors (docs/tools.md).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/scenario-out/city"}
[ $# -gt 0 ] && shift
if [ -n "${VARNHOLT_BIN:-}" ]; then
  bin=$(cd "$VARNHOLT_BIN" && pwd)
else
  echo "run-city: building the release programs"
  cmake --preset release >/dev/null
  cmake --build --preset release --target simple_room_server room-client airlume-ether >/dev/null
  bin=$root/build/release/bin
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
"$root/tools/scenario/make-city" --out "$out" "$@"
echo "run-city: the city is in $out, the run's results go to $out/run"
quiet=--quiet
[ -t 1 ] && quiet=
# VIEW_PORT=N: watch it live on 127.0.0.1:N (tools/air-view). BATCH=N: nodes starting at once.
exec "$root/tools/scenario/run-scenario" "$out/city.json" --out "$out/run" --bin "$bin" \
  --batch "${BATCH:-1000}" $quiet ${VIEW_PORT:+--view "$VIEW_PORT"}
