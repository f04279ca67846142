#!/bin/sh
# One command for the city: room servers and relays with clients on a generated topology (by default
# 1,000 of them; make-city's options make up to tens of thousands), run on this machine, with its
# summary (deliveries, memory, CPU, the medium's lateness).
#   scripts/run-city.sh [OUT_DIR] [make-city options...]
# The runner raises the open-files limit to what the city needs (and stops, saying so, when the
# system's hard limit is lower), sizes the medium's limits to the city and gives the medium its share
# of the processors (docs/tools.md).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/scenario-out/city-setup"}
[ $# -gt 0 ] && shift
echo "run-city: building the release programs"
cmake --preset release >/dev/null
cmake --build --preset release --target simple_room_server room-client airlume-ether >/dev/null
"$root/tools/scenario/make-city" --out "$out" "$@"
# VIEW_PORT=N: watch it live on 127.0.0.1:N (tools/air-view). BATCH=N: nodes starting at once.
exec "$root/tools/scenario/run-scenario" "$out/city.json" --bin "$root/build/release/bin" \
  --batch "${BATCH:-1000}" --quiet ${VIEW_PORT:+--view "$VIEW_PORT"}
