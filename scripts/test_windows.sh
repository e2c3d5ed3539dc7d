#!/usr/bin/env bash
# The Windows build (scripts/test.sh windows): cross-compiles the runtime's
# core areas and their tests with mingw-w64 (the windows preset) and runs the
# tests under wine64 in a private prefix in the build folder, made for the
# run and removed after it (it takes some 700 MB). Tests that need Linux are
# listed as skipped, with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."

# Without the cross compiler or wine64 (scripts/setup.sh installs both)
# there is nothing to build or run: skipped, not failed.
wine64=$(command -v wine64 || true)
if [ -z "$wine64" ] && [ -x /usr/lib/wine/wine64 ]; then wine64=/usr/lib/wine/wine64; fi
if [ -z "$wine64" ] || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "scripts/test.sh windows: skipped, mingw-w64's g++ or wine64 is not installed"
  exit 0
fi

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
started=$(date +%s)
cmake --preset windows
cmake --build --preset windows -j6

prefix="$PWD/build/windows/wine"
wineserver="$(dirname "$wine64")/wineserver"
cleanup() {
  # Stop the prefix's server and wait for it to go, or it may still write
  # into the prefix while it is removed.
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  WINEPREFIX="$prefix" "$wineserver" -w 2>/dev/null || true
  rm -rf "$prefix" "$prefix.lock"
}
trap cleanup EXIT
cleanup
ctest --test-dir build/windows --output-on-failure -j6
echo "scripts/test.sh windows: $(( $(date +%s) - started )) s"
