#!/bin/sh
# Makes a machine with volumes for the volume tests, without root: an MBR
# disk with an NTFS system volume (page and hibernation files copied in with
# ntfscp), a FAT16 data volume and an ext2 partition, and a GPT disk with a
# FAT boot-manager volume, an unformatted volume under a mount folder and a
# volume that is not mounted. Identifiers and times are fixed.
#
#   tools/make-volumes.sh OUTDIR
set -eu

out=${1:?output folder}
mkdir -p "$out"
cd "$out"

export E2FSPROGS_FAKE_TIME=1700000000
export SOURCE_DATE_EPOCH=1700000000

image() { rm -f "$1"; truncate -s "$2" "$1"; }
table() { sfdisk -q --no-reread --no-tell-kernel "$1" >/dev/null; }
place() { dd if="$1" of="$2" bs=512 seek="$3" conv=notrunc,sparse status=none; rm -f "$1"; }
# Bytes that are not all zero, so no tool may store them sparse.
pattern() { head -c "$2" /dev/zero | tr '\0' 'P' > "$1"; }

image disk0.img 64M
table disk0.img <<'TABLE'
label: dos
label-id: 0x0f0100e5
start=2048, size=49152, type=7, bootable
start=51200, size=32768, type=6
start=83968, size=16384, type=83
TABLE

image ntfs.img 24M
mkntfs -q -F -Q -c 4096 -H 255 -S 63 -p 2048 -L SYSTEM -T ntfs.img >/dev/null 2>&1
pattern pagefile.sys 1048576
pattern hiberfil.first 262144
pattern hiberfil.sys 524288
: > empty.sys
printf 'small\n' > small.txt
# hiberfil.sys grows past the page file copied after it: two runs.
ntfscp -q -f ntfs.img hiberfil.first hiberfil.sys >/dev/null 2>&1
ntfscp -q -f ntfs.img pagefile.sys pagefile.sys >/dev/null 2>&1
ntfscp -q -f ntfs.img small.txt small.txt >/dev/null 2>&1
ntfscp -q -f ntfs.img hiberfil.sys hiberfil.sys >/dev/null 2>&1
ntfscp -q -f ntfs.img empty.sys empty.sys >/dev/null 2>&1
rm -f pagefile.sys hiberfil.first hiberfil.sys empty.sys small.txt
# The NTFS tools check the copy before it goes into the disk.
cp ntfs.img system.ntfs
place ntfs.img disk0.img 2048
mkfs.vfat -F 16 -i 0DA7A016 -n DATA16 --offset=51200 disk0.img 16384 >/dev/null 2>&1
mke2fs -q -F -t ext2 -b 1024 -U 0e2e2e2e-0010-4000-8000-000000000010 -E offset=$((83968 * 512)) disk0.img 8192

image disk1.img 48M
table disk1.img <<'TABLE'
label: gpt
label-id: 0F010E50-1111-4222-8333-444455556666
start=2048, size=20480, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=0F010E50-0001-4000-8000-000000000001, name="EFI system partition"
start=22528, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=0F010E50-0002-4000-8000-000000000002, name="Raw data"
start=38912, size=20480, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=0F010E50-0003-4000-8000-000000000003, name="Offline data"
TABLE
mkfs.vfat -F 16 -i 0000EF16 -n ESP --offset=2048 disk1.img 10240 >/dev/null 2>&1
mkfs.vfat -F 16 -i 0000AB12 -n OFFLINE --offset=38912 disk1.img 10240 >/dev/null 2>&1

cat > machine.json <<'JSON'
{
  "disks": [
    {
      "image": "disk0.img",
      "friendlyName": "Trovex Volume Disk",
      "partitions": [
        {"number": 1, "letters": ["C:"], "inUse": true},
        {"number": 2, "letters": ["D:"]}
      ]
    },
    {
      "image": "disk1.img",
      "bus": "usb",
      "friendlyName": "Trovex Volume Stick",
      "partitions": [
        {"number": 2, "volume": true, "mountFolders": ["C:\\mnt\\raw\\"]},
        {"number": 3, "letters": ["E:"], "mounted": false}
      ]
    }
  ],
  "systemVolume": {"disk": 0, "partition": 1},
  "bootManagerVolume": {"disk": 1, "partition": 1},
  "registry": {
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control": {
      "SystemBootDevice": "multi(0)disk(0)rdisk(0)partition(1)"
    },
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management": {
      "PagingFiles": {"multi": ["C:\\pagefile.sys 0 0"]},
      "ExistingPageFiles": {"multi": ["\\??\\C:\\pagefile.sys"]},
      "ClearPageFileAtShutdown": 0
    },
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quendle\\Harborix": {
      "InstallDirectory": "C:\\Program Files\\Quendle\\Harborix"
    }
  }
}
JSON
