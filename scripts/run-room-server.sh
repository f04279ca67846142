#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts a standalone room server with its
# console on this terminal. Arguments go to the room server (for example: -d DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target simple_room_server >/dev/null
exec build/release/bin/simple_room_server "$@"
