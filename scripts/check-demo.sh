#!/usr/bin/env bash
# Checks what the main job made: both demo mixes exist, decode, last a while and are
# not silent. Reads them with the tool that wrote them (its summary gives each
# input's peak). Usage: scripts/check-demo.sh   (after scripts/run.sh)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mix=$top/build/bin/pendrel-mix
status=0
if [ ! -x "$mix" ]; then
  echo "check-demo: $mix was not built" >&2
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for name in demo-stereo.flac demo-5.1.flac; do
  file=$top/out/$name
  if [ ! -s "$file" ]; then
    echo "check-demo: out/$name is missing or empty" >&2
    status=1
    continue
  fi
  # "input 1 FILE: 48000 Hz, 2 channels; ...; peak in the mix -3.10 dBFS"
  summary=$("$mix" -o "$scratch/copy.wav" "$file" 2>&1) || {
    echo "check-demo: out/$name cannot be read back: $summary" >&2
    status=1
    continue
  }
  peak=$(sed -n -E 's/.*peak in the mix (-?[0-9.]+) dBFS.*/\1/p' <<<"$summary" | head -1)
  length=$(sed -n -E 's/.*, ([0-9.]+) s \(([0-9]+) frames\).*/\2/p' <<<"$summary" | head -1)
  if [ -z "$peak" ] || awk -v p="$peak" 'BEGIN { exit !(p < -60) }'; then
    echo "check-demo: out/$name is silent (peak ${peak:-none}): $summary" >&2
    status=1
  elif [ -z "$length" ] || [ "$length" -lt 48000 ]; then
    echo "check-demo: out/$name is shorter than a second (${length:-?} frames)" >&2
    status=1
  else
    echo "check-demo: out/$name: $length frames, peak $peak dBFS"
  fi
done
exit $status
