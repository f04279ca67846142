#!/usr/bin/env bash
# Include direction, for what the build cannot see by itself. Each library target exports only its
# own folder, so an include of a layer it does not depend on fails to compile; these rules cover the
# rest: the layers nested inside src/ (one include folder for the core and its helpers), paths that
# climb out of a folder, and libraries that reach the program's own objects by linkage.
set -euo pipefail
cd "$(dirname "$0")/.."

failed=0
# rule DESCRIPTION PATTERN FILE...: reports every line of the files that matches the pattern.
rule() {
  local what=$1 pattern=$2
  shift 2
  [ $# -gt 0 ] || return 0
  local hits
  if hits=$(grep -nE "$pattern" "$@"); then
    printf '%s:\n%s\n' "$what" "$hits" >&2
    failed=1
  fi
}

sources() { git ls-files --cached --others --exclude-standard -- "$@" | grep -E '\.(cpp|h|c)$' || true; }

mapfile -t all < <(sources .)
mapfile -t core < <(sources 'src/*' | grep -v '^src/helpers/')
mapfile -t helpers < <(sources 'src/helpers/*' | grep -vE '^src/helpers/(portduino|radiolib)/')
mapfile -t host < <(sources 'src/helpers/portduino/*')
mapfile -t radiolib < <(sources 'src/helpers/radiolib/*')
mapfile -t libraries < <(sources src radio variants)

inc='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]'
rule "an include path climbs out of its folder" "${inc}[^>\"]*\.\./" "${all[@]}"
rule "the core includes its helpers" "${inc}helpers/" "${core[@]}"
rule "the helpers include a host layer above them" "${inc}helpers/(portduino|radiolib)/" "${helpers[@]}"
rule "the Linux host pieces include the radio wrapper" "${inc}helpers/radiolib/" "${host[@]}"
rule "the radio wrapper includes the Linux host pieces" "${inc}helpers/portduino/" "${radiolib[@]}"
# The program hands its objects and functions to the libraries; they do not reach for them.
rule "a library declares an object the program defines" '^[[:space:]]*extern[[:space:]]+[^"[:space:]]' "${libraries[@]}"
rule "a library expects a weak symbol from the program" '__attribute__[[:space:]]*\(\(weak|#[[:space:]]*pragma[[:space:]]+weak' "${libraries[@]}"

if [ "$failed" -ne 0 ]; then
  echo "include direction: failed" >&2
  exit 1
fi
echo "include direction: ok"
