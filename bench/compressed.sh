#!/bin/bash
# The compressed backup against what the disk allows, on its own (bench/run.sh
# runs the same tables): LZ4 and QuickLZ 1 to 3 on the bench disk
# (tools/make-bench-disk.sh DIR 1024 90 0) and on a disk of 4 GiB, the check
# and the restore of the LZ4 image, and the frames' stage times. Prints the
# Markdown tables.
#
#   bench/compressed.sh                    5 rounds
#   RUNS=3 DISK_MIB=4096 bench/compressed.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
RUNS=${RUNS:-5}
DISK_MIB=${DISK_MIB:-4096}
BUILD=${BUILD:-$root/build-bench}
WORK=${WORK:-/var/tmp/trovex-bench}
source "$here/lib/measure.sh"
source "$here/lib/compressed_table.sh"

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-fno-omit-frame-pointer -g" >/dev/null
fi
cmake --build "$BUILD" -j4 --target trovex-driver >/dev/null
DRIVER=$BUILD/tests/tools/trovex-driver
img=$WORK/images
mkdir -p "$img"
body=$WORK/compressed-body.md
: > "$body"
out() { printf '%s\n' "$*" >> "$body"; }
STAGE_ROWS=""

note "making the disks"
sh "$root/tools/make-bench-disk.sh" "$WORK/full" 1024 90 0 >/dev/null
compressed_table "$WORK/full" "The bench disk"
rm -rf "$WORK/full"
sh "$root/tools/make-bench-disk.sh" "$WORK/big" "$DISK_MIB" 50 0 >/dev/null
compressed_table "$WORK/big" "A disk of $DISK_MIB MiB"
rm -rf "$WORK/big"
compressed_stages
echo "- $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$body"
