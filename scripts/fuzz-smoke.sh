#!/usr/bin/env bash
# Runs every built fuzz target for a short, fixed number of inputs from its seed
# corpus (fuzz/corpus/<target>/ when present). The fuzzer adds the inputs it finds to a
# scratch copy of the corpus, so the tree stays as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
runs=${FUZZ_RUNS:-20000}
found=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for bin in "$dir"/*_fuzz; do
  [ -x "$bin" ] || continue
  found=1
  name=$(basename "$bin")
  corpus=()
  if [ -d "fuzz/corpus/$name" ]; then
    scratch="$tmp/$name"
    mkdir -p "$scratch"
    cp -r "fuzz/corpus/$name/." "$scratch/"
    corpus=("$scratch")
  fi
  echo "fuzz: $name ($runs runs)"
  "$bin" -runs="$runs" -max_len=4096 -seed=1 "${corpus[@]}" >"$tmp/$name.log" 2>&1 || {
    tail -40 "$tmp/$name.log" >&2
    exit 1
  }
done
[ $found -eq 1 ] || echo "fuzz: no targets built"
