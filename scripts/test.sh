#!/usr/bin/env bash
# Setup, check the include graph of the areas, configure, build and run every
# test; in the asan preset, which builds the fuzz targets too, then run each
# of them once over its corpus.
# Usage: scripts/test.sh [preset]   (dev, asan or tsan; default dev)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"

bash scripts/setup.sh
# The include graph of the areas, before anything is built.
python3 scripts/check_includes.py
export CCACHE_BASEDIR="$PWD"
# Debug builds would otherwise hash the build folder, so that a fresh clone
# (CI) never hits the cache of another.
export CCACHE_NOHASHDIR=1
cmake --preset "$preset"
cmake --build --preset "$preset"
# --- benchmarks: built above with the rest; each runs one short iteration ---
bash scripts/bench.sh --smoke --preset "$preset"
# --- end of benchmarks ---
ctest --test-dir "build/$preset" --output-on-failure -j"$(nproc)"
# The fuzz targets, so that they never rot: run once over their committed
# corpora (a crash or a sanitizer report fails the script).
if [ "$preset" = asan ]; then
  bash scripts/fuzz.sh --replay
fi
