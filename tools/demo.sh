#!/usr/bin/env bash
# Sets up and builds Trovex, makes the demo machine (disk-image files with
# FAT, NTFS, ext2/3/4 and swap partitions) and a demo image of its first
# disk, then starts the program on the demo machine. Without a display it
# runs under xvfb-run, saves a screenshot of the main window into the build
# tree and prints its path.
#   tools/demo.sh           the program
#   tools/demo.sh --engine  the engine's walk-through instead: the first
#                           disk's layout and used regions, a compressed
#                           backup, what the image says of itself, a check
#                           and a restore with its layout to a blank disk
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target trovex-driver trovex
driver="$build/tests/tools/trovex-driver"

demo="$build/demo"
rm -rf "$demo"
"$root/tools/make-machine.sh" filesystems "$demo/machine" >/dev/null
export TROVEX_MACHINE="$demo/machine/machine.json"

step() { printf '\n== %s\n' "$*"; "$driver" "$@"; }

if [ "${1:-}" != "--engine" ]; then
  "$driver" backup 0 "$demo/disk0.hpi" --compress 4 >/dev/null
  echo "Demo machine: $TROVEX_MACHINE; demo image: $demo/disk0.hpi"
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec "$build/ui/app/trovex"
  fi
  shot="$build/screenshots/trovex-main-window.png"
  mkdir -p "$(dirname "$shot")"
  # The main window (1024 x 768 on this screen) is found by its name once it
  # is mapped; the splash and the toolkit's leader window bear no such size.
  xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
    "$1" & pid=$!
    window=
    for i in $(seq 120); do
      window=$(xwininfo -root -tree | sed -n "s/^ *\(0x[0-9a-f]*\) \"trovex\": (.*)  1024x768+.*/\1/p" | head -n 1)
      [ -n "$window" ] && break
      sleep 0.5
    done
    sleep 2  # its first paint
    import -window "${window:-root}" "$2"
    kill "$pid"; wait "$pid" 2>/dev/null || true' sh "$build/ui/app/trovex" "$shot"
  echo "Screenshot of the main window: $shot"
  exit 0
fi
step layout 0
step regions 0
step backup 0 "$demo/disk0.hpi" --compress 4
step info "$demo/disk0.hpi"
step verify "$demo/disk0.hpi"
printf '\nThe image is %s (%s bytes).\n' "$demo/disk0.hpi" "$(stat -c %s "$demo/disk0.hpi")"

# Restore: the image goes back, with its drive layout, to a blank disk that
# the demo adds to its own machine as disk 2.
export PATH="$PATH:/usr/sbin:/sbin"
truncate -s "$(stat -c %s "$demo/machine/disk0.img")" "$demo/machine/disk2.img"
sed -i 's/^  \],$/    ,{"image": "disk2.img", "friendlyName": "Demo Blank Disk"}\n  ],/' "$TROVEX_MACHINE"
step restore-disk "$demo/disk0.hpi" 2 --layout
printf '\n== partition tables of the source and the restored disk\n'
sfdisk -d "$demo/machine/disk0.img" | grep -v '^device:' | sed 's/^[^ ]*disk0.img/P/' > "$demo/table0.txt"
sfdisk -d "$demo/machine/disk2.img" | grep -v '^device:' | sed 's/^[^ ]*disk2.img/P/' > "$demo/table2.txt"
cat "$demo/table2.txt"
if cmp -s "$demo/table0.txt" "$demo/table2.txt" && cmp -s -n 512 "$demo/machine/disk0.img" "$demo/machine/disk2.img"; then
  echo "The restored disk has the source's partition table and first sector."
else
  echo "The restored disk differs from the source." >&2
  exit 1
fi
