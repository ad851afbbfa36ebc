#!/bin/sh
# Makes the benchmark machine without root or mounting: a sparse MBR disk with
# an ext4 and an NTFS partition filled to FILL percent with compressible text,
# random bytes and zeros; a blank disk of the same size to restore onto; and a
# disk of two FAT32 partitions whose used clusters alternate (4 KiB and 512 B).
# The partitions are also kept as files of their own for partclone.
#
#   tools/make-bench-disk.sh OUTDIR [DISK_MIB] [FILL_PERCENT] [FRAG_MIB]   (FRAG_MIB 0: no third disk)
set -eu

out=${1:?output folder}
disk_mib=${2:-4096}
fill=${3:-50}
frag_mib=${4:-512}
mkdir -p "$out"
cd "$out"
rm -rf files ./*.img machine.json

export E2FSPROGS_FAKE_TIME=1700000000
export MTOOLS_SKIP_CHECK=1

# Deterministic bytes: AES-CTR of zeros under a fixed key.
random_bytes() {
  openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv "$(printf '%032x' "$2")" \
    < /dev/zero 2>/dev/null | head -c "$1"
}

# Text that compresses the way source code and documents do.
make_text_seed() {
  find /usr/include -name '*.h' -type f 2>/dev/null | sort | head -400 | xargs cat 2>/dev/null | head -c 8388608 > text.seed
}
text_bytes() {
  n=$1
  while [ "$n" -gt 0 ]; do
    take=$(( n < 8388608 ? n : 8388608 ))
    head -c "$take" text.seed
    n=$(( n - take ))
  done
}

# Zero blocks with one marked byte each: mke2fs would leave pure zeros out as
# holes, and a user's disk holds written zeros the tools must copy.
make_zero_seed() {
  { head -c 4095 /dev/zero; printf '\001'; } > zero.block
  for _ in 1 2 3 4 5 6 7 8; do cat zero.block zero.block > zero.next; mv zero.next zero.block; done
  mv zero.block zero.seed  # 1 MiB
}
zero_bytes() {
  n=$1
  while [ "$n" -gt 0 ]; do
    take=$(( n < 1048576 ? n : 1048576 ))
    head -c "$take" zero.seed
    n=$(( n - take ))
  done
}

# Files of mixed sizes totalling about $1 bytes into files/, a third of each kind.
make_files() {
  budget=$1
  mkdir -p files
  i=0
  total=0
  while [ "$total" -lt "$budget" ]; do
    for size in 4096 65536 1048576 16777216 67108864; do
      for kind in text random zero; do
        [ "$total" -lt "$budget" ] || break 2
        left=$(( budget - total ))
        [ "$size" -le "$left" ] || size=$left
        case $kind in
        text) text_bytes "$size" > "files/text$i.txt" ;;
        random) random_bytes "$size" "$i" > "files/random$i.bin" ;;
        zero) zero_bytes "$size" > "files/zero$i.bin" ;;
        esac
        total=$(( total + size ))
        i=$(( i + 1 ))
      done
    done
  done
}

part_mib=$(( (disk_mib - 4) / 2 ))
part_bytes=$(( part_mib * 1048576 ))
part_sectors=$(( part_mib * 2048 ))
make_text_seed
make_zero_seed
make_files $(( part_bytes / 100 * fill ))

truncate -s "${part_mib}M" ext4.img
mke2fs -q -F -t ext4 -b 4096 -U 0e2e2e2e-0b0b-4000-8000-000000000004 -L bench-ext4 -d files ext4.img

truncate -s "${part_mib}M" ntfs.img
mkntfs -q -F -Q -H 255 -S 63 -p $(( 2048 + part_sectors )) -L bench-ntfs ntfs.img >/dev/null 2>&1
for f in files/*; do ntfscp -q -f ntfs.img "$f" "$(basename "$f")" >/dev/null 2>&1; done

truncate -s "${disk_mib}M" disk0.img
sfdisk -q --no-reread --no-tell-kernel disk0.img >/dev/null <<EOF
label: dos
label-id: 0xb0b0b0b0
start=2048, size=$part_sectors, type=83
start=$(( 2048 + part_sectors )), size=$part_sectors, type=7
EOF
dd if=ext4.img of=disk0.img bs=1M seek=1 conv=notrunc,sparse status=none
dd if=ntfs.img of=disk0.img bs=1M seek=$(( 1 + part_mib )) conv=notrunc,sparse status=none
truncate -s "${disk_mib}M" disk1.img
rm -rf files text.seed zero.seed

# FAT32 with every other cluster in use: the FAT is written directly, each
# used cluster a one-cluster chain, over partitions of random bytes.
make_frag() {
  name=$1 sectors_per_cluster=$2
  random_bytes $(( frag_mib * 1048576 )) 99 > "$name"
  mkfs.vfat -F 32 -s "$sectors_per_cluster" -S 512 -i 0000F4A6 -n FRAG "$name" >/dev/null 2>&1
  python3 - "$name" <<'PY'
import struct, sys
path = sys.argv[1]
with open(path, "r+b") as f:
    boot = f.read(512)
    bps, = struct.unpack_from("<H", boot, 11)
    reserved, = struct.unpack_from("<H", boot, 14)
    fats = boot[16]
    total, = struct.unpack_from("<I", boot, 32)
    fat_sectors, = struct.unpack_from("<I", boot, 36)
    spc = boot[13]
    data_start = reserved + fats * fat_sectors
    clusters = (total - data_start) // spc
    fat = bytearray(fat_sectors * bps)
    struct.pack_into("<III", fat, 0, 0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF)  # media, reserved, root
    for c in range(3, clusters + 2, 2):
        struct.pack_into("<I", fat, c * 4, 0x0FFFFFFF)
    for i in range(fats):
        f.seek((reserved + i * fat_sectors) * bps)
        f.write(fat)
    f.seek(bps + 488)  # FSInfo: free count unknown
    f.write(struct.pack("<II", 0xFFFFFFFF, 0xFFFFFFFF))
PY
}
if [ "$frag_mib" = 0 ]; then
  printf '{"disks": [{"image": "disk0.img"}, {"image": "disk1.img"}]}\n' > machine.json
  exit 0
fi
make_frag frag4k.img 8
make_frag frag512.img 1
frag_sectors=$(( frag_mib * 2048 ))
truncate -s $(( 2 * frag_mib + 4 ))M disk2.img
sfdisk -q --no-reread --no-tell-kernel disk2.img >/dev/null <<EOF
label: dos
label-id: 0x0f4a6f4a
start=2048, size=$frag_sectors, type=c
start=$(( 2048 + frag_sectors )), size=$frag_sectors, type=c
EOF
dd if=frag4k.img of=disk2.img bs=1M seek=1 conv=notrunc status=none
dd if=frag512.img of=disk2.img bs=1M seek=$(( 1 + frag_mib )) conv=notrunc status=none

printf '{"disks": [{"image": "disk0.img"}, {"image": "disk1.img"}, {"image": "disk2.img"}]}\n' > machine.json
