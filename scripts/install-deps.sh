#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, only those that are missing (Slurm
# and munge only for the test that runs a scenario on a Slurm cluster in network namespaces).
# With --fuzz, also clang and its runtime libraries (libFuzzer, the sanitizers) for the fuzz targets.
set -euo pipefail

packages=(build-essential cmake pkg-config git libsodium-dev libssl-dev
          libgtest-dev libgmock-dev libbenchmark-dev libreadline-dev python3 nlohmann-json3-dev clang-format
          tshark librsvg2-bin python3-aiohttp chromium chromium-driver python3-selenium
          slurmctld slurmd slurm-client munge)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
# Non-interactive: tshark's package asks whether ordinary users may capture, and keeps its default (no).
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
