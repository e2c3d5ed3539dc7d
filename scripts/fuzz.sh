#!/usr/bin/env bash
# Builds the fuzz targets (in the "asan" preset: clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, the build the asan test
# suite uses) and runs them.
#
#   scripts/fuzz.sh [seconds] [target...]  fuzz each target for <seconds> (default 60)
#   scripts/fuzz.sh --replay [target...]   run each target once over its committed
#                                          corpus, without fuzzing (what CI does)
#
# Targets are the folders of runtime/fuzz/corpus/ (all of them by default).
# FUZZ_JOBS=<n> fuzzes n targets at a time (default 1).
#
# A fuzzing run keeps its growing corpus, its log and any finding (crash-*,
# leak-*, timeout-*, oom-* input files) in build/asan/fuzz-out/<target>/; the
# corpus carries over to the next run. The committed seeds are only read.
# The script fails when any target crashed, leaked, hung or raised a
# sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fuzz
seconds=60
if [ "${1:-}" = "--replay" ]; then
  mode=replay
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
jobs="${FUZZ_JOBS:-1}"

corpus_root=runtime/fuzz/corpus
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in "$corpus_root"/*/; do targets+=("$(basename "$dir")"); done
fi

export CCACHE_BASEDIR="$PWD"
cmake --preset asan >/dev/null
cmake --build --preset asan --target qel_fuzzers

bin_dir=build/asan/runtime/fuzz
for target in "${targets[@]}"; do
  if [ ! -x "$bin_dir/$target" ] || [ ! -d "$corpus_root/$target" ]; then
    echo "fuzz: no target '$target' (known: $(ls "$corpus_root" | tr '\n' ' '))" >&2
    exit 2
  fi
done

# The file-system and configuration targets write files for every input: a
# memory-backed temporary folder keeps them from waiting on the disk. A target
# that crashes leaves its files behind; they go with this run's folder.
tmp_base="${TMPDIR:-/tmp}"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp_base=/dev/shm; fi
TMPDIR="$(mktemp -d "$tmp_base/qel-fuzz.XXXXXX")"
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

# Inputs that must each finish well within this, or count as a hang.
common=(-timeout=10 -rss_limit_mb=2048)
# A target's own libFuzzer flags (runtime/fuzz/<target>.options, one line),
# after the common ones, which they override.
target_options() {
  local file="runtime/fuzz/$1.options"
  options=()
  if [ -f "$file" ]; then read -r -a options < "$file"; fi
}

if [ "$mode" = replay ]; then
  failed=0
  for target in "${targets[@]}"; do
    log="build/asan/replay-$target.log"
    inputs=("$corpus_root/$target"/*)
    target_options "$target"
    if "$bin_dir/$target" "${common[@]}" "${options[@]}" "${inputs[@]}" >"$log" 2>&1; then
      echo "fuzz: $target: ${#inputs[@]} inputs replayed, no finding"
    else
      echo "fuzz: $target: FAILED on its corpus; log $log:" >&2
      tail -n 40 "$log" >&2
      failed=1
    fi
  done
  exit "$failed"
fi

run_target() {
  local target="$1"
  local out="build/asan/fuzz-out/$target"
  mkdir -p "$out/corpus"
  local extra=()
  if [ -f "runtime/fuzz/$target.dict" ]; then extra+=("-dict=runtime/fuzz/$target.dict"); fi
  target_options "$target"
  "$bin_dir/$target" "${common[@]}" "${options[@]}" "${extra[@]}" -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$corpus_root/$target" \
    >"$out/fuzz.log" 2>&1
}

summarise() {
  local target="$1" status="$2"
  local out="build/asan/fuzz-out/$target"
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -n 1)
  local findings
  findings=$(ls "$out" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | tr '\n' ' ' || true)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $target: ${runs:-?} runs in ${seconds}s, no finding"
  else
    echo "fuzz: $target: FINDING after ${runs:-?} runs: ${findings:-see $out/fuzz.log}" >&2
    grep -E 'ERROR:|SUMMARY:|fuzz check failed|runtime error' "$out/fuzz.log" | head -n 5 >&2 || true
  fi
}

failed=0
declare -A pid_target=()
for target in "${targets[@]}"; do
  while [ "${#pid_target[@]}" -ge "$jobs" ]; do
    status=0
    wait -n -p done_pid "${!pid_target[@]}" || status=$?
    summarise "${pid_target[$done_pid]}" "$status"
    [ "$status" -eq 0 ] || failed=1
    unset "pid_target[$done_pid]"
  done
  echo "fuzz: $target: fuzzing for ${seconds}s"
  run_target "$target" &
  pid_target[$!]="$target"
done
while [ "${#pid_target[@]}" -gt 0 ]; do
  status=0
  wait -n -p done_pid "${!pid_target[@]}" || status=$?
  summarise "${pid_target[$done_pid]}" "$status"
  [ "$status" -eq 0 ] || failed=1
  unset "pid_target[$done_pid]"
done
exit "$failed"
