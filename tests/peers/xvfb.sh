#!/bin/bash
# Starts or stops a private X server for the tests that need a display (the headful browser,
# the desktop clipboard).
#   xvfb.sh start DIR   -> DIR/display holds the display (":N"), DIR/pid the server's group
#   xvfb.sh stop DIR
# A start while DIR's server still runs keeps that server (ctest --repeat starts fixtures
# again), so no server is left behind and none is pulled from under a running test.
set -u
cmd=$1 dir=$2
running() {
  [ -s "$dir/pid" ] && [ -s "$dir/display" ] || return 1
  local state
  state=$(ps -o stat= -p "$(cat "$dir/pid")" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}
case "$cmd" in
  start)
    mkdir -p "$dir"
    if running; then echo "Xvfb on $(cat "$dir/display") (already running)"; exit 0; fi
    if [ -s "$dir/pid" ]; then kill -- "-$(cat "$dir/pid")" 2>/dev/null; fi
    rm -f "$dir/display" "$dir/display.n" "$dir/pid"
    command -v Xvfb >/dev/null || { echo "Xvfb is not installed (Debian package xvfb)" >&2; exit 1; }
    # -displayfd picks a free display number and writes it to the given descriptor once the
    # server is ready.
    setsid bash -c 'echo $$ > "$1/pid"; exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$1/display.n" 2>"$1/xvfb.log"' _ "$dir" </dev/null >/dev/null 2>&1 &
    for _ in $(seq 200); do
      if [ -s "$dir/display.n" ] && grep -q '^[0-9]' "$dir/display.n"; then
        echo ":$(tr -d '[:space:]' < "$dir/display.n")" > "$dir/display"
        echo "Xvfb on $(cat "$dir/display")"
        exit 0
      fi
      sleep 0.05
    done
    echo "Xvfb did not start:" >&2; cat "$dir/xvfb.log" >&2; exit 1 ;;
  stop)
    if [ -s "$dir/pid" ]; then kill -- "-$(cat "$dir/pid")" 2>/dev/null; fi
    rm -f "$dir/pid" "$dir/display" "$dir/display.n"
    exit 0 ;;
esac
echo "usage: xvfb.sh start|stop DIR" >&2; exit 2
