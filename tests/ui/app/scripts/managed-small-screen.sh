#!/bin/sh
# Runs the program on the screen it is started on (an 800 x 600 virtual one)
# beside a window manager, with the pointer mid-screen, and prints where its
# main window ended up: "X Y WIDTH HEIGHT" of the window with its frame, or
# nothing. Then closes it as the manager's close box does. $1: the program.
openbox --sm-disable >/dev/null 2>&1 &
manager=$!
# The manager has taken the screen once it names itself on the root window.
for i in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
"$1" >/dev/null 2>&1 &
program=$!
# The main window: the one named after the program that is at least 600
# pixels wide and mapped (the toolkit's leader window bears the name too).
window=
for i in $(seq 600); do
  for id in $(xwininfo -root -tree | awk '/"trovex": \(/ { print $1 }'); do
    info=$(xwininfo -id "$id")
    echo "$info" | grep -q "Map State: IsViewable" || continue
    width=$(echo "$info" | awk '/^ *Width:/ { print $2 }')
    [ "$width" -ge 600 ] && window=$id && break
  done
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -n "$window" ]; then
  sleep 2  # the manager's own placing and sizing
  xwininfo -id "$window" -frame | awk '/Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 }
    /^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print x, y, w, h }'
  [ -n "$TROVEX_SCREENSHOT" ] && import -window root "$TROVEX_SCREENSHOT" 2>/dev/null
fi
kill "$program" 2>/dev/null
wait "$program" 2>/dev/null
kill "$manager" 2>/dev/null
wait "$manager" 2>/dev/null
exit 0
