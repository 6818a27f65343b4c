#!/usr/bin/env bash
# The main job: checks the packages, builds the two libraries and the tools (nothing
# else: no tests, no benchmarks), then runs the demo. Each step says what it does;
# the build's own output goes to build/run-build.log and shows only when it fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
log=$build/run-build.log
jobs=$(nproc 2>/dev/null || echo 2)
say() { echo "run: $*"; }

say "checking the Debian packages the build and the demo need (scripts/bootstrap.sh --demo)"
"$top/scripts/bootstrap.sh" --demo

mkdir -p "$build"
failed() {
  echo "run: $1 failed; the last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}
say "configuring $build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 || failed "configuring"
targets=(orfa pendrel hello_pendrel)
# What the configuration decided, from its cache (not from parsing the build's help).
tools=no
grep -q '^PENDREL_TOOLS_CONFIGURED:INTERNAL=ON$' "$build/CMakeCache.txt" && tools=yes
if [ "$tools" = yes ]; then
  targets+=(pendrel-mix pendrel-siggen)
else
  say "libsndfile was not found: building the libraries and the example only, no tools"
fi
say "building ${targets[*]} with $jobs jobs (a first build takes a minute or two)"
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >>"$log" 2>&1 || failed "the build"
if [ "$tools" = yes ] && [ -x "$build/bin/pendrel-mix" ]; then
  say "built: libraries in build/lib/, the tools in build/bin/ (build/bin/pendrel-mix --help)"
else
  say "built: libraries in build/lib/ and build/bin/hello_pendrel (no tools)"
fi

if [ -x "$top/scripts/demo.sh" ] && [ -x "$build/bin/pendrel-mix" ]; then
  say "running the demo (scripts/demo.sh): the mixes go to out/"
  exec "$top/scripts/demo.sh" "$@"
fi
say "running build/bin/hello_pendrel"
exec "$build/bin/hello_pendrel"
