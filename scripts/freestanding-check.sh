#!/usr/bin/env bash
# Compiles every module source for i386 as a freestanding firmware build would, and
# fails when a source needs anything from a hosted C++ environment: a host header
# that does not compile freestanding, or an undefined symbol that no module object
# defines (beyond the few the compiler itself may emit).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

flags=(-std=c++17 -m32 -ffreestanding -fno-exceptions -fno-rtti -nostdlib
       -fno-threadsafe-statics -fno-asynchronous-unwind-tables -O2 -Wall -Werror -I.)
status=0
mapfile -t sources < <(find module -name '*.cc' ! -name '*_test.cc' | sort)
for src in "${sources[@]}"; do
  obj="$out/$(echo "$src" | tr / _).o"
  if ! g++ "${flags[@]}" -c "$src" -o "$obj"; then
    echo "freestanding: $src does not compile for i386 freestanding" >&2
    status=1
  fi
done
[ $status -eq 0 ] || exit $status
[ ${#sources[@]} -gt 0 ] || { echo "freestanding: no module sources"; exit 0; }

# Symbols the compiler may emit calls to in freestanding code.
allowed='^(memcpy|memset|memmove|memcmp|__udivdi3|__umoddi3|__divdi3|__moddi3|__x86\.get_pc_thunk\..*|_GLOBAL_OFFSET_TABLE_|__cxa_pure_virtual|_ZdlPvj|_ZdlPv)$'
defined=$(nm --defined-only "$out"/*.o | awk 'NF==3 {print $3}' | sort -u)
undefined=$(nm -u "$out"/*.o | awk 'NF==2 {print $2}' | sort -u)
missing=$(comm -23 <(echo "$undefined") <(echo "$defined") | grep -Ev "$allowed" || true)
if [ -n "$missing" ]; then
  echo "freestanding: module objects need symbols from a hosted environment:" >&2
  echo "$missing" | c++filt | sed 's/^/  /' >&2
  exit 1
fi
echo "freestanding: ${#sources[@]} module sources build for i386 without host dependencies"
