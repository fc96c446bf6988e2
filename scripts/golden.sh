#!/usr/bin/env bash
# Compares the summary and the JSON report of every scenario in examples/ with the
# files kept in testing/golden/. With --update, writes them instead (review the diff).
# The report's `peisim` key (version and commit of the build) is left out of both.
#   scripts/golden.sh PEISIM [--update]
set -euo pipefail
peisim=$(realpath "$1")
update=${2:-}
cd "$(dirname "$0")/.."
status=0
for scenario in examples/*.yaml; do
  name=$(basename "$scenario" .yaml)
  summary=$(mktemp) report=$(mktemp)
  "$peisim" run "$scenario" >"$summary"
  "$peisim" run "$scenario" --json | sed '/^  "peisim": {$/,/^  },$/d' >"$report"
  for kind in summary report; do
    got=$summary ext=txt
    [ "$kind" = report ] && got=$report ext=json
    want=testing/golden/$name.$ext
    if [ "$update" = --update ]; then
      cp "$got" "$want"
    elif ! cmp -s "$got" "$want"; then
      echo "golden: $scenario: the $kind differs from $want:" >&2
      diff -u "$want" "$got" | head -40 >&2 || true
      status=1
    fi
  done
  rm -f "$summary" "$report"
done
exit $status
