#!/usr/bin/env bash
# Set-up, build the command line, and run it on the bundled reference scenario.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target peisim -j"$(nproc)"
./build/peisim run "$@"
