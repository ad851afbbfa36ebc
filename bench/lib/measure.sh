# Timing helpers for bench/run.sh: median of RUNS runs with the page cache
# dropped before each where the figure is about the disk, CPU seconds and
# peak memory from /usr/bin/time (getrusage of the command and its children).

note() { printf '[bench %s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }

can_drop() { [ "$(id -u)" = 0 ] && [ -w /proc/sys/vm/drop_caches ]; }
drop_caches() { if can_drop; then sync; echo 3 > /proc/sys/vm/drop_caches; fi; }
cache_note() {
  if can_drop; then
    echo "the page cache was dropped (sync; echo 3 > /proc/sys/vm/drop_caches) before every run about the disk."
  else
    echo "NOT root: the page cache could not be dropped; the comparison tools used direct I/O where they offer it (dd), the others read through the cache."
  fi
}

# measure drop|warm PREPARE COMMAND: runs PREPARE (untimed) then COMMAND
# RUNS times; sets M_WALL (median seconds), M_CPU (user + system seconds of
# that run) and M_RSS (its peak resident bytes).
measure() {
  local cache=$1 prepare=$2 command=$3 r start end
  local rows=$WORK/measure.rows
  : > "$rows"
  for r in $(seq "$RUNS"); do
    [ -z "$prepare" ] || sh -c "$prepare"
    [ "$cache" != drop ] || drop_caches
    start=$(date +%s.%N)
    if ! /usr/bin/time -f '%U %S %M' -o "$WORK/measure.time" sh -c "$command" > "$WORK/measure.log" 2>&1; then
      note "failed: $command"
      cat "$WORK/measure.log" >&2
      exit 1
    fi
    end=$(date +%s.%N)
    echo "$(echo "$end - $start" | bc -l) $(tail -1 "$WORK/measure.time")" >> "$rows"
  done
  read -r M_WALL user sys rss < <(sort -n "$rows" | sed -n "$(( (RUNS + 1) / 2 ))p")
  M_CPU=$(echo "$user + $sys" | bc -l)
  M_RSS=$(( rss * 1024 ))
  note "$(printf '%8.2f s' "$M_WALL")  $command"
}

# Read calls of every thread of a command, counted by strace in a run of its own.
count_reads() {
  drop_caches
  strace -f -qq -c -o "$WORK/strace.txt" -e trace=read,pread64,readv,preadv,preadv2,io_submit,io_uring_enter "$@" >/dev/null 2>&1
  awk '$NF ~ /^(read|pread64|readv|preadv|preadv2|io_submit|io_uring_enter)$/ {n += $4} END {print n + 0}' "$WORK/strace.txt"
}

# Futex calls and context switches of every thread of a command, in a run of
# its own: perf's count of futex system calls and of context switches, or,
# without perf, strace's futex count and getrusage's switches (voluntary and
# involuntary). Sets W_FUTEX and W_CSW.
count_wakeups() {
  drop_caches
  if perf stat -x, -e syscalls:sys_enter_futex,context-switches -o "$WORK/perf.stat" "$@" >/dev/null 2>&1; then
    W_FUTEX=$(awk -F, '$3 == "syscalls:sys_enter_futex" {print $1}' "$WORK/perf.stat")
    W_CSW=$(awk -F, '$3 == "context-switches" {print $1}' "$WORK/perf.stat")
  else
    strace -f -qq -c -o "$WORK/strace.txt" -e trace=futex "$@" >/dev/null 2>&1
    W_FUTEX=$(awk '$NF == "futex" {print $4}' "$WORK/strace.txt")
    drop_caches
    /usr/bin/time -f '%w %c' -o "$WORK/wakeups.time" "$@" >/dev/null 2>&1
    W_CSW=$(awk '{print $1 + $2}' "$WORK/wakeups.time")
  fi
}
per_mib() { echo "$1 $2" | awk '{printf "%.1f", $1 / ($2 / 1048576)}'; }

mib() { echo "$1" | awk '{printf "%.0f", $1 / 1048576}'; }
sizecell() { if [ "$1" = - ]; then echo "-"; else mib "$1"; fi; }
mibs() { echo "$1 $2" | awk '{printf "%.0f", $1 / 1048576 / $2}'; }
ratio() { echo "$1 $2" | awk '{printf "%.2f", $1 / $2}'; }
iops() { echo "$1 $2" | awk '{printf "%.0f", $1 / $2}'; }
cpu_per_gib() { echo "$M_CPU $1" | awk '{printf "%.2f", $1 / ($2 / 1073741824)}'; }
