#!/bin/sh
# Makes a test machine without root: sparse disk images partitioned with
# sfdisk (fdisk -b 4096 for 4096-byte sectors), optionally formatted, and the
# machine.json that names them. Every identifier, label and time is fixed, so
# two runs give the same tables.
#
#   tools/make-machine.sh KIND OUTDIR
#
# KIND: minimal     two disks, smallest description (image files only)
#       mbr         primaries listed out of disk order
#       extended    primaries and an extended partition with three logical drives
#       gpt         GPT with EFI, MSR, basic data, recovery and Linux partitions
#       gpt4k       GPT on 4096-byte sectors
#       mbr4k       MBR with logical drives on 4096-byte sectors
#       filesystems FAT12/16/32, NTFS, ext2/3/4 and swap with files, plus a GPT disk,
#                   volumes, letters, system and boot-manager volumes, registry values
#       diskmap     what the disk map shows: an MBR disk with FAT volumes, a hidden
#                   partition, an extended partition with a gap between its drives and
#                   free space at the end; a GPT disk; a blank disk
#       volumes     for the volume tests: an MBR disk with an NTFS system volume (page and
#                   hibernation files copied in with ntfscp; its file system also kept as
#                   system.ntfs), a FAT16 data volume and an ext2 partition, and a GPT disk
#                   with a FAT boot-manager volume, an unformatted volume under a mount
#                   folder and a volume that is not mounted
set -eu

kind=${1:?kind}
out=${2:?output folder}
mkdir -p "$out"
cd "$out"

export E2FSPROGS_FAKE_TIME=1700000000
export SOURCE_DATE_EPOCH=1700000000
export MTOOLS_SKIP_CHECK=1

image() { rm -f "$1"; truncate -s "$2" "$1"; }
table() { sfdisk -q --no-reread --no-tell-kernel "$1" >/dev/null; }
# A script for a 4096-byte-sector disk goes through fdisk, which takes the size.
table4k() {
  cat > "$1.sfdisk"
  printf 'I\n%s\nw\n' "$1.sfdisk" | fdisk -b 4096 "$1" >/dev/null 2>&1
  rm -f "$1.sfdisk"
}

# Formats a file system image of SIZE and copies it into DISK at sector START.
place() { dd if="$1" of="$2" bs=512 seek="$3" conv=notrunc,sparse status=none; rm -f "$1"; }

files_dir() {
  rm -rf files && mkdir -p files/dir
  printf 'hello from trovex\n' > files/hello.txt
  head -c 70000 /dev/zero | tr '\0' 'x' > files/dir/big.bin
  touch -d @1700000000 files/hello.txt files/dir/big.bin files/dir files
}

case "$kind" in
minimal)
  image disk0.img 32M
  table disk0.img <<'EOF'
label: dos
label-id: 0x0badcafe
start=2048, size=30720, type=6
EOF
  mkfs.vfat -F 16 -i 1234ABCD -n MINIMAL --offset=2048 disk0.img 15360 >/dev/null 2>&1
  image disk1.img 32M
  table disk1.img <<'EOF'
label: gpt
label-id: 6E1B0B7A-0000-4000-8000-000000000001
start=2048, size=32768, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=6E1B0B7A-0001-4000-8000-000000000001
EOF
  printf '{"disks": [{"image": "disk0.img"}, {"image": "disk1.img"}]}\n' > machine.json
  ;;
mbr)
  image disk0.img 64M
  table disk0.img <<'EOF'
label: dos
label-id: 0x11223344
disk0.img1 : start=40960, size=20480, type=7
disk0.img2 : start=2048, size=20480, type=c, bootable
disk0.img4 : start=81920, size=20480, type=83
EOF
  printf '{"disks": [{"image": "disk0.img", "friendlyName": "Out Of Order"}]}\n' > machine.json
  ;;
extended)
  image disk0.img 128M
  table disk0.img <<'EOF'
label: dos
label-id: 0x55667788
start=2048, size=16384, type=c
start=18432, size=196608, type=5
start=215040, size=16384, type=7
start=20480, size=32768, type=7
start=55296, size=32768, type=83
start=90112, size=8192, type=82
EOF
  printf '{"disks": [{"image": "disk0.img", "bus": "scsi"}]}\n' > machine.json
  ;;
gpt)
  image disk0.img 128M
  table disk0.img <<'EOF'
label: gpt
label-id: 0C0FFEE0-1111-4222-8333-444455556666
start=2048, size=20480, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=0C0FFEE0-0001-4000-8000-000000000001, name="EFI system partition"
start=22528, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, uuid=0C0FFEE0-0002-4000-8000-000000000002, name="Microsoft reserved partition"
start=55296, size=65536, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=0C0FFEE0-0003-4000-8000-000000000003, name="Basic data partition"
start=120832, size=40960, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=0C0FFEE0-0004-4000-8000-000000000004, name="Data"
start=161792, size=20480, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, uuid=0C0FFEE0-0005-4000-8000-000000000005, name="Recovery", attrs="RequiredPartition GUID:63"
start=182272, size=40960, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=0C0FFEE0-0006-4000-8000-000000000006, name="linux"
EOF
  printf '{"disks": [{"image": "disk0.img", "bus": "nvme"}]}\n' > machine.json
  ;;
gpt4k)
  image disk0.img 128M
  table4k disk0.img <<'EOF'
label: gpt
label-id: 4B4B4B4B-1111-4222-8333-444455556666
sector-size: 4096
first-lba: 6
start=256, size=2560, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=4B4B4B4B-0001-4000-8000-000000000001, name="EFI"
start=2816, size=4096, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, uuid=4B4B4B4B-0002-4000-8000-000000000002, name="MSR"
start=6912, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=4B4B4B4B-0003-4000-8000-000000000003, name="Data"
start=15104, size=4096, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, uuid=4B4B4B4B-0004-4000-8000-000000000004, name="Recovery"
start=19200, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, uuid=4B4B4B4B-0005-4000-8000-000000000005, name="linux"
EOF
  printf '{"disks": [{"image": "disk0.img", "sectorSize": 4096, "bus": "sas"}]}\n' > machine.json
  ;;
mbr4k)
  image disk0.img 128M
  table4k disk0.img <<'EOF'
label: dos
label-id: 0x4096abcd
sector-size: 4096
start=256, size=4096, type=7
start=4352, size=16384, type=f
start=4608, size=4096, type=7
start=8960, size=4096, type=83
EOF
  printf '{"disks": [{"image": "disk0.img", "sectorSize": 4096}]}\n' > machine.json
  ;;
filesystems)
  files_dir
  image disk0.img 256M
  table disk0.img <<'EOF'
label: dos
label-id: 0xf11e5ec0
start=2048, size=8192, type=1
start=10240, size=65536, type=6, bootable
start=75776, size=81920, type=c
start=157696, size=366592, type=5
start=159744, size=32768, type=7
start=194560, size=16384, type=83
start=212992, size=32768, type=83
start=247808, size=32768, type=83
start=282624, size=8192, type=82
EOF
  mkfs.vfat -F 12 -i 00000F12 -n FAT12 --offset=2048 disk0.img 4096 >/dev/null 2>&1
  mkfs.vfat -F 16 -i 00000F16 -n FAT16 --offset=10240 disk0.img 32768 >/dev/null 2>&1
  mkfs.vfat -F 32 -s 1 -i 00000F32 -n FAT32 --offset=75776 disk0.img 40960 >/dev/null 2>&1
  for off in 2048 10240 75776; do
    mcopy -i disk0.img@@$((off * 512)) -s -m files/hello.txt files/dir ::/
  done
  image ntfs.img 16M
  mkntfs -q -F -Q -H 255 -S 63 -p 159744 -L NTFS -T ntfs.img >/dev/null 2>&1
  # mkntfs has no option for the serial: fix it in both boot sectors.
  printf '\124\122\130\116\124\106\123\061' | dd of=ntfs.img bs=1 seek=72 conv=notrunc status=none
  printf '\124\122\130\116\124\106\123\061' | dd of=ntfs.img bs=1 seek=$((16 * 1048576 - 512 + 72)) conv=notrunc status=none
  ntfscp -q -f ntfs.img files/hello.txt hello.txt >/dev/null 2>&1
  place ntfs.img disk0.img 159744
  mke2fs -q -F -t ext2 -b 1024 -U 0e2e2e2e-0002-4000-8000-000000000002 -E hash_seed=0e2e2e2e-0002-4000-8000-0000000000ff,offset=$((194560 * 512)) -L ext2 -d files disk0.img 8192
  mke2fs -q -F -t ext3 -U 0e2e2e2e-0003-4000-8000-000000000003 -E hash_seed=0e2e2e2e-0003-4000-8000-0000000000ff,offset=$((212992 * 512)) -L ext3 -d files disk0.img 16384
  mke2fs -q -F -t ext4 -U 0e2e2e2e-0004-4000-8000-000000000004 -E hash_seed=0e2e2e2e-0004-4000-8000-0000000000ff,offset=$((247808 * 512)) -L ext4 -d files disk0.img 16384
  image swap.img 4M
  mkswap -q -U 05a05a05-0000-4000-8000-000000000001 -L swap swap.img >/dev/null
  place swap.img disk0.img 282624
  image disk1.img 64M
  table disk1.img <<'EOF'
label: gpt
label-id: F11E5EC0-1111-4222-8333-444455556666
start=2048, size=20480, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=F11E5EC0-0001-4000-8000-000000000001, name="EFI system partition"
start=22528, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, uuid=F11E5EC0-0002-4000-8000-000000000002, name="Microsoft reserved partition"
start=55296, size=65536, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=F11E5EC0-0003-4000-8000-000000000003, name="Basic data partition"
EOF
  mkfs.vfat -F 32 -s 1 -i 0000EF15 -n EFI --offset=2048 disk1.img 10240 >/dev/null 2>&1
  mkfs.vfat -F 32 -s 1 -i 0000DA7A -n DATA --offset=55296 disk1.img 32768 >/dev/null 2>&1
  rm -rf files
  cat > machine.json <<'EOF'
{
  "disks": [
    {
      "image": "disk0.img",
      "sectorSize": 512,
      "bus": "sata",
      "friendlyName": "Trovex Test Disk 0",
      "identity": {
        "ataIdentify": "generated",
        "model": "TROVEX TEST DISK 0",
        "serial": "TRX0000000000001"
      },
      "partitions": [
        {"number": 1, "volume": true, "letters": ["F:"]},
        {"number": 2, "volume": true, "letters": ["C:"], "mounted": true, "inUse": true},
        {"number": 3, "volume": true, "mountFolders": ["C:\\mnt\\fat32\\"]},
        {"number": 4, "volume": true, "letters": ["D:"]},
        {"number": 5, "volume": false},
        {"number": 6, "volume": false},
        {"number": 7, "volume": false},
        {"number": 8, "volume": false}
      ]
    },
    {
      "image": "disk1.img",
      "bus": "usb",
      "friendlyName": "Trovex USB Stick",
      "readOnly": false,
      "offline": false,
      "partitions": [
        {"number": 1, "volume": true},
        {"number": 3, "volume": true, "letters": ["E:"]}
      ]
    }
  ],
  "systemVolume": {"disk": 0, "partition": 2},
  "bootManagerVolume": {"disk": 1, "partition": 1},
  "registry": {
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management": {
      "PagingFiles": {"multi": ["C:\\pagefile.sys 0 0"]}
    },
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {
      "CurrentVersion": "6.1",
      "CurrentBuildNumber": "7601"
    }
  }
}
EOF
  ;;
diskmap)
  files_dir
  image disk0.img 256M
  table disk0.img <<'EOF'
label: dos
label-id: 0xd15c0001
start=2048, size=131072, type=c, bootable
start=133120, size=16384, type=17
start=151552, size=327680, type=5
start=153600, size=131072, type=6
start=286720, size=65536, type=83
start=376832, size=98304, type=82
EOF
  mkfs.vfat -F 32 -s 1 -i 5157E000 -n SYSTEM --offset=2048 disk0.img 65536 >/dev/null 2>&1
  mkfs.vfat -F 16 -i 0000DA7A -n DATA --offset=153600 disk0.img 65536 >/dev/null 2>&1
  mcopy -i disk0.img@@$((2048 * 512)) -s -m files/hello.txt files/dir ::/
  head -c 20000000 /dev/zero | tr '\0' 'd' > files/fill.bin
  mcopy -i disk0.img@@$((153600 * 512)) -m files/fill.bin files/hello.txt ::/
  image disk1.img 128M
  table disk1.img <<'EOF'
label: gpt
label-id: D15C0002-1111-4222-8333-444455556666
start=2048, size=20480, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=D15C0002-0001-4000-8000-000000000001, name="EFI system partition"
start=22528, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, uuid=D15C0002-0002-4000-8000-000000000002, name="Microsoft reserved partition"
start=55296, size=131072, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=D15C0002-0003-4000-8000-000000000003, name="Basic data partition"
EOF
  mkfs.vfat -F 32 -s 1 -i 0000EF15 -n EFI --offset=2048 disk1.img 10240 >/dev/null 2>&1
  mkfs.vfat -F 32 -s 1 -i 00000E0E -n WORK --offset=55296 disk1.img 65536 >/dev/null 2>&1
  mcopy -i disk1.img@@$((55296 * 512)) -s -m files/hello.txt files/dir ::/
  image disk2.img 64M
  rm -rf files
  cat > machine.json <<'EOF'
{
  "disks": [
    {"image": "disk0.img", "friendlyName": "Trovex MBR Disk",
     "partitions": [{"number": 1, "letters": ["C:"]}, {"number": 3, "letters": ["D:"]}]},
    {"image": "disk1.img", "bus": "nvme", "friendlyName": "Trovex GPT Disk",
     "partitions": [{"number": 3, "letters": ["E:"]}]},
    {"image": "disk2.img", "bus": "usb", "friendlyName": "Trovex Blank Disk"}
  ]
}
EOF
  ;;
volumes)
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
  ;;
*)
  echo "make-machine.sh: unknown kind $kind" >&2
  exit 2
  ;;
esac
