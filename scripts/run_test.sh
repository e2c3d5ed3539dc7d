#!/usr/bin/env bash
# Checks that scripts/run.sh, run twice at one revision, starts the program
# the second time without configuring, compiling or linking anything. The
# program is started without a display, so that it ends at once.
# Usage: scripts/run_test.sh (from any folder; uses build/dev)
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() {
  # The program's own exit status (1: no display) is not what is checked.
  env -u DISPLAY -u WAYLAND_DISPLAY bash scripts/run.sh >"$log" 2>&1 || true
}
run
run
if ! grep -q "No X11 display" "$log"; then
  echo "run_test: the program did not start the second time:" >&2
  cat "$log" >&2
  exit 1
fi
# Ninja may re-check its globs and stamp the revision (which changes nothing
# at one revision); anything compiled, linked or configured is a failure.
if grep -Eq "^-- Configuring|Re-running CMake|Building|Linking" "$log"; then
  echo "run_test: the second run configured or built something:" >&2
  cat "$log" >&2
  exit 1
fi
echo "run_test: the second run started the program without building"
