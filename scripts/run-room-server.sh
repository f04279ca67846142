#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts a standalone room server with its
# console on this terminal. Arguments go to the room server (for example: -d DIR).
#
# On a terminal the console is room-console (line editing, history, each reply on its own line):
# the node serves its console on a free loopback port, and its own output (the start-up lines and
# the event log) goes to a log file named at start. Otherwise (standard input a pipe or a file) the
# node reads its console from standard input as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "building build/release/bin/simple_room_server (the first build takes a few minutes)" >&2
cmake --preset release >/dev/null
cmake --build --preset release --target simple_room_server room-console >/dev/null
bin=build/release/bin

if [ ! -t 0 ] || [ ! -t 1 ]; then
  # The node switches a terminal on its input to raw mode and leaves it so: put it back afterwards.
  if [ -t 0 ]; then
    tty_state=$(stty -g)
    trap 'stty "$tty_state"' EXIT
  fi
  status=0
  "$bin/simple_room_server" "$@" || status=$?
  exit "$status"
fi

# Options that only print something need no console.
for arg in "$@"; do
  case "$arg" in
  -h | --help | --version) exec "$bin/simple_room_server" "$@" ;;
  esac
done

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$(mktemp "${TMPDIR:-/tmp}/room-server.XXXXXX.log")
VARNHOLT_SERIAL_LISTEN="127.0.0.1:$port" "$bin/simple_room_server" "$@" >"$log" 2>&1 </dev/null &
node=$!
trap 'kill "$node" 2>/dev/null || true; wait "$node" 2>/dev/null || true' EXIT
# What the console prints before a client connects is dropped: wait for the start event, which
# names the Room ID, in the log (a few seconds at most; the node stops at once on a start error).
for _ in $(seq 1 100); do
  grep -q "Z start: root " "$log" && break
  if ! kill -0 "$node" 2>/dev/null; then
    cat "$log" >&2
    wait "$node" && exit 0 || exit $?
  fi
  sleep 0.1
done
cat "$log"
echo "the node's output and event log go on in $log (tail -f it in another terminal)"
"$bin/room-console" "127.0.0.1:$port"
