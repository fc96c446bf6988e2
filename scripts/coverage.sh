#!/usr/bin/env bash
# Line and branch coverage of module/ and sim/ by the test suite: builds with clang's
# source-based coverage (build-coverage/), runs every test (ctest: the unit and scenario
# tests, the command-line tests and the golden examples) and `peisim faults` on every
# example once that command exists, merges the profiles and writes
#   build-coverage/coverage/html/index.html   line, branch and function coverage by file
#   build-coverage/coverage/summary.txt       the totals of module/ and of sim/, by file
#   build-coverage/coverage/unreached.txt     functions of module/ that no test reaches
#   build-coverage/coverage/branches.txt      branches of module/ that went one way only
# Test sources (*_test.cc) are not counted. Needs llvm-profdata and llvm-cov (Debian's
# llvm-14; scripts/setup.sh installs it).
#
#   scripts/coverage.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${1:-$(nproc)}
dir=build-coverage
out=$dir/coverage
tool() {
  for t in "$1" "$1-14"; do
    if command -v "$t" >/dev/null; then echo "$t"; return; fi
  done
  echo "coverage: $1 not found (install llvm-14)" >&2
  exit 1
}
profdata=$(tool llvm-profdata)
cov=$(tool llvm-cov)

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DPEISIM_COVERAGE=ON -DPEISIM_BENCH=OFF \
  -DPEISIM_WERROR=ON >/dev/null
cmake --build "$dir" -j"$jobs"

rm -rf "$dir/profiles" "$out"
mkdir -p "$dir/profiles" "$out"
# A pool of four profiles per binary, merged as the processes end (%4m), rather than
# one file per test process (each a few megabytes).
export LLVM_PROFILE_FILE="$PWD/$dir/profiles/%4m.profraw"
ctest --test-dir "$dir" -j"$jobs" --output-on-failure >"$out/ctest.log" || {
  tail -30 "$out/ctest.log" >&2
  echo "coverage: tests failed (see $out/ctest.log)" >&2
  exit 1
}
# `peisim faults` reruns each example with every platform call it makes failed in turn
# (once the command exists: it is listed among the subcommands).
if "$dir/peisim" --help 2>/dev/null | grep -qE '^ +faults( |$)'; then
  for scenario in examples/*.yaml; do
    "$dir/peisim" faults "$scenario" >/dev/null || true
  done
fi

"$profdata" merge -sparse "$dir"/profiles/*.profraw -o "$dir/coverage.profdata"
objects=("$dir/module_tests" -object "$dir/sim_tests" -object "$dir/peisim")
common=(-instr-profile="$dir/coverage.profdata" -ignore-filename-regex='_test\.cc$')
# llvm-cov warns of inline functions that one binary compiles but never uses ("mismatched
# data"; they are counted from the binaries that use them): its messages go to a log,
# shown when it fails.
log=$out/llvm-cov.log
trap 'tail -20 "$log" >&2' ERR

"$cov" show "${objects[@]}" "${common[@]}" -format=html -show-branches=count \
  -show-line-counts-or-regions -output-dir="$out/html" module sim >/dev/null 2>>"$log"
{
  for part in module sim; do
    echo "== $part/"
    "$cov" report "${objects[@]}" "${common[@]}" "$part" 2>>"$log"
    echo
  done
} >"$out/summary.txt"
# Functions of module/ never entered: the rows of the per-function report (names
# demangled, so read from the right) whose regions were all missed.
"$cov" report "${objects[@]}" "${common[@]}" -show-functions -Xdemangler=c++filt module 2>>"$log" |
  awk -v root="$PWD/" '
    /^File / { file = $2; gsub(/^'"'"'|'"'"':$/, "", file); sub(root, "", file); next }
    NF >= 10 && $1 != "TOTAL" && $(NF - 8) ~ /^[0-9]+$/ && $(NF - 8) > 0 && $(NF - 8) == $(NF - 7) {
      name = $1
      for (i = 2; i <= NF - 9; ++i) name = name " " $i
      print file ": " name
    }' >"$out/unreached.txt"

# Branches of module/ that went one way only: "file:line:column: never true" (or false),
# with the source line.
"$cov" show "${objects[@]}" "${common[@]}" -show-branches=count module 2>>"$log" |
  awk -v root="$PWD/" '
    /^\/.*:$/ { file = $0; sub(/:$/, "", file); sub(root, "", file); next }
    /^ *[0-9]+\|/ {
      rest = $0; n = index(rest, "|"); line = substr(rest, 1, n - 1) + 0
      rest = substr(rest, n + 1); source[line] = substr(rest, index(rest, "|") + 1); next
    }
    / Branch \(/ && (/True: 0,/ || /False: 0\]/) {
      at = $0; sub(/.*Branch \(/, "", at); sub(/\).*/, "", at); split(at, pos, ":")
      side = /True: 0,/ ? "never true" : "never false"
      if (/True: 0,/ && /False: 0\]/) side = "never evaluated"
      text = source[pos[1] + 0]; gsub(/^ +/, "", text)
      printf "%s:%s:%s: %s: %s\n", file, pos[1], pos[2], side, text
    }' >"$out/branches.txt"

for part in module sim; do
  awk -v part="$part" '/^== / { p = ($2 == part "/") } p && /^TOTAL/ {
    printf "coverage: %-7s lines %s (%s of %s missed), branches %s (%s of %s missed), functions %s\n",
      part "/", $10, $9, $8, $13, $12, $11, $7 }' "$out/summary.txt"
done
echo "coverage: $(wc -l <"$out/unreached.txt") unreached function(s) of module/ in $out/unreached.txt"
echo "coverage: $(wc -l <"$out/branches.txt") branch(es) of module/ taken one way only, in $out/branches.txt"
echo "coverage: report in $out/html/index.html and $out/summary.txt"
