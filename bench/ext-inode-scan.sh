#!/bin/bash
# What the ext reader's pass over the inode tables costs beside the backup it
# serves: on the bench disk's ext4 (1 GiB, FILL percent full, made by
# tools/make-bench-disk.sh) and on a 1 GiB ext4 holding 100,000 small files,
# times `regions` of the ext partition (group bitmaps and the inode pass, the
# whole used-block digest) against a backup of that partition, and, given a
# BASELINE driver built without the inode pass, its digest too: the
# difference is the pass. Not part of CI.
#
#   bench/ext-inode-scan.sh DRIVER [WORK] [RUNS] [FILL] [BASELINE]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
driver=${1:?trovex-driver of a Release build}
work=${2:-/var/tmp/trovex-ext-scan}
runs=${3:-3}
fill=${4:-90}
baseline=${5:-}
mkdir -p "$work"
cd "$work"
export E2FSPROGS_FAKE_TIME=1700000000

# The bench disk: partition 1 is the ext4 of 1 GiB.
if [ ! -f full/machine.json ]; then
  "$root/tools/make-bench-disk.sh" "$work/full" 2052 "$fill" 0 >/dev/null
fi

# 100,000 files of up to 8 KiB in 1,000 folders.
if [ ! -f small/machine.json ]; then
  rm -rf small && mkdir -p small/files
  python3 - small/files <<'PY'
import os, random, sys
random.seed(7)
for d in range(1000):
    folder = os.path.join(sys.argv[1], "d%03d" % d)
    os.mkdir(folder)
    for f in range(100):
        with open(os.path.join(folder, "f%03d" % f), "wb") as out:
            out.write(os.urandom(random.randint(1, 8) * 1024 - random.randint(0, 1000)))
PY
  truncate -s 1024M small/ext4.img
  mke2fs -q -F -t ext4 -b 4096 -N 131072 -d small/files small/ext4.img
  truncate -s 1028M small/disk0.img
  printf 'label: dos\nstart=2048, size=2097152, type=83\n' | sfdisk -q small/disk0.img >/dev/null
  dd if=small/ext4.img of=small/disk0.img bs=1M seek=1 conv=notrunc,sparse status=none
  rm -rf small/files small/ext4.img
  printf '{"disks": [{"image": "disk0.img"}]}\n' > small/machine.json
fi

# Seconds of the best of `runs` runs of a command of `program` on a machine.
best() {
  local program=$1 machine=$2 best=""
  shift 2
  for _ in $(seq "$runs"); do
    sync
    local start end
    start=$(date +%s.%N)
    TROVEX_MACHINE=$machine TROVEX_NO_HOST_DISKS=1 "$program" "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(echo "$start $end ${best:-1e9}" | awk '{ t = $2 - $1; print (t < $3 ? t : $3) }')
  done
  echo "$best"
}

printf '| disk | digest (s) | digest without the pass (s) | backup of the partition (s) | pass / backup |\n'
printf '|---|---:|---:|---:|---:|\n'
for disk in full small; do
  used=$(du -m "$work/$disk/disk0.img" | cut -f1)
  digest=$(best "$driver" "$work/$disk/machine.json" regions 0 1)
  base=0
  [ -z "$baseline" ] || base=$(best "$baseline" "$work/$disk/machine.json" regions 0 1)
  backup=$(best "$driver" "$work/$disk/machine.json" backup 0 "$work/$disk/p1.hpi" --set 1)
  rm -f "$work/$disk/p1.hpi"
  echo "$disk $used $digest $base $backup" |
    awk '{ printf "| %s (%s MiB written) | %.2f | %s | %.2f | %.1f %% |\n", $1, $2, $3, ($4 > 0 ? sprintf("%.2f", $4) : "-"), $5, 100 * ($3 - $4) / $5 }'
done
