#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts a standalone room server with its
# console on this terminal. Arguments go to the room server (for example: -d DIR).
#
# On a terminal the console is room-console (line editing, history, each reply on its own line):
# the node serves its console on a free loopback port, and its own output (the start-up lines and
# the event log) goes to the log file beside its directory, DIR.log (~/.portduino/default.log by
# default), each run appended to it; the script names it at start and at the end. Otherwise
# (standard input a pipe or a file) the node runs on its plain console, fed the input a line at a
# time (scripts/feed-console.py: from the node's "ready:" event on, each line once the one before
# was echoed; a line may end in CR, LF or CR LF).
#
# VARNHOLT_BIN=DIR runs the programs in DIR as they are (nothing is installed or built).
set -euo pipefail
# The build happens in the source tree; the node runs where the script was started, so that -d DIR
# means the DIR the caller sees.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${VARNHOLT_BIN:-}" ]; then
  bin=$(cd "$VARNHOLT_BIN" && pwd)
else
  (
    cd "$root"
    scripts/install-deps.sh
    echo "building build/release/bin/simple_room_server (the first build takes a few minutes)" >&2
    cmake --preset release >/dev/null
    cmake --build --preset release --target simple_room_server room-console >/dev/null
  )
  bin=$root/build/release/bin
fi

if [ ! -t 0 ] || [ ! -t 1 ]; then
  # The node switches a terminal on its input to raw mode and leaves it so: put it back afterwards.
  if [ -t 0 ]; then
    tty_state=$(stty -g)
    trap 'stty "$tty_state"' EXIT
  fi
  status=0
  if [ -t 0 ]; then
    "$bin/simple_room_server" "$@" || status=$?
  else
    # Lines that reach a running node together run as one: feed-console.py sends them one at a
    # time, from the node's "ready:" event on, each once the one before is echoed.
    python3 "$root/scripts/feed-console.py" "$bin/simple_room_server" "$@" || status=$?
  fi
  exit "$status"
fi

# Options that only print something need no console.
for arg in "$@"; do
  case "$arg" in
  -h | --help | --version) exec "$bin/simple_room_server" "$@" ;;
  esac
done

# The node's directory, as the node reads it from its options: the log lives beside it.
dir="${HOME:-.}/.portduino/default"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
  -d | --fsdir) [ $((i + 1)) -lt ${#args[@]} ] && dir=${args[i + 1]} ;;
  --fsdir=*) dir=${args[i]#--fsdir=} ;;
  -d?*) dir=${args[i]#-d} ;;
  esac
done
dir=${dir%/}
mkdir -p "$(dirname "$dir")"
log="$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir").log"
# Appended, so that a second node started on the same directory (which refuses to run) leaves the
# running one's log whole; what this run wrote begins at the size the file had.
start=$(($(stat -c %s "$log" 2>/dev/null || echo 0) + 1))
this_run() { tail -c "+$start" "$log"; }

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
VARNHOLT_SERIAL_LISTEN="127.0.0.1:$port" "$bin/simple_room_server" "$@" >>"$log" 2>&1 </dev/null &
node=$!
trap 'kill "$node" 2>/dev/null || true; wait "$node" 2>/dev/null || true; echo "the node has stopped; its output and event log are in $log" >&2' EXIT
# What the console prints before a client connects is dropped: wait for the start event, which
# names the Room ID, in the log (a few seconds at most; the node stops at once on a start error).
for _ in $(seq 1 100); do
  this_run | grep -q "Z start: root " && break
  if ! kill -0 "$node" 2>/dev/null; then
    trap - EXIT
    this_run >&2
    echo "(this is the end of $log)" >&2
    wait "$node" && exit 0 || exit $?
  fi
  sleep 0.1
done
this_run
echo "the node's output and event log go on in $log (tail -f it in another terminal)"
"$bin/room-console" "127.0.0.1:$port"
