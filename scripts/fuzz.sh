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
#   FUZZ_RUNS=10000000 FUZZ_PARALLEL=3 nice -n 19 scripts/fuzz.sh 3600
#       # a campaign: each target until ten million runs or an hour, three at a time
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
# The slowest first, so that targets run at once finish close together.
all=(room_air_fuzz stored_files_fuzz stored_files_disk_fuzz room_client_rx_fuzz console_fuzz chip_station_fuzz
     topology_fuzz ether_medium_fuzz)
read -r -a targets <<< "${FUZZ_TARGETS:-${all[*]}}"

scripts/install-deps.sh --fuzz
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "$(nproc)" > build/fuzz-build.log 2>&1 || { tail -40 build/fuzz-build.log; exit 1; }

# Runs one target; its line of result goes to build/fuzz/<target>.result, its status is its exit status.
run_target() {
  local t=$1
  local seeds=${t/stored_files_disk_fuzz/stored_files_fuzz}
  local work=build/fuzz/work/$t findings=build/fuzz/findings/$t log=build/fuzz/$t.log
  mkdir -p "$work" "$findings"
  rm -f "build/fuzz/$t.result"
  local opts=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$findings/")
  [ -n "${FUZZ_RUNS:-}" ] && opts+=(-runs="$FUZZ_RUNS")
  [ -f "fuzz/$seeds.dict" ] && opts+=(-dict="fuzz/$seeds.dict")
  if TMPDIR="$PWD/build/fuzz/tmp" build/fuzz/fuzz/"$t" "${opts[@]}" "$work" "fuzz/corpus/$seeds" > "$log" 2>&1; then
    local runs cov ft
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}' || true)
    ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | awk '{print $2}' || true)
    echo "$t: ${runs:-?} runs, coverage ${cov:-?} edges (${ft:-?} features), no finding" > "build/fuzz/$t.result"
  else
    { echo "$t: FINDING, see $log and $findings/"
      grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -5 || true; } > "build/fuzz/$t.result"
    return 1
  fi
}

status=0
mkdir -p build/fuzz/tmp
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "${FUZZ_PARALLEL:-1}" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
for t in "${targets[@]}"; do cat "build/fuzz/$t.result"; done
if [ -z "${FUZZ_TARGETS:-}" ]; then
  python3 fuzz/scenario_fuzz.py --seconds "$seconds" || status=1
fi
exit $status
