#!/usr/bin/env bash
# The whole test suite: set-up, a release build with its tests, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the i386 freestanding build of the
# module, a replay of every kept fuzz input and a short run of every fuzz target. Every
# build treats warnings as errors. (Longer fuzzing: scripts/fuzz-campaign.sh.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DPEISIM_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -G Ninja -DPEISIM_SANITIZE=ON -DPEISIM_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DPEISIM_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

bash scripts/freestanding-check.sh

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPEISIM_FUZZ=ON -DPEISIM_BENCH=OFF \
  -DPEISIM_WERROR=ON >/dev/null
cmake --build build-fuzz -j"$jobs"
bash scripts/fuzz-replay.sh build-fuzz
bash scripts/fuzz-smoke.sh build-fuzz
