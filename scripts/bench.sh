#!/usr/bin/env bash
# Runs the benchmarks of the runtime's hot paths and prints one line per
# figure: the name, our median, the baseline's median, the ratio, the goal,
# and last "meets", "misses" or "reported" (a figure without a goal).
# What the benchmarks write to standard error (outside libraries' messages)
# goes to build/<preset>/runtime/bench/bench.log, named in one line at the end
# when there was any; a failing executable's is shown as well.
# Not part of the test command; scripts/test.sh only smoke-runs them.
#
# Usage: scripts/bench.sh [options]
#   --preset NAME       build preset (default dev)
#   --repetitions N     repetitions of each benchmark, whose median counts (default 9)
#   --min-time SECONDS  least time of one repetition (default 0.2)
#   --filter REGEX      only the figures whose name ("vulkan draw overhead") or one
#                       of whose benchmark names ("vulkan_draw_overhead/ours")
#                       matches, each with both sides; a leading "-" excludes
#   --verbose           also print every benchmark's table
#   --no-build          use the executables as built
#   --smoke             run each executable for one short iteration and report
#                       only failures (no build; what scripts/test.sh runs)
set -euo pipefail
cd "$(dirname "$0")/.."

preset=dev
repetitions=9
min_time=0.2
filter=""
verbose=0
build=1
smoke=0
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) preset="$2"; shift 2 ;;
    --repetitions) repetitions="$2"; shift 2 ;;
    --min-time) min_time="$2"; shift 2 ;;
    --filter) filter="$2"; shift 2 ;;
    --verbose) verbose=1; shift ;;
    --no-build) build=0; shift ;;
    --smoke) smoke=1; build=0; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown option $1" >&2; exit 2 ;;
  esac
done

list="build/$preset/runtime/bench/benchmarks.txt"
if [ "$build" -eq 1 ]; then
  # Quiet unless the build fails.
  build_log="$(mktemp)"
  if ! { cmake --preset "$preset" && mapfile -t targets < <(xargs -n1 basename < "$list") &&
         cmake --build --preset "$preset" --target "${targets[@]}"; } >"$build_log" 2>&1; then
    cat "$build_log" >&2
    rm -f "$build_log"
    echo "bench: the $preset build failed" >&2
    exit 1
  fi
  rm -f "$build_log"
fi
if [ ! -f "$list" ]; then
  echo "bench: $list is missing; configure and build the $preset preset first" >&2
  exit 1
fi
mapfile -t executables < "$list"
# Sanitizer builds: the suppressions for outside libraries that the tests
# use too (see runtime/tests/sanitizer_suppressions.txt).
suppressions="$PWD/build/$preset/sanitizer_suppressions"
if [ -f "$suppressions/lsan.supp" ]; then
  export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp"
fi
if [ -f "$suppressions/tsan.supp" ]; then
  export TSAN_OPTIONS="suppressions=$suppressions/tsan.supp history_size=7"
fi

if [ "$smoke" -eq 1 ]; then
  # One iteration of each benchmark: it builds, sets up and checks its result.
  log="$(mktemp)"
  trap 'rm -f "$log"' EXIT
  for exe in "${executables[@]}"; do
    if ! "$exe" --benchmark_min_time=0 --benchmark_repetitions=1 --figures_only >"$log" 2>&1; then
      cat "$log" >&2
      echo "bench smoke: $(basename "$exe") failed" >&2
      exit 1
    fi
    echo "bench smoke: $(basename "$exe") ok"
  done
  exit 0
fi

args=(
  --benchmark_repetitions="$repetitions"
  --benchmark_min_time="$min_time"
  # Repetitions of ours and the baseline in random order, so that a change in
  # the machine's load during the run does not favour one side.
  --benchmark_enable_random_interleaving=true
)
if [ "$verbose" -eq 0 ]; then args+=(--figures_only); fi

# vkd3d prints a "fixme:" line for each feature it lacks, again in every
# process; its errors stay. A setting of the caller's own holds.
export VKD3D_DEBUG="${VKD3D_DEBUG:-err}" VKD3D_SHADER_DEBUG="${VKD3D_SHADER_DEBUG:-err}"
log="$PWD/build/$preset/runtime/bench/bench.log"
: >"$log"
errors="$(mktemp)"
trap 'rm -f "$errors"' EXIT
# Runs the executable and its arguments with standard error kept out of the
# table: appended to the log under the executable's name, and also shown when
# it fails. Its exit status.
run_quiet() {
  local code=0
  "$@" 2>"$errors" || code=$?
  if [ -s "$errors" ]; then
    { echo "--- $(basename "$1")"; cat "$errors"; } >>"$log"
    if [ "$code" -ne 0 ]; then cat "$errors" >&2; fi
  fi
  return "$code"
}

# The keys of the executable's figures that the filter selects, one a line.
# A figure is selected whole, so that its line is printed.
selected_keys() {
  local exe="$1" pattern="$filter" invert=0 listing key name
  if [ "${pattern:0:1}" = "-" ]; then pattern="${pattern:1}"; invert=1; fi
  listing="$(run_quiet "$exe" --list_figures)" || return 1
  while IFS=$'\t' read -r key name; do
    [ -n "$key" ] || continue
    if printf '%s\n' "$name" "$key/ours" "$key/baseline" | grep -Eq -- "$pattern"; then
      [ "$invert" -eq 0 ] && echo "$key"
    else
      [ "$invert" -eq 1 ] && echo "$key"
    fi
  done <<< "$listing"
  return 0
}

status=0
for exe in "${executables[@]}"; do
  exe_args=("${args[@]}")
  if [ -n "$filter" ]; then
    if ! keys="$(selected_keys "$exe")"; then
      echo "bench: $(basename "$exe") could not list its figures" >&2
      status=1
      continue
    fi
    # Executables without a selected figure are not run at all.
    [ -n "$keys" ] || continue
    # Benchmark names go on past the side ("/real_time").
    exe_args+=(--benchmark_filter="^($(paste -sd'|' <<< "$keys"))/(ours|baseline)(/|\$)")
  fi
  if ! run_quiet "$exe" "${exe_args[@]}"; then
    echo "bench: $(basename "$exe") failed" >&2
    status=1
  fi
done
if [ -s "$log" ]; then
  echo "bench: $(grep -vc '^--- ' "$log") lines of the libraries' output went to $log" >&2
else
  rm -f "$log"
fi
exit "$status"
