#!/usr/bin/env bash
# Fails when a module source other than a test (`*_test.cc`) includes anything from
# sim/, tools/ or testing/: the module builds on its own, and test support lives in
# testing/.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](\.\./)*(sim|tools|testing)/'
found=$(find module -type f \( -name '*.h' -o -name '*.cc' \) ! -name '*_test.cc' -print0 |
          sort -z | xargs -0 grep -HnE "$pattern" || true)
if [ -n "$found" ]; then
  echo "module includes: module sources include from sim/, tools/ or testing/:" >&2
  echo "$found" | sed 's/^/  /' >&2
  exit 1
fi
echo "module includes: no module source outside the tests includes sim/, tools/ or testing/"
