#!/usr/bin/env bash
# Builds and runs every test: the normal build, the 32-bit (-m32) build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
# Usage: scripts/test.sh [normal|m32|asan]...   (default: all three)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"
jobs=$(nproc 2>/dev/null || echo 2)
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(normal m32 asan)

for config in "${configs[@]}"; do
  case "$config" in
    normal) dir=build;      flags=() ;;
    m32)    dir=build-m32;  flags=(-DPENDREL_M32=ON) ;;
    asan)   dir=build-asan; flags=(-DPENDREL_SANITIZE=ON -DPENDREL_BENCH=OFF) ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  echo "== $config build ($dir)"
  cmake -S "$top" -B "$top/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
  cmake --build "$top/$dir" -j "$jobs" >/dev/null
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$top/$dir" -j "$jobs" --output-on-failure --timeout 300
done
