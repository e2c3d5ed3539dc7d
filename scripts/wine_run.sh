#!/usr/bin/env bash
# Runs a Windows program under wine64 with the build's private prefix:
# QEL_WINEPREFIX (set on every test of the windows preset) names it; it is
# made on first use, once even when tests start in parallel. No display is
# needed: the programs are console programs.
# Usage: scripts/wine_run.sh <program.exe> [arguments...]
set -euo pipefail

wine64=$(command -v wine64 || true)
if [ -z "$wine64" ] && [ -x /usr/lib/wine/wine64 ]; then wine64=/usr/lib/wine/wine64; fi
if [ -z "$wine64" ]; then
  echo "wine_run.sh: wine64 is not installed (scripts/setup.sh installs it)" >&2
  exit 127
fi
prefix="${QEL_WINEPREFIX:-${WINEPREFIX:-}}"
if [ -z "$prefix" ]; then
  echo "wine_run.sh: set QEL_WINEPREFIX to the build folder's prefix" >&2
  exit 2
fi

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

wineserver="$(dirname "$wine64")/wineserver"
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    "$wine64" wineboot -i >/dev/null 2>&1
    # The Windows version the build targets.
    "$wine64" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
    # wineboot returns before the registry is on disk; the server writes it
    # when it ends.
    "$wineserver" -w 2>/dev/null || true
  fi
  # The prefix's server, started here without our standard output and
  # error: one that a program starts keeps them open for as long as it runs
  # (and so a test runner waiting for the output's end waits for it). It
  # stays up for 10 s after its last program; one already up just stays.
  # Not the lock either, which it would hold for as long as it runs.
  if "$wineserver" -p10 </dev/null >/dev/null 2>&1 9>&-; then
    # A new server is a new session, and the session's first program starts
    # the prefix's services (services.exe and the programs it runs), which
    # inherit that program's standard error and keep it open until the
    # session ends: a test runner reading it to its end would wait for the
    # session, not the test. A program with no outputs of ours starts them.
    "$wine64" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$prefix.lock"

exec "$wine64" "$@"
