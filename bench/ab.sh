#!/bin/bash
# Back-to-back rounds of an anchor and the runs compared with it, for a
# machine shared with other work: in every round each command runs once, in
# turn (the order rotated from round to round), after its own preparation and
# a dropped page cache; the ratio of a run is the median of its per-round
# ratios (anchor seconds / run seconds, above 1 the run is faster), printed
# with the load average of each round.
#
#   bench/ab.sh PREPARE ANCHOR RUN [RUN ...]
#   ROUNDS=7 bench/ab.sh "rm -f /tmp/x.hpi" "dd if=... of=..." "$NEW backup 0 /tmp/x.hpi" "$OLD backup 0 /tmp/x.hpi"
#
# PREPARE runs (untimed) before every command, e.g. blanking the disk a
# restore writes to. Commands run through sh -c; a failure stops the rounds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-5}
WORK=${WORK:-/var/tmp/trovex-bench}
source "$here/lib/measure.sh"

prepare=${1?preparation command (may be empty)}
shift
[ $# -ge 2 ] || { echo "usage: bench/ab.sh PREPARE ANCHOR RUN [RUN ...]" >&2; exit 2; }
mkdir -p "$WORK"
rows=$WORK/ab.rows
: > "$rows"

commands=("$@")
n=${#commands[@]}
for r in $(seq "$ROUNDS"); do
  line="$(cut -d' ' -f1 /proc/loadavg)"
  # Each round starts one command later: a run after another that read the
  # same file may find it in the host's cache, which the guest cannot drop.
  declare -a seconds=()
  for k in $(seq 0 $((n - 1))); do
    j=$(( (k + r - 1) % n ))
    [ -z "$prepare" ] || sh -c "$prepare"
    drop_caches
    start=$(date +%s.%N)
    if ! sh -c "${commands[$j]}" > "$WORK/ab.log" 2>&1; then
      note "failed: ${commands[$j]}"
      cat "$WORK/ab.log" >&2
      exit 1
    fi
    end=$(date +%s.%N)
    seconds[$j]=$(echo "$end - $start" | bc -l)
  done
  line="$line ${seconds[*]}"
  echo "$line" >> "$rows"
  note "round $r: load $(echo "$line" | awk '{s = $1; for (i = 2; i <= NF; ++i) s = s sprintf(" %.2f s", $i); print s}')"
done

# One line per run: the median seconds, the median of the per-round ratios
# and the ratios themselves, in round order.
i=0
for command in "$@"; do
  i=$((i + 1))
  awk -v c=$((i + 1)) -v label="$command" -v pos=$i '
    function median(a, n,   j, k, t) {
      for (j = 2; j <= n; ++j) for (k = j; k > 1 && a[k - 1] > a[k]; --k) { t = a[k]; a[k] = a[k - 1]; a[k - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { ++n; s[n] = $c; q[n] = $2 / $c; list = list sprintf(" %.2f", $2 / $c); loads = loads " " $1 }
    END {
      printf "%s: median %.2f s", label, median(s, n)
      if (pos > 1) printf ", ratio %.2f (rounds:%s)", median(q, n), list
      printf "; load%s\n", loads
    }' "$rows"
done
