#!/usr/bin/env bash
# Runs a Windows program under Wine and passes its exit code through.
#
#   wine-run.sh PROGRAM [ARGS...]     run one program
#   wine-run.sh --session-start DIR   start the shared X server and Wine server
#   wine-run.sh --session-stop DIR    stop them again
#
# With TALVO_WINE_PRIVATE=1 a program gets a session of its own: its own X
# server, and a copy of the prefix with its own Wine server and desktop. Tests
# that read or drive the pointer, the keyboard or windows on the desktop run
# so: in the shared session they would find what the tests before them left
# (the pointer's place, a key or button still held, focus on a closed window).
# TALVO_WINE_LOGPIXELS=N (with TALVO_WINE_PRIVATE=1) sets that session's
# desktop to N DPI (144 is 150 %), TALVO_WINE_DESKTOP=WxH its size
# (1280x1024 otherwise), and TALVO_WINE_KEYBOARD=es its keyboard to the
# Spanish layout (its X server's map, and a Latin-1 Spanish locale, the only
# one in which Wine recognises that map as the Spanish layout).
#
# The Wine prefix is made once and then shared by every run: TALVO_WINEPREFIX
# when set, else one in the build directory (the nearest folder up with a
# CMakeCache.txt). Wine binds its desktop to the X display of the process that
# starts it, so every program of one build directory must use the same display
# and the same Wine server: without a DISPLAY, CTest starts one of each for the
# whole run (--session-start/--session-stop as fixtures), and programs run
# outside such a session get an X server of their own.
set -euo pipefail

buildDir() {
  local dir top
  dir=$(cd "$1" && pwd)
  top=$dir
  while [ "$top" != / ] && [ ! -f "$top/CMakeCache.txt" ]; do top=$(dirname "$top"); done
  [ "$top" != / ] || top=$dir
  echo "$top"
}

setupEnv() {
  top=$1
  if [ -n "${TALVO_WINEPREFIX:-}" ]; then
    prefix=$TALVO_WINEPREFIX
  else
    prefix=$top/wine-prefix
  fi
  session=$top/wine-session.env
  export WINEPREFIX=$prefix
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree=;mshtml="
  export WINEARCH=win64
}

# Tests run in parallel: the first one makes the prefix, the others wait.
makePrefix() {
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
}

# The X server recorded in the session file, when it still runs.
sessionXvfb() {
  [ -f "$session" ] || return 1
  local pid
  pid=$(sed -n 's/^XVFB_PID=//p' "$session")
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q '^Xvfb ' || return 1
  echo "$pid"
}

stopSession() {
  wineserver -k >/dev/null 2>&1 || true
  local pid
  if pid=$(sessionXvfb); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
  fi
  rm -f "$session"
}

startSession() {
  makePrefix
  stopSession
  local display=${DISPLAY:-} pid=
  if [ -z "$display" ]; then
    local dfile
    dfile=$(mktemp)
    # Detached and with no inherited output, so that CTest does not wait for it.
    setsid Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 \
      3>"$dfile" </dev/null >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do
      [ -s "$dfile" ] && break
      sleep 0.1
    done
    display=$(head -n1 "$dfile" | tr -d '[:space:]')
    rm -f "$dfile"
    if [ -z "$display" ]; then
      kill "$pid" 2>/dev/null || true
      echo "wine-run.sh: Xvfb did not start" >&2
      exit 1
    fi
    display=:$display
  fi
  # One Wine server for the whole run. Its service processes and the desktop
  # are started here, with no output inherited: started by a test, they would
  # hold its output open and CTest would wait for them.
  export DISPLAY=$display
  wineserver -p </dev/null >/dev/null 2>&1
  wine explorer.exe /desktop=Default,1280x1024 cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  printf 'DISPLAY=%s\nXVFB_PID=%s\n' "$display" "$pid" >"$session.tmp"
  mv "$session.tmp" "$session"
}

case "${1:-}" in
  --session-start)
    setupEnv "$(buildDir "$2")"
    startSession
    exit 0
    ;;
  --session-stop)
    setupEnv "$(buildDir "$2")"
    stopSession
    exit 0
    ;;
esac

# es_ES.ISO-8859-1, made once per build folder under LOCPATH, so that no
# locale of the system has to be installed.
spanishLocale() {
  export LOCPATH=$top/locales
  mkdir -p "$LOCPATH"
  (
    flock 9
    [ -d "$LOCPATH/es_ES.ISO-8859-1" ] ||
      localedef --no-archive -i es_ES -f ISO-8859-1 "$LOCPATH/es_ES.ISO-8859-1" >/dev/null 2>&1 || true
  ) 9>"$top/locales.lock"
  if [ ! -d "$LOCPATH/es_ES.ISO-8859-1" ]; then
    echo "wine-run.sh: localedef could not make es_ES.ISO-8859-1" >&2
    exit 1
  fi
  export LC_ALL=es_ES.ISO-8859-1 LANG=es_ES.ISO-8859-1
}

# Runs the program in a session of its own, inside a private X server.
runPrivate() {
  local base
  base=$(mktemp -d "$top/wine-private.XXXXXX")
  cleanupPrivate() {
    WINEPREFIX=$base/prefix wineserver -k >/dev/null 2>&1 || true
    rm -rf "$base"
  }
  trap cleanupPrivate EXIT
  cp -a "$prefix" "$base/prefix"
  # The first Wine program makes the desktop at the size the prefix holds.
  if [ -n "${TALVO_WINE_DESKTOP:-}" ]; then
    sed -i "s/^\"Default\"=\"1280x1024\"\$/\"Default\"=\"$TALVO_WINE_DESKTOP\"/" "$base/prefix/user.reg"
  fi
  export WINEPREFIX=$base/prefix
  if [ -n "${TALVO_WINE_KEYBOARD:-}" ]; then
    [ "$TALVO_WINE_KEYBOARD" = es ] || { echo "wine-run.sh: no keyboard $TALVO_WINE_KEYBOARD" >&2; exit 1; }
    spanishLocale
  fi
  local rc=0
  xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 ${TALVO_WINE_DESKTOP:-1280x1024}x24 -noreset" \
    "$0" --private-inside "$prog" "$@" || rc=$?
  exit "$rc"
}

# Inside the private X server: the Wine server and the desktop first, with no
# output inherited, then the program.
if [ "${1:-}" = --private-inside ]; then
  shift
  # Each step of Wine's start-up is bounded: on a loaded machine a fresh
  # server's start-up has been seen never to return, and the test then timed
  # out with nothing said. Such a start-up is said and tried once more.
  step() {
    local what=$1 rc=0
    shift
    timeout 60 "$@" </dev/null >/dev/null 2>&1 || rc=$?
    if [ "$rc" = 124 ]; then
      echo "wine-run.sh: $what did not return within 60 s" >&2
      return 1
    fi
    return 0
  }
  if [ "${TALVO_WINE_KEYBOARD:-}" = es ]; then
    setxkbmap -display "$DISPLAY" es || exit 1
  fi
  startWine() {
    step "wineserver -p" wineserver -p || return 1
    # A scaled desktop for this program alone: its prefix is a copy.
    if [ -n "${TALVO_WINE_LOGPIXELS:-}" ]; then
      step "wine reg add LogPixels" wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD \
        /d "$TALVO_WINE_LOGPIXELS" /f || return 1
    fi
    step "the desktop" wine explorer.exe /desktop=Default,"${TALVO_WINE_DESKTOP:-1280x1024}" cmd.exe /c exit
  }
  if ! startWine; then
    wineserver -k >/dev/null 2>&1 || true
    startWine || exit 1
  fi
  rc=0
  wine "$@" || rc=$?
  wineserver -k >/dev/null 2>&1 || true
  exit "$rc"
fi

prog=$1
shift
setupEnv "$(buildDir "$(dirname "$prog")")"
makePrefix

if [ "${TALVO_WINE_PRIVATE:-}" = 1 ]; then
  runPrivate "$@"
fi

if [ -z "${DISPLAY:-}" ]; then
  if [ -f "$session" ] && sessionXvfb >/dev/null; then
    export DISPLAY
    DISPLAY=$(sed -n 's/^DISPLAY=//p' "$session")
    exec wine "$prog" "$@"
  fi
  # Outside a session: an X server of this run's own.
  exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1280x1024x24 -noreset" wine "$prog" "$@"
fi
exec wine "$prog" "$@"
