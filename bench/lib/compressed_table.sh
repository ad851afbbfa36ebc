# The compressed backup against what the disk allows, for bench/run.sh and
# bench/compressed.sh: in every round each command runs once after a dropped
# page cache, so the backups and their anchors see the same machine.
#
#   compressed_table DISK_FOLDER TITLE     appends a table to $body
#
# Anchors, each measured in the same rounds:
# - the read: dd reading the disk with direct I/O (all it holds, so at least
#   the bytes a backup copies);
# - the durable write: dd writing as many MiB as the image holds, direct,
#   then fsync (a backup flushes its image before it names it);
# - the limit: the slower of the two, the goal's yardstick;
# - both at once: the same read and write side by side, what one device
#   gives when it reads and writes together.
# The check of the LZ4 image is set against dd reading that image, its
# restore against dd writing the disk's used bytes to the blank disk, then
# fsync. Needs DRIVER, WORK, RUNS, img and the helpers of measure.sh.

# round_commands NAME PREPARE COMMAND ...: the triples to run in each round.
declare -a RC_NAMES RC_PREPARE RC_COMMAND
rc_add() { RC_NAMES+=("$1"); RC_PREPARE+=("$2"); RC_COMMAND+=("$3"); }

# Runs the commands RUNS rounds; per command the median seconds, the CPU
# seconds and peak memory of that median run and the loads seen.
run_rounds() {
  local rows=$WORK/rounds.rows r k n=${#RC_NAMES[@]} start end
  : > "$rows"
  for r in $(seq "$RUNS"); do
    for k in $(seq 0 $((n - 1))); do
      local j=$(( (k + r - 1) % n ))
      [ -z "${RC_PREPARE[$j]}" ] || sh -c "${RC_PREPARE[$j]}"
      drop_caches
      local load
      load=$(cut -d' ' -f1 /proc/loadavg)
      start=$(date +%s.%N)
      if ! TROVEX_STAGES=1 /usr/bin/time -f '%U %S %M' -o "$WORK/rounds.time" sh -c "${RC_COMMAND[$j]}" > "$WORK/rounds.log" 2>&1; then
        note "failed: ${RC_COMMAND[$j]}"
        cat "$WORK/rounds.log" >&2
        exit 1
      fi
      end=$(date +%s.%N)
      local stages
      stages=$(sed -n 's/^stages: //p' "$WORK/rounds.log" | tr '|' '/')
      echo "$j|$(echo "$end - $start" | bc -l)|$(tail -1 "$WORK/rounds.time")|$load|$stages" >> "$rows"
    done
    note "round $r of $RUNS done (load $(cut -d' ' -f1 /proc/loadavg))"
  done
}

# median_of INDEX: "seconds cpu rss loads stages" of the command's median run.
median_of() {
  awk -F'|' -v j="$1" '$1 == j {print $2 "|" $3 "|" $4 "|" $5}' "$WORK/rounds.rows" | sort -t'|' -k1,1n |
    awk -F'|' '{a[NR] = $0; loads = loads (NR > 1 ? " " : "") $3} END {
      split(a[int((NR + 1) / 2)], m, "|"); split(m[2], t, " ");
      printf "%.2f|%.2f|%.0f|%s|%s\n", m[1], t[1] + t[2], t[3] / 1024, loads, m[4] }'
}
col() { echo "$1" | cut -d'|' -f"$2"; }

compressed_table() {
  local m=$1 title=$2 disk_bytes used id ids="2 3 4 5" k
  export TROVEX_MACHINE=$m/machine.json
  disk_bytes=$(stat -c %s "$m/disk0.img")
  # Sizes first: each image's MiB sizes its own durable-write anchor.
  declare -A size
  for id in $ids; do
    rm -f "$img/z$id.hpi"
    "$DRIVER" backup 0 "$img/z$id.hpi" --compress "$id" > "$WORK/size.log"
    size[$id]=$(stat -c %s "$img/z$id.hpi")
    used=$(awk '/^total/ {print $2}' "$WORK/size.log")
    [ "$id" = 2 ] || rm -f "$img/z$id.hpi"
  done
  mv "$img/z2.hpi" "$img/lz4.hpi"
  local lz4_bytes=${size[2]}
  RC_NAMES=() RC_PREPARE=() RC_COMMAND=()
  rc_add "dd read of the disk" "" "dd if=$m/disk0.img of=/dev/null bs=1M iflag=direct status=none"
  for id in $ids; do
    local mibs=$(( (size[$id] + 1048575) / 1048576 ))
    rc_add "durable write $id" "rm -f $img/w.img" "dd if=/dev/zero of=$img/w.img bs=1M count=$mibs oflag=direct conv=fsync status=none"
    rc_add "both $id" "rm -f $img/w.img" "dd if=$m/disk0.img of=/dev/null bs=1M iflag=direct status=none & dd if=/dev/zero of=$img/w.img bs=1M count=$mibs oflag=direct conv=fsync status=none; wait"
    rc_add "backup $id" "rm -f $img/c.hpi" "$DRIVER backup 0 $img/c.hpi --compress $id"
  done
  rc_add "dd read of the LZ4 image" "" "dd if=$img/lz4.hpi of=/dev/null bs=1M iflag=direct status=none"
  rc_add "check of the LZ4 image" "" "$DRIVER verify $img/lz4.hpi"
  local blank="rm -f $m/disk1.img && truncate -s $disk_bytes $m/disk1.img"
  rc_add "durable write of the used bytes" "$blank" "dd if=$m/disk0.img of=$m/disk1.img bs=1M count=$(( used / 1048576 )) iflag=direct oflag=direct conv=notrunc,fsync status=none"
  rc_add "restore of the LZ4 image" "$blank" "$DRIVER restore-disk $img/lz4.hpi 1 --layout"
  run_rounds
  rm -f "$img/w.img" "$img/c.hpi"

  out ""
  out "### $title: $(mib "$used") MiB used of $(mib "$disk_bytes") MiB; medians of $RUNS rounds"
  out ""
  out "Limit: the slower of the dd read of the disk and the durable write of the image's size; both at once: the two dd side by side. Ratios above 1: Trovex is faster."
  out ""
  out "| run | image MiB | seconds | against the limit | against both at once | CPU s | peak memory MiB | load in the rounds |"
  out "|---|---:|---:|---:|---:|---:|---:|---|"
  local read_s
  read_s=$(col "$(median_of 0)" 1)
  for id in $ids; do
    local base=$(( 1 + (id - 2) * 3 )) w b t codec
    case $id in 2) codec="LZ4" ;; 3) codec="QuickLZ 1" ;; 4) codec="QuickLZ 2" ;; 5) codec="QuickLZ 3" ;; esac
    w=$(median_of "$base"); b=$(median_of $((base + 1))); t=$(median_of $((base + 2)))
    local limit
    limit=$(echo "$read_s $(col "$w" 1)" | awk '{print ($1 > $2) ? $1 : $2}')
    out "| backup --compress $id ($codec) | $(mib "${size[$id]}") | $(col "$t" 1) | $(ratio "$limit" "$(col "$t" 1)") (limit $limit s: read $read_s s, write $(col "$w" 1) s) | $(ratio "$(col "$b" 1)" "$(col "$t" 1)") ($(col "$b" 1) s) | $(col "$t" 2) | $(col "$t" 3) | $(col "$t" 4) |"
    STAGE_ROWS="$STAGE_ROWS
| $title, --compress $id | $(col "$t" 5) |"
  done
  k=$(( 1 + 4 * 3 ))
  local r c dw rs
  r=$(median_of "$k"); c=$(median_of $((k + 1))); dw=$(median_of $((k + 2))); rs=$(median_of $((k + 3)))
  out "| check of the LZ4 image (against dd reading it, $(col "$r" 1) s) | $(mib "$lz4_bytes") | $(col "$c" 1) | $(ratio "$(col "$r" 1)" "$(col "$c" 1)") | | $(col "$c" 2) | $(col "$c" 3) | $(col "$c" 4) |"
  out "| restore of the LZ4 image (against dd writing the $(mib "$used") MiB used, then fsync, $(col "$dw" 1) s) | | $(col "$rs" 1) | $(ratio "$(col "$dw" 1)" "$(col "$rs" 1)") | | $(col "$rs" 2) | $(col "$rs" 3) | $(col "$rs" 4) |"
  rm -f "$img/lz4.hpi"
}

compressed_stages() {
  out ""
  out "### Where the frames of the compressed backups spent the run (the median run of each)"
  out ""
  out "Frames in each stage on average over the run, and the mean time a frame spent there; a stage whose frames pile up waits for the one after it. The read pool keeps at most 2 reads in flight, the backup has one coder per processor and 4 writers."
  out ""
  out "| run | stages |"
  out "|---|---|"
  out "${STAGE_ROWS#?}"
}
