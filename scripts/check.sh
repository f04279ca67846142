#!/usr/bin/env bash
# The project's checks, as CI runs them:
#   format    every C++ source as .clang-format lays it out
#   includes  include direction (scripts/check-includes.sh), then the build, in which each library
#             sees only the folders of the libraries it depends on
#   tests     the whole suite (scripts/run-tests.sh)
#   asan      the unit tests under AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer
#   tsan      the programs and the process tests under ThreadSanitizer; any report fails it
#   fuzz      every fuzz target for CI_FUZZ_SECONDS (default 15) from its seed corpus (scripts/fuzz.sh)
#
#   scripts/check.sh [CHECK...]     no argument: all six, in this order
# JOBS sets how many builds and tests run at once (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS="${JOBS:-$(nproc)}"
scripts/install-deps.sh

check_format() {
  local files
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.c')
  if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "format: the files above differ from .clang-format (clang-format -i FILE lays them out)" >&2
    return 1
  fi
  echo "format: ok"
}

check_includes() {
  scripts/check-includes.sh
  cmake --preset debug
  cmake --build --preset debug -j "$JOBS"
}

check_tests() {
  scripts/run-tests.sh
}

check_asan() {
  cmake --preset asan
  cmake --build --preset asan -j "$JOBS"
  ctest --preset asan -j "$JOBS"
}

check_tsan() {
  cmake --preset tsan
  cmake --build --preset tsan -j "$JOBS"
  ctest --preset tsan -j "$JOBS"
}

check_fuzz() {
  scripts/fuzz.sh "${CI_FUZZ_SECONDS:-15}"
}

checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(format includes tests asan tsan fuzz)
for c in "${checks[@]}"; do
  case "$c" in
  format | includes | tests | asan | tsan | fuzz) "check_$c" ;;
  *)
    echo "unknown check: $c (format, includes, tests, asan, tsan, fuzz)" >&2
    exit 64
    ;;
  esac
done
