#!/usr/bin/env bash
# Builds and runs the side-by-side resampler comparison, then draws its chart:
# docs/resampler-comparison.md (tables), .csv (data) and .png (speed against quality),
# docs/resampler-timebase.csv and .png (SINAD against pull size).
# Peers whose Debian packages are missing are left out (scripts/bootstrap.sh --demo
# installs them as root). Not a test; takes a few minutes.
# Usage: scripts/compare.sh [resampler_comparison options: --repeats N --seconds S ...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${PENDREL_BUILD:-$top/build}
"$top/scripts/bootstrap.sh" --demo
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target resampler_comparison >/dev/null
mkdir -p "$top/docs"
"$build/bin/resampler_comparison" --out "$top/docs" "$@"

csv=$top/docs/resampler-comparison.csv
png=$top/docs/resampler-comparison.png
timebase_csv=$top/docs/resampler-timebase.csv
timebase_png=$top/docs/resampler-timebase.png
plot=$top/bench/resampler_comparison/plot.py
# Debian's python3 has python3-matplotlib; another python3 first on PATH may not.
for python in /usr/bin/python3 python3; do
  if command -v "$python" >/dev/null && "$python" -c 'import matplotlib' 2>/dev/null; then
    "$python" "$plot" "$csv" "$png" "$timebase_csv" "$timebase_png"
    echo "compare: wrote $png and $timebase_png"
    exit 0
  fi
done
if command -v gnuplot >/dev/null; then
  gnuplot -e "csv='$csv'; png='$png'" "$top/bench/resampler_comparison/plot.gp"
  echo "compare: wrote $png (gnuplot; the time-base chart needs python3-matplotlib)"
else
  echo "compare: no matplotlib (python3-matplotlib) or gnuplot: the chart was not drawn" >&2
fi
