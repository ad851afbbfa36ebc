#!/bin/bash
# Makes a disk image for the file-system probe tests: one partition of every
# kind the probes read (NTFS both plain and hidden), each made alone first so that partclone can write
# the domain file of its used ranges (pN.dom) as an independent oracle.
#
#   tools/make-probe-disk.sh IMAGE
set -eu
img=${1:?image}
export MTOOLS_SKIP_CHECK=1 E2FSPROGS_FAKE_TIME=1700000000
rm -rf pfiles && mkdir -p pfiles/dir
head -c 300000 /dev/urandom > pfiles/dir/big.bin
head -c 5000 /dev/urandom > pfiles/small.bin
head -c 1234567 /dev/urandom > pfiles/dir/huge.bin
printf 'hello\n' > pfiles/hello.txt

mk() { rm -f "$1"; truncate -s "$2" "$1"; }
fat() {  # n size mkfs-args
  mk p$1.img $2; mkfs.vfat $3 p$1.img >/dev/null 2>&1
  mcopy -i p$1.img -s pfiles/dir pfiles/small.bin pfiles/hello.txt ::/
  mdel -i p$1.img ::/small.bin   # a freed cluster run in the middle
  mcopy -i p$1.img pfiles/hello.txt ::/again.txt
  partclone.fat -D -s p$1.img -o p$1.dom -L p$1.log >/dev/null 2>&1
}
ext() {  # n size mke2fs-args
  mk p$1.img $2; mke2fs -q -F $3 -d pfiles p$1.img >/dev/null
  partclone.extfs -D -s p$1.img -o p$1.dom -L p$1.log >/dev/null 2>&1
}
fat 1 4M "-F 12"
fat 2 20M "-F 16 -s 1"
fat 3 40M "-F 32 -s 1"
fat 5 300M "-F 32 -s 8"
ext 6 16M "-t ext2 -b 1024"
ext 7 32M "-t ext3"
ext 8 64M "-t ext4"
ext 9 300M "-t ext4 -b 4096"
ntfs() {  # n size: with page and hibernation files, which a backup leaves out
  mk p$1.img $2; mkntfs -q -F -Q -H 255 -S 63 -c 4096 p$1.img >/dev/null 2>&1
  head -c 1048576 /dev/urandom > pfiles/pagefile.sys; head -c 524288 /dev/urandom > pfiles/hiberfil.sys
  for f in pagefile.sys hiberfil.sys small.bin dir/huge.bin; do ntfscp -q -f p$1.img pfiles/$f ${f##*/} >/dev/null 2>&1; done
  rm -f pfiles/pagefile.sys pfiles/hiberfil.sys
  partclone.ntfs -D -s p$1.img -o p$1.dom -L p$1.log >/dev/null 2>&1
}
mk p10.img 8M; mkswap -q p10.img >/dev/null
mk p11.img 1M; head -c 1048576 /dev/urandom > p11.img

# Sizes in MiB; logical drives keep a 1 MiB gap for their boot record.
sfdisk -q --no-reread --no-tell-kernel "$img" >/dev/null <<'T'
label: dos
start=1MiB, size=4MiB, type=1
start=5MiB, size=20MiB, type=6
start=25MiB, size=40MiB, type=c
start=65MiB, size=800MiB, type=5
start=66MiB, size=300MiB, type=c
start=367MiB, size=16MiB, type=83
start=384MiB, size=32MiB, type=83
start=417MiB, size=64MiB, type=83
start=482MiB, size=300MiB, type=83
start=783MiB, size=8MiB, type=82
start=792MiB, size=1MiB, type=da
start=794MiB, size=32MiB, type=7
start=827MiB, size=32MiB, type=17
T
place() { dd if=p$1.img of="$img" bs=1M seek=$2 conv=notrunc,sparse status=none; }
place 1 1; place 2 5; place 3 25; place 5 66; place 6 367; place 7 384; place 8 417; place 9 482; place 10 783
place 11 792
# The same NTFS twice: once as a plain partition, once hidden (read raw).
ntfs 12 32M; place 12 794; place 12 827; cp p12.dom p13.dom
for n in 1 2 3 5 6 7 8 9 10 11 12; do rm -f p$n.img; done
