#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a program
# against it twice: through find_package(Pendrel) and through pkg-config; checks the
# installed tools and man page.
set -euo pipefail
build=$1; source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:$(ls -d "$work"/prefix/lib/*/ 2>/dev/null | tr '\n' ':')" "$work/consumer/consumer"
pcdir=$(dirname "$(find "$work/prefix" -name pendrel.pc | head -1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs pendrel)
cc -o "$work/pc_consumer" "$source/tests/install/consumer/main.c" $flags
LD_LIBRARY_PATH="$(dirname "$(find "$work/prefix" -name 'libpendrel.so' | head -1)")" "$work/pc_consumer"
# The tools (when built) run from the prefix alone, and the man page is in its place.
if [ -x "$build/bin/pendrel-mix" ]; then
  "$work/prefix/bin/pendrel-mix" --version >/dev/null
  "$work/prefix/bin/pendrel-siggen" --help >/dev/null
  page="$work/prefix/share/man/man1/pendrel-mix.1"
  test -s "$page"
  if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || { echo "$page: $warnings" >&2; exit 1; }
  fi
  echo "install: pendrel-mix, pendrel-siggen and the man page installed"
fi
echo "install: find_package and pkg-config consumers ran"
