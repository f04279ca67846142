#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts a standalone room server with its
# console on this terminal. Arguments go to the room server (for example: -d DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "building build/release/bin/simple_room_server (the first build takes a few minutes)" >&2
cmake --preset release >/dev/null
cmake --build --preset release --target simple_room_server >/dev/null
# The node switches the terminal to raw input and leaves it so when it ends; put it back afterwards.
if [ -t 0 ]; then
  tty_state=$(stty -g)
  trap 'stty "$tty_state"' EXIT
fi
build/release/bin/simple_room_server "$@"
