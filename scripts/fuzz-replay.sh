#!/usr/bin/env bash
# Replays every input kept in fuzz/corpus/<target>/ through its built fuzz target, each
# input once and whole (no length cut, nothing written back). A crash, a sanitizer
# report or a hang (FUZZ_TIMEOUT seconds per input, 25 by default) fails the script.
#
#   scripts/fuzz-replay.sh [BUILD_DIR]    (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
timeout=${FUZZ_TIMEOUT:-25}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
replayed=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  bin="$dir/$name"
  if [ ! -x "$bin" ]; then
    echo "fuzz-replay: $name has a corpus but no target in $dir" >&2
    exit 1
  fi
  count=$(find "$corpus" -type f | wc -l)
  start=$(date +%s%N)
  # Files as arguments: libFuzzer runs each once and exits non-zero on the first fault.
  if ! find "$corpus" -type f -print0 |
    xargs -0 -r "$bin" -timeout="$timeout" -rss_limit_mb=2048 >"$tmp/$name.log" 2>&1; then
    tail -40 "$tmp/$name.log" >&2
    echo "fuzz-replay: $name failed on its corpus" >&2
    exit 1
  fi
  printf 'fuzz-replay: %-24s %5d inputs  %6d ms\n' "$name" "$count" \
    $((($(date +%s%N) - start) / 1000000))
  replayed=$((replayed + count))
done
echo "fuzz-replay: $replayed inputs replayed"
