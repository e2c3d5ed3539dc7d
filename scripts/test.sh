#!/usr/bin/env bash
# Setup, check the include graph of the areas, configure, build and run every
# test; in the asan preset, which builds the fuzz targets too, then run each
# of them once over its corpus.
# Usage: scripts/test.sh [preset]   (dev, asan, tsan or windows; default dev)
#
# Each step ends with one line of its seconds ("test.sh dev: build 412 s"),
# and the script's end, failed or not, repeats them all, so that a CI log
# shows where its time went.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"

step_times=()
step_started=$SECONDS
# Ends the step that ran since the last call (or the start).
end_step() {
  local line
  line="test.sh $preset: $1 $((SECONDS - step_started)) s"
  echo "$line"
  step_times+=("$line")
  step_started=$SECONDS
}
print_step_times() {
  local status=$?
  echo "test.sh $preset: step times$([ "$status" -eq 0 ] || echo " (failed)"):"
  local line
  for line in "${step_times[@]}"; do echo "  $line"; done
  echo "  test.sh $preset: total $SECONDS s"
}
trap print_step_times EXIT

bash scripts/setup.sh
# The include graph of the areas, before anything is built.
python3 scripts/check_includes.py
end_step set-up
# windows: the core areas cross-built, their tests under wine64.
if [ "$preset" = windows ]; then
  bash scripts/test_windows.sh
  end_step "build and tests under wine64"
  exit 0
fi
export CCACHE_BASEDIR="$PWD"
# Debug builds would otherwise hash the build folder, so that a fresh clone
# (CI) never hits the cache of another.
export CCACHE_NOHASHDIR=1
cmake --preset "$preset"
end_step configure
# The sanitizer presets build no benchmarks (QEL_BUILD_BENCHMARKS off): the
# dev step builds and smoke-runs them, and their figures mean nothing under
# a sanitizer.
cmake --build --preset "$preset"
end_step build
# --- benchmarks: built above with the rest; each runs one short iteration ---
if [ "$preset" = dev ]; then
  bash scripts/bench.sh --smoke --preset "$preset"
  end_step "benchmark smoke"
fi
# --- end of benchmarks ---
# Tests at a time: one per core, but in the sanitizer builds no more than
# the available memory holds. Their processes take several times the dev
# build's memory (under the thread sanitizer a test that touches all of the
# GPU's shared memory reaches 8 GiB), and a test the kernel kills for memory
# fails.
jobs="$(nproc)"
case "$preset" in
  asan) per_job_kib=$((2 * 1024 * 1024)) ;;
  tsan) per_job_kib=$((3 * 1024 * 1024)) ;;
  *) per_job_kib=0 ;;
esac
if [ "$per_job_kib" -gt 0 ]; then
  available_kib="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)"
  by_memory=$((available_kib / per_job_kib))
  [ "$by_memory" -ge 1 ] || by_memory=1
  [ "$by_memory" -lt "$jobs" ] && jobs="$by_memory"
fi
ctest --test-dir "build/$preset" --output-on-failure -j"$jobs"
end_step tests
# The fuzz targets, so that they never rot: run once over their committed
# corpora (a crash or a sanitizer report fails the script).
if [ "$preset" = asan ]; then
  bash scripts/fuzz.sh --replay
  end_step "fuzz replay"
fi
