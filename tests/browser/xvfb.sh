#!/bin/sh
# Starts or stops the X display of the headful browser tests.
#   xvfb.sh start DIR   writes DIR/display (":N") and DIR/pid
#   xvfb.sh stop DIR
set -eu
cmd=$1
dir=$2
case "$cmd" in
  start)
    command -v Xvfb >/dev/null || { echo "Xvfb is not installed (package xvfb)" >&2; exit 1; }
    mkdir -p "$dir"
    rm -f "$dir/display" "$dir/pid"
    # -displayfd picks a free display and writes its number once the server is ready.
    setsid sh -c 'echo $$ > "$1/pid"; exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$1/display.raw"' sh "$dir" \
      >/dev/null 2>"$dir/xvfb.log" &
    i=0
    while [ ! -s "$dir/display.raw" ]; do
      i=$((i + 1))
      if [ $i -gt 100 ]; then echo "Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; fi
      sleep 0.1
    done
    echo ":$(tr -d '\n' < "$dir/display.raw")" > "$dir/display"
    ;;
  stop)
    if [ -s "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
    rm -f "$dir/display" "$dir/display.raw" "$dir/pid"
    ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
