#!/bin/sh
# Makes the seeds of the partition-table, file-system and NTFS targets with
# the real tools: small disks partitioned with sfdisk, small volumes made
# with mkfs.* and given a few files. Run once; the output is committed.
#   fuzz/seeds/make-disk-seeds.sh CORPUS_FOLDER
set -eu
here=$(cd "$(dirname "$0")" && pwd)
corpus=$(cd "${1:?corpus folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export E2FSPROGS_FAKE_TIME=1700000000 SOURCE_DATE_EPOCH=1700000000 MTOOLS_SKIP_CHECK=1
mkdir -p "$corpus/partition_table" "$corpus/fs_probe" "$corpus/ntfs" files/dir
printf 'hello from trovex\n' > files/hello.txt
head -c 70000 /dev/zero | tr '\0' 'x' > files/dir/big.bin

# Disks of 256 sectors (128 KiB) with tiny partitions; the seed is a control
# byte (bit 0: 4096-byte sectors), a 32-bit sector count (0: the input's own
# size) and the disk's bytes.
disk() {  # NAME LABEL-SCRIPT
  rm -f d.img; truncate -s 128K d.img
  printf '%s\n' "$2" | sfdisk -q --no-reread --no-tell-kernel d.img >/dev/null 2>&1
  { printf '\000\000\000\000\000'; cat d.img; } > "$corpus/partition_table/$1"
}
disk mbr "label: dos
start=8, size=16, type=6
start=40, size=16, type=83
start=72, size=16, type=7
start=104, size=16, type=c"
disk extended "label: dos
start=8, size=16, type=6
start=32, size=200, type=5
start=40, size=16, type=83
start=64, size=16, type=7
start=96, size=16, type=c"
disk gpt "label: gpt
first-lba: 34
start=40, size=16, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
start=64, size=16, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE
start=96, size=32, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
start=136, size=16, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"

# Volumes: the seed is a type choice (0 FAT as 0x06, 1 NTFS, 2 Linux, 3 swap)
# and the volume's non-zero sectors.
vol() { truncate -s "$2" v.img; }
rm -f v.img
vol v 1M; mkfs.vfat -F 12 -i 1234ABCD v.img >/dev/null; mcopy -i v.img -s files/* ::/
"$here/sparse.py" 0 v.img "$corpus/fs_probe/fat12"; rm v.img
vol v 8M; mkfs.vfat -F 16 -s 1 -i 1234ABCD v.img >/dev/null; mcopy -i v.img -s files/* ::/
"$here/sparse.py" 0 v.img "$corpus/fs_probe/fat16"; rm v.img
vol v 34M; mkfs.vfat -F 32 -s 1 -S 512 -i 1234ABCD v.img >/dev/null; mcopy -i v.img -s files/* ::/
"$here/sparse.py" 0 v.img "$corpus/fs_probe/fat32"; rm v.img
vol v 4M; mke2fs -q -F -t ext2 -b 1024 -N 64 -U 6e1b0b7a-0000-4000-8000-000000000002 -d files v.img
"$here/sparse.py" 2 v.img "$corpus/fs_probe/ext2"; rm v.img
vol v 16M; mke2fs -q -F -t ext3 -b 4096 -N 64 -J size=4 -U 6e1b0b7a-0000-4000-8000-000000000003 -d files v.img
"$here/sparse.py" 2 v.img "$corpus/fs_probe/ext3"; rm v.img
vol v 8M; mke2fs -q -F -t ext4 -b 4096 -N 64 -O ^has_journal -U 6e1b0b7a-0000-4000-8000-000000000004 -d files v.img
"$here/sparse.py" 2 v.img "$corpus/fs_probe/ext4"; rm v.img
vol v 1M; mkswap -U 6e1b0b7a-0000-4000-8000-000000000005 v.img >/dev/null 2>&1
"$here/sparse.py" 3 v.img "$corpus/fs_probe/swap"; rm v.img
for size in 4 8; do
  vol v ${size}M; mkntfs -q -F -Q -s 512 -c 4096 v.img >/dev/null 2>&1
  ntfscp -f v.img files/hello.txt hello.txt >/dev/null 2>&1 || true
  ntfscp -f v.img files/dir/big.bin pagefile.sys >/dev/null 2>&1 || true
  prefix=$([ $size = 8 ] && echo 1 || echo 0)
  "$here/sparse.py" --drop-ff "$prefix" v.img "$corpus/ntfs/ntfs-${size}m"
  "$here/sparse.py" --drop-ff 1 v.img "$corpus/fs_probe/ntfs-${size}m"
  rm v.img
done
