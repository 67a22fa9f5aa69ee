#!/usr/bin/env bash
# Runs a Windows program under Wine and passes its exit code through.
# The Wine prefix is made once and then shared by every run: TALVO_WINEPREFIX
# when set, else one beside the program's build directory.
set -euo pipefail
prog=$1
shift

if [ -n "${TALVO_WINEPREFIX:-}" ]; then
  prefix=$TALVO_WINEPREFIX
else
  dir=$(cd "$(dirname "$prog")" && pwd)
  # The build directory is the nearest folder up with a CMakeCache.txt.
  top=$dir
  while [ "$top" != / ] && [ ! -f "$top/CMakeCache.txt" ]; do top=$(dirname "$top"); done
  [ "$top" != / ] || top=$dir
  prefix=$top/wine-prefix
fi
export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="
export WINEARCH=win64

# Tests run in parallel: the first one makes the prefix, the others wait.
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/.talvo-ready" ]; then
    rm -rf "$prefix"
    wineboot -i >/dev/null 2>&1 || true
    # A virtual desktop spares every window unmap a wait of about 2 s.
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1 || true
    wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f >/dev/null 2>&1 || true
    wineserver -w || true
    touch "$prefix/.talvo-ready"
  fi
) 9>"$prefix.lock"

if [ -z "${DISPLAY:-}" ]; then
  # Parallel runs look for a free display from different starting points.
  exec xvfb-run -a -n $((100 + RANDOM % 800)) wine "$prog" "$@"
fi
exec wine "$prog" "$@"
