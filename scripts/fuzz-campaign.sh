#!/usr/bin/env bash
# A longer fuzz campaign: each target (or the one named) runs for SECONDS on every core
# (libFuzzer's fork mode, FUZZ_WORKERS jobs at a time, `nproc` by default), starting
# from a scratch copy of fuzz/corpus/<target>/; afterwards the inputs it found that add
# coverage are merged back into fuzz/corpus/<target>/ (-merge=1), so the tree's corpus
# grows only by what is new. Crashes, sanitizer reports, leaks, timeouts (FUZZ_TIMEOUT
# seconds, 25 by default) and out-of-memory inputs are kept in fuzz-artifacts/<target>/
# and counted; the campaign goes on after them. The fuzz build is made first
# (build-fuzz, clang, as scripts/test.sh makes it) unless FUZZ_BUILD names another.
#
#   scripts/fuzz-campaign.sh [TARGET] [SECONDS]     (default: every target, 600 s each)
#
# Prints one line per target: seconds, workers, executions, coverage (cov), features
# (ft), corpus entries before and after, and findings.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-all}
seconds=${2:-600}
workers=${FUZZ_WORKERS:-$(nproc)}
timeout=${FUZZ_TIMEOUT:-25}
max_len=${FUZZ_MAX_LEN:-8192}
dir=${FUZZ_BUILD:-build-fuzz}

if [ -z "${FUZZ_BUILD:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DPEISIM_FUZZ=ON -DPEISIM_BENCH=OFF \
    -DPEISIM_WERROR=ON >/dev/null
  cmake --build "$dir" -j"$workers" >/dev/null
fi

targets=()
if [ "$target" = all ]; then
  for bin in "$dir"/*_fuzz; do [ -x "$bin" ] && targets+=("$(basename "$bin")"); done
else
  [ -x "$dir/$target" ] || { echo "fuzz-campaign: no target $dir/$target" >&2; exit 2; }
  targets=("$target")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-24s %7s %7s %12s %7s %7s %15s %s\n' target seconds workers executions cov ft \
  corpus findings
for name in "${targets[@]}"; do
  bin="$dir/$name"
  corpus="fuzz/corpus/$name"
  artifacts="fuzz-artifacts/$name"
  scratch="$work/$name"
  mkdir -p "$corpus" "$artifacts" "$scratch"
  cp -r "$corpus/." "$scratch/"
  before=$(find "$corpus" -type f | wc -l)
  log="$artifacts/campaign.log"
  # Fork mode: the workers' new inputs land in the scratch corpus; faults do not stop it.
  "$bin" -fork="$workers" -max_total_time="$seconds" -max_len="$max_len" \
    -timeout="$timeout" -rss_limit_mb=2048 -ignore_crashes=1 -ignore_timeouts=1 \
    -ignore_ooms=1 -artifact_prefix="$artifacts/" -print_final_stats=1 "$scratch" \
    >"$log" 2>&1 || true
  "$bin" -merge=1 -max_len="$max_len" -timeout="$timeout" -rss_limit_mb=2048 "$corpus" \
    "$scratch" >"$artifacts/merge.log" 2>&1
  after=$(find "$corpus" -type f | wc -l)
  # The fork driver's last status line: "#<executions>: cov: <n> ft: <n> corp: ...".
  last=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -1 || true)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$last")
  ft=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$last")
  findings=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
  printf '%-24s %7s %7s %12s %7s %7s %7s -> %-5s %s\n' "$name" "$seconds" "$workers" \
    "${execs:-?}" "${cov:-?}" "${ft:-?}" "$before" "$after" "$findings"
done
