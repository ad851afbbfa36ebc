#!/bin/bash
# Runs every Trovex benchmark beside the tool a user would pick instead, in
# the same run, and writes bench/RESULTS.md: ratios, not absolute times
# alone, since the machines are shared. Not part of CI.
#
#   bench/run.sh                      the full table (4 GiB disk, 5 runs)
#   DISK_MIB=256 FULL_MIB=128 FRAG_MIB=64 RUNS=1 bench/run.sh   a quick try
# From a clean build the 4 GiB table takes about 17 minutes on an idle
# 8-core machine; one loaded by other builds needs smaller disks
# (DISK_MIB=1024 FULL_MIB=512 FRAG_MIB=256 took about 18 minutes there).
#
# Environment: BUILD (Release build folder, made when missing), WORK (scratch
# folder for disks and images), RESULTS (the Markdown file), SHARED=1 to note
# that other work ran on the machine meanwhile, PROFILE=0 to skip perf.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
DISK_MIB=${DISK_MIB:-4096}
FULL_MIB=${FULL_MIB:-1024}
FRAG_MIB=${FRAG_MIB:-512}
RUNS=${RUNS:-5}
BUILD=${BUILD:-$root/build-bench}
WORK=${WORK:-/var/tmp/trovex-bench}
RESULTS=${RESULTS:-$here/RESULTS.md}
SHARED=${SHARED:-1}
PROFILE=${PROFILE:-1}
started=$(date +%s)

source "$here/lib/measure.sh"

# --- build -----------------------------------------------------------------
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-fno-omit-frame-pointer -g" >/dev/null
fi
cmake --build "$BUILD" -j4 --target trovex-driver crc32c_bench codec_bench quicklz_bench trace_bench >/dev/null
DRIVER=$BUILD/tests/tools/trovex-driver

# --- disks -----------------------------------------------------------------
note "making the disks"
sh "$root/tools/make-bench-disk.sh" "$WORK/half" "$DISK_MIB" 50 "$FRAG_MIB"
sh "$root/tools/make-bench-disk.sh" "$WORK/full" "$FULL_MIB" 90 0
img=$WORK/images
mkdir -p "$img"

# --- table helpers ----------------------------------------------------------
body=$WORK/body.md
: > "$body"
out() { printf '%s\n' "$*" >> "$body"; }
# Trovex row: name, used bytes, output bytes (or -), comparison wall.
trovex_row() {
  local name=$1 used=$2 size=$3 base=$4
  out "| $name | $(mibs "$used" "$M_WALL") | $(ratio "$base" "$M_WALL") | $(sizecell "$size") | $(cpu_per_gib "$used") | $(mib "$M_RSS") |"
}
tool_row() {
  local name=$1 used=$2 size=$3
  out "| $name | $(mibs "$used" "$M_WALL") | 1.00 | $(sizecell "$size") | $(cpu_per_gib "$used") | $(mib "$M_RSS") |"
}
table_head() {
  out ""
  out "### $1"
  out ""
  out "| run | used MiB/s | speed ratio (Trovex / tool) | output MiB | CPU s per GiB | peak memory MiB |"
  out "|---|---:|---:|---:|---:|---:|"
}

# Bytes the engine kept in the last measured Trovex backup: its own total.
last_total() { awk '/^total/ {print $2}' "$WORK/measure.log"; }

# --- backup against partclone and dd ---------------------------------------
# Sets USED and TROVEX_WALL of the disk's plain backup, kept as $img/t.hpi.
backup_table() {
  local m=$1 title=$2 disk_bytes tr tr_cpu tr_rss tr_size
  export TROVEX_MACHINE=$m/machine.json
  disk_bytes=$(stat -c %s "$m/disk0.img")
  measure drop "rm -f $img/t.hpi" "$DRIVER backup 0 $img/t.hpi"
  USED=$(last_total)
  tr=$M_WALL tr_cpu=$M_CPU tr_rss=$M_RSS tr_size=$(stat -c %s "$img/t.hpi")
  table_head "$title: $(mib "$USED") MiB used of $(mib "$disk_bytes") MiB"
  measure drop "rm -f $img/pc.*" "partclone.extfs -c -q -s $m/ext4.img -O $img/pc.ext4 -L /dev/null && partclone.ntfs -c -q -s $m/ntfs.img -O $img/pc.ntfs -L /dev/null"
  local pc=$M_WALL
  tool_row "partclone.extfs + partclone.ntfs" "$USED" "$(( $(stat -c %s "$img/pc.ext4") + $(stat -c %s "$img/pc.ntfs") ))"
  # Two anchors: dd reading the disk and writing a file of its size on the
  # same file system (the physical limit of a backup here), and dd reading
  # the disk alone.
  measure drop "rm -f $img/dd.img" "dd if=$m/disk0.img of=$img/dd.img bs=1M iflag=direct oflag=direct status=none"
  local dd=$M_WALL
  out "| dd read and write of the whole disk, direct I/O (MiB/s of the whole disk: $(mibs "$disk_bytes" "$dd")) | $(mibs "$USED" "$dd") | 1.00 | $(sizecell "$disk_bytes") | $(cpu_per_gib "$USED") | $(mib "$M_RSS") |"
  rm -f "$img/dd.img"
  measure drop "" "dd if=$m/disk0.img of=/dev/null bs=1M iflag=direct status=none"
  local ddread=$M_WALL
  out "| dd read of the whole disk alone, direct I/O (MiB/s of the whole disk: $(mibs "$disk_bytes" "$ddread")) | $(mibs "$USED" "$ddread") | 1.00 | - | $(cpu_per_gib "$USED") | $(mib "$M_RSS") |"
  rm -f "$img"/pc.*
  M_WALL=$tr M_CPU=$tr_cpu M_RSS=$tr_rss
  trovex_row "Trovex backup, no compression (ratio against partclone)" "$USED" "$tr_size" "$pc"
  out "| Trovex backup, no compression (ratio against the dd read and write) | $(mibs "$USED" "$tr") | $(ratio "$dd" "$tr") | | | |"
  out "| Trovex backup, no compression (ratio against the dd read alone) | $(mibs "$USED" "$tr") | $(ratio "$ddread" "$tr") | | | |"
  TROVEX_WALL=$tr
  count_wakeups "$DRIVER" backup 0 "$img/w.hpi"
  rm -f "$img/w.hpi"
  WAKE_ROWS="$WAKE_ROWS
| Trovex backup, no compression, $(mib "$USED") MiB used of $(mib "$disk_bytes") MiB | $(per_mib "$W_FUTEX" "$USED") | $(per_mib "$W_CSW" "$USED") |"
}

WAKE_ROWS=""
backup_table "$WORK/full" "Backup of the full disk"
rm -f "$img/t.hpi"
backup_table "$WORK/half" "Backup of the half-full disk"
PLAIN_WALL=$TROVEX_WALL
mv "$img/t.hpi" "$img/plain.hpi"
out ""
out "### Wake-ups of the uncompressed backups: futex calls and context switches of every thread, per MiB used (a run of its own under perf stat)"
out ""
out "| run | futex calls per MiB | context switches per MiB |"
out "|---|---:|---:|"
out "${WAKE_ROWS#?}"
# --- compressed backup against what the disk allows ---------------------------
# LZ4 and QuickLZ 1 to 3 against the slower of a direct read of the disk and
# a durable write of the image's size, in shared rounds; the check and the
# restore of the LZ4 image; where the frames spent the run.
source "$here/lib/compressed_table.sh"
STAGE_ROWS=""
compressed_table "$WORK/full" "Compressed backup of the full disk against what the disk allows"
compressed_table "$WORK/half" "Compressed backup of the half-full disk against what the disk allows"
compressed_stages
m=$WORK/half

# --- compressed backup against partclone | lz4 / zstd ------------------------
table_head "Compressed backup of the half-full disk ($(mib "$USED") MiB used); speed ratio against partclone | lz4 -1, size ratio in the note"
measure drop "rm -f $img/pc.*" "partclone.extfs -c -q -s $m/ext4.img -o - -L /dev/null | lz4 -1 -q > $img/pc.ext4 && partclone.ntfs -c -q -s $m/ntfs.img -o - -L /dev/null | lz4 -1 -q > $img/pc.ntfs"
lz4_wall=$M_WALL
lz4_size=$(( $(stat -c %s "$img/pc.ext4") + $(stat -c %s "$img/pc.ntfs") ))
tool_row "partclone \| lz4 -1" "$USED" "$lz4_size"
measure drop "rm -f $img/pc.*" "partclone.extfs -c -q -s $m/ext4.img -o - -L /dev/null | zstd -1 -q > $img/pc.ext4 && partclone.ntfs -c -q -s $m/ntfs.img -o - -L /dev/null | zstd -1 -q > $img/pc.ntfs"
zstd_wall=$M_WALL
zstd_size=$(( $(stat -c %s "$img/pc.ext4") + $(stat -c %s "$img/pc.ntfs") ))
tool_row "partclone \| zstd -1" "$USED" "$zstd_size"
rm -f "$img"/pc.*
sizes=""
for id in 1 2 4; do
  case $id in 1) codec="LZO1X-1" ;; 2) codec="LZ4" ;; 4) codec="QuickLZ level 2" ;; esac
  measure drop "rm -f $img/c$id.hpi" "$DRIVER backup 0 $img/c$id.hpi --compress $id"
  size=$(stat -c %s "$img/c$id.hpi")
  trovex_row "Trovex --compress $id ($codec), against lz4" "$USED" "$size" "$lz4_wall"
  out "| Trovex --compress $id ($codec), against zstd | $(mibs "$USED" "$M_WALL") | $(ratio "$zstd_wall" "$M_WALL") | | | |"
  sizes="$sizes; id $id: $(ratio "$size" "$lz4_size") of lz4's size, $(ratio "$size" "$zstd_size") of zstd's"
  if [ "$id" = 4 ]; then C4_WALL=$M_WALL; else rm -f "$img/c$id.hpi"; fi
done
out ""
out "Image size against the tool's output${sizes}."

# --- verify against a sequential read ----------------------------------------
table_head "Verify of the uncompressed image against a sequential read of it (dd, direct I/O)"
plain_bytes=$(stat -c %s "$img/plain.hpi")
measure drop "" "dd if=$img/plain.hpi of=/dev/null bs=1M iflag=direct status=none"
read_wall=$M_WALL
tool_row "dd read of the image" "$plain_bytes" "-"
measure drop "" "$DRIVER verify $img/plain.hpi"
trovex_row "Trovex verify" "$plain_bytes" "-" "$read_wall"
measure drop "" "$DRIVER verify $img/c4.hpi"
trovex_row "Trovex verify, --compress 4 image" "$plain_bytes" "-" "$read_wall"

# --- restore against dd writing the same bytes -------------------------------
blank="rm -f $m/disk1.img && truncate -s $(stat -c %s "$m/disk0.img") $m/disk1.img"
table_head "Restore to a blank disk against dd writing the same bytes (direct I/O)"
measure drop "$blank" "dd if=$m/disk0.img of=$m/disk1.img bs=1M count=$(( USED / 1048576 )) iflag=direct oflag=direct conv=notrunc status=none"
write_wall=$M_WALL
tool_row "dd of $(mib "$USED") MiB" "$USED" "-"
# A restore ends with the partition table written and the disk flushed; dd
# with conv=fsync pays the same flush.
measure drop "$blank" "dd if=$m/disk0.img of=$m/disk1.img bs=1M count=$(( USED / 1048576 )) iflag=direct oflag=direct conv=notrunc,fsync status=none"
flushed_wall=$M_WALL
tool_row "dd of $(mib "$USED") MiB, then fsync" "$USED" "-"
measure drop "$blank" "$DRIVER restore-disk $img/plain.hpi 1 --layout"
trovex_row "Trovex restore-disk, uncompressed image" "$USED" "-" "$write_wall"
out "| Trovex restore-disk, uncompressed image, against dd then fsync | $(mibs "$USED" "$M_WALL") | $(ratio "$flushed_wall" "$M_WALL") | | | |"
measure drop "$blank" "$DRIVER restore-disk $img/c4.hpi 1 --layout"
trovex_row "Trovex restore-disk, --compress 4 image" "$USED" "-" "$write_wall"

# --- encryption --------------------------------------------------------------
table_head "Cost of encryption: backup with a key against the same backup without"
out "| Trovex backup, no key (the reference, from the first table) | $(mibs "$USED" "$PLAIN_WALL") | 1.00 | | | |"
measure drop "rm -f $img/k.hpi" "$DRIVER backup 0 $img/k.hpi --key bench-key-1"
trovex_row "Trovex backup, --key" "$USED" "$(stat -c %s "$img/k.hpi")" "$PLAIN_WALL"
out "| Trovex backup, --compress 4, no key (the reference, from the compression table) | $(mibs "$USED" "$C4_WALL") | 1.00 | | | |"
measure drop "rm -f $img/k.hpi" "$DRIVER backup 0 $img/k.hpi --compress 4 --key bench-key-1"
trovex_row "Trovex backup, --compress 4 --key" "$USED" "$(stat -c %s "$img/k.hpi")" "$C4_WALL"
rm -f "$img/k.hpi"

# --- fragmentation -----------------------------------------------------------
frag_table() {
  local part=$1 file=$2 label=$3 used reads tr tr_cpu tr_rss tr_size
  measure drop "rm -f $img/f.hpi" "$DRIVER backup 2 $img/f.hpi --set $part"
  used=$(last_total)
  tr=$M_WALL tr_cpu=$M_CPU tr_rss=$M_RSS tr_size=$(stat -c %s "$img/f.hpi")
  reads=$(count_reads "$DRIVER" backup 2 "$img/f.hpi" --set "$part")
  local tr_reads=$reads
  rm -f "$img/f.hpi"
  measure drop "rm -f $img/f.pc" "partclone.fat32 -c -q -s $m/$file -O $img/f.pc -L /dev/null"
  local pc=$M_WALL
  reads=$(count_reads partclone.fat32 -c -q -s "$m/$file" -O "$img/f.pc" -L /dev/null)
  out "| partclone.fat32, $label | $(mibs "$used" "$pc") | 1.00 | $(sizecell "$(stat -c %s "$img/f.pc")") | $(cpu_per_gib "$used") | $(mib "$M_RSS") | $(iops "$reads" "$pc") |"
  rm -f "$img/f.pc"
  M_WALL=$tr M_CPU=$tr_cpu M_RSS=$tr_rss
  out "| Trovex backup, $label | $(mibs "$used" "$tr") | $(ratio "$pc" "$tr") | $(sizecell "$tr_size") | $(cpu_per_gib "$used") | $(mib "$M_RSS") | $(iops "$tr_reads" "$tr") |"
}
out ""
out "### Fragmentation: FAT32 partitions of $FRAG_MIB MiB whose used clusters alternate with free ones"
out ""
out "I/Os per second count the read calls of every thread (strace, in a run of its own) over the median time."
out ""
out "| run | used MiB/s | speed ratio (Trovex / tool) | output MiB | CPU s per GiB | peak memory MiB | read I/Os per second |"
out "|---|---:|---:|---:|---:|---:|---:|"
frag_table 1 frag4k.img "4 KiB clusters"
frag_table 2 frag512.img "512-byte clusters"

# --- CRC-32C and codecs alone ------------------------------------------------
out ""
out "### CRC-32C, hardware instruction against the table (one thread)"
out ""
out "| buffer bytes | hardware MiB/s | table MiB/s | ratio |"
out "|---:|---:|---:|---:|"
"$BUILD/bench/crc32c_bench" | awk '/^buffer/ {gsub(":", "", $3); printf "| %s | %s | %s | %.2f |\n", $2, $6, $9, $6 / $9}' >> "$body"
"$BUILD/bench/crc32c_bench" | awk '/hardware available/ {print ""; print "Hardware CRC-32C available: " $4 "."}' >> "$body"

out ""
out "### Codecs alone (1 MiB blocks, one thread): MB/s and compressed size per input size"
out ""
"$BUILD/bench/codec_bench" --benchmark_format=csv --benchmark_min_time=0.2 2>/dev/null | python3 "$here/lib/codec_table.py" >> "$body"

out ""
out "### QuickLZ against LZ4 on one large input (1 MiB blocks, one thread, fresh state per block)"
out ""
out "The input is tools/make-quicklz-input.sh's: libLLVM-15.so.1 and the include folders c++/12, linux and llvm-14 (tools/bench-packages.txt). Medians of 3 rounds in which the codecs take turns on runs of 8 blocks; the speed ratios are against LZ4 in the same round. The last column compares our output with the digests recorded in bench/quicklz-digests.txt."
out ""
if sh "$root/tools/make-quicklz-input.sh" "$WORK/quicklz-input.bin"; then
  "$BUILD/bench/quicklz_bench" "$WORK/quicklz-input.bin" 3 "$here/quicklz-digests.txt" >> "$body" 2>/dev/null \
    || note "quicklz_bench: output differs from the recorded digests or does not round-trip"
  rm -f "$WORK/quicklz-input.bin"
else
  out "Not measured: the input's packages are missing (tools/bench-packages.txt)."
fi

out ""
out "### Trace cost"
out ""
"$BUILD/bench/trace_bench" | sed 's/^/    /' >> "$body"

# --- profiles ----------------------------------------------------------------
profile_md=$WORK/profile.md
: > "$profile_md"
if [ "$PROFILE" = 1 ]; then
  note "profiling"
  perf record -q -g -o "$WORK/backup.perf" -- "$DRIVER" backup 0 "$img/p.hpi" --compress 4 >/dev/null 2>&1
  perf record -q -g -o "$WORK/restore.perf" -- sh -c "$blank && $DRIVER restore-disk $img/p.hpi 1 --layout" >/dev/null 2>&1
  perf record -q -g -o "$WORK/backup0.perf" -- "$DRIVER" backup 0 "$img/p0.hpi" >/dev/null 2>&1
  {
    python3 "$here/lib/profile_stages.py" "Backup, --compress 4" "$WORK/backup.perf"
    python3 "$here/lib/profile_stages.py" "Backup, no compression" "$WORK/backup0.perf"
    python3 "$here/lib/profile_stages.py" "Restore of the --compress 4 image" "$WORK/restore.perf"
  } >> "$profile_md"
  rm -f "$img/p.hpi" "$img/p0.hpi"
fi
rm -f "$img"/*.hpi

# --- the page ----------------------------------------------------------------
elapsed=$(( $(date +%s) - started ))
{
  echo "# Trovex benchmarks"
  echo ""
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory, $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(uname -sr)"
  echo "- Disk under test: sparse image files on $(df -T "$WORK" | awk 'NR == 2 {print $2 " (" $1 ")"}')"
  echo "- Build: Release, -fno-omit-frame-pointer, $BUILD"
  echo "- Every figure is the median of $RUNS runs; $(cache_note)"
  echo "- Ratios compare runs of the same script on the same machine minutes apart; above 1 Trovex is faster (or, for sizes, larger)."
  if [ "$SHARED" = 1 ]; then
    echo "- The machine was shared with other engineers' builds and tests while this ran (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)): absolute figures are low and noisy, ratios less so."
  fi
  echo "- Generated disk: $DISK_MIB MiB, MBR, an ext4 and an NTFS partition each half full of text, random bytes and zero blocks in files of 4 KiB to 64 MiB (tools/make-bench-disk.sh); the full disk is $FULL_MIB MiB, 90 % of each partition in files."
  echo "- The whole run took $(( elapsed / 60 )) min $(( elapsed % 60 )) s."
  cat "$body"
  if [ -s "$profile_md" ]; then
    echo ""
    echo "## Where the time goes (perf record -g, one run each, half-full disk)"
    cat "$profile_md"
  fi
} > "$RESULTS"
note "wrote $RESULTS in $elapsed s"
