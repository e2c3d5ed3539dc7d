#!/usr/bin/env bash
# Installs what is missing, builds the dev preset's SorvaneVR and runs it
# with the given options (settings as --name value).
# Usage: scripts/run.sh [options]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
export CCACHE_BASEDIR="$PWD"
cmake --preset dev >/dev/null
cmake --build --preset dev --target SorvaneVR >&2
exec build/dev/src/SorvaneVR "$@"
