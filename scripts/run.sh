#!/usr/bin/env bash
# The main job: builds what it needs and runs the demo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh" --demo
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
if [ -x "$top/scripts/demo.sh" ]; then
  exec "$top/scripts/demo.sh" "$@"
fi
exec "$top/build/bin/hello_pendrel"
