#!/usr/bin/env bash
# Installs the Debian packages the build needs when they are missing: with
# apt-get when run as root, else prints the command to run.
# Usage: scripts/bootstrap.sh [--demo]   (--demo adds scripts/packages-demo.txt)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(cmake g++ make pkg-config binutils googletest libgtest-dev libbenchmark-dev
          libsndfile1-dev libebur128-dev g++-multilib libpulse-dev pulseaudio pulseaudio-utils
          clang libclang-rt-dev)
if [ "${1:-}" = "--demo" ] && [ -f "$here/packages-demo.txt" ]; then
  while read -r line; do
    line=${line%%#*}
    [ -n "${line// }" ] && packages+=($line)
  done < "$here/packages-demo.txt"
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "bootstrap: missing packages: ${missing[*]}"
  echo "bootstrap: run: sudo apt-get install ${missing[*]}"
  # The demo works without its optional packages; the build does not.
  [ "${1:-}" = "--demo" ] && exit 0
  exit 1
fi
