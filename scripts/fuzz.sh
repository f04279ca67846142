#!/usr/bin/env bash
# Builds the fuzz targets (fuzz preset: clang with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for SECONDS (default 60) from its checked-in seed corpus, with its dictionary; then
# the scenario reader's mutation test for as long. A target's new inputs go to build/fuzz/work/,
# findings (crashing inputs) to build/fuzz/findings/<target>/, its output to build/fuzz/<target>.log.
# stored_files_disk_fuzz shares stored_files_fuzz's corpus and dictionary, and keeps its files in
# build/fuzz/tmp/ on the disk of the build tree. Exits 1 when any target found something.
#
#   scripts/fuzz.sh [SECONDS]
#   FUZZ_TARGETS="console_fuzz topology_fuzz" scripts/fuzz.sh 30   # only these
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
all=(room_air_fuzz console_fuzz stored_files_fuzz stored_files_disk_fuzz ether_medium_fuzz chip_station_fuzz
     room_client_rx_fuzz topology_fuzz)
read -r -a targets <<< "${FUZZ_TARGETS:-${all[*]}}"

scripts/install-deps.sh --fuzz
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "$(nproc)" > build/fuzz-build.log 2>&1 || { tail -40 build/fuzz-build.log; exit 1; }

status=0
mkdir -p build/fuzz/tmp
for t in "${targets[@]}"; do
  seeds=${t/stored_files_disk_fuzz/stored_files_fuzz}
  work=build/fuzz/work/$t
  findings=build/fuzz/findings/$t
  mkdir -p "$work" "$findings"
  dict=()
  [ -f "fuzz/$seeds.dict" ] && dict=("-dict=fuzz/$seeds.dict")
  if TMPDIR="$PWD/build/fuzz/tmp" build/fuzz/fuzz/"$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$work" "fuzz/corpus/$seeds" \
      > "build/fuzz/$t.log" 2>&1; then
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "build/fuzz/$t.log")
    cov=$(grep -oE 'cov: [0-9]+' "build/fuzz/$t.log" | tail -1 | awk '{print $2}')
    echo "$t: ${runs:-?} runs, coverage ${cov:-?} edges, no finding"
  else
    echo "$t: FINDING, see build/fuzz/$t.log and $findings/"
    grep -E 'ERROR|SUMMARY|runtime error' "build/fuzz/$t.log" | head -5 || true
    status=1
  fi
done
if [ -z "${FUZZ_TARGETS:-}" ]; then
  python3 fuzz/scenario_fuzz.py --seconds "$seconds" || status=1
fi
exit $status
