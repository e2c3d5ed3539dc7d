#!/usr/bin/env bash
# Installs what is missing, builds the dev preset's SorvaneVR and runs it
# with the given options (settings as --name value).
# Usage: scripts/run.sh [options]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
export CCACHE_BASEDIR="$PWD"
# Debug builds would otherwise hash the build folder, so that a fresh clone
# (CI) never hits the cache of another.
export CCACHE_NOHASHDIR=1
# Configure only a build folder that is not configured yet, or whose presets
# changed since: a new configure stamps the build time into the version text,
# which recompiles and relinks at an unchanged revision. Ninja itself
# re-runs CMake when a CMakeLists.txt changes.
if [[ ! -f build/dev/build.ninja || ! -f build/dev/CMakeCache.txt ||
      CMakePresets.json -nt build/dev/CMakeCache.txt ]]; then
  cmake --preset dev >/dev/null
fi
cmake --build --preset dev --target SorvaneVR >&2
exec build/dev/src/SorvaneVR "$@"
