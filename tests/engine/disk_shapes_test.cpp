// Disks of unusual shapes backed up, checked and restored, and compared from
// outside with cmp, sfdisk, fsck, partclone and the files put on them: a
// disk without a partition table, a disk of 4096-byte sectors with small
// file-system blocks, a disk of a sector size that is not taken, boot
// records with table slots no partition is listed for, a partition restored
// where one of another type was, and a last partition that does not end on
// a whole 4 KiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "engine/create_image.h"
#include "engine/current_task.h"
#include "engine/restore_image.h"
#include "engine/verify_image.h"
#include "platform/machine.h"
#include "platform/strings.h"
#include "support/scripted_disks.h"
#include "support/test_support.h"
#include "support/verify_images.h"

namespace {

const bool kHostDisksForbidden = (ForbidHostDisks(), true);

enum Disk : DWORD {
  RAW_SOURCE = 0,     // 4 MiB of random data, no table
  RAW_BLANK = 1,      // 4 MiB of zeros
  FOURK_SOURCE = 2,   // 4096-byte sectors: ext2 1 KiB, ext4 2 KiB, FAT16, FAT32 with 512-byte sectors
  FOURK_BLANK = 3,    // 4096-byte sectors, zeros
  ODD_SECTORS = 4,    // 2048-byte sectors
  BOOT_SOURCE = 5,    // MBR with a bootable slot at LBA 0 and a type-0 bootable placeholder
  BOOT_BLANK = 6,     // same size, zeros
  BOOT_LARGER = 7,    // twice the size, zeros
  EXT4_SOURCE = 8,    // one ext4 partition, type 83
  FAT_LOGICAL = 9,    // a FAT16 logical drive, type 6
  FLOPPY_SOURCE = 10, // a FAT12 partition of 2879 sectors at the end of the disk
  FLOPPY_BLANK = 11,  // same size, zeros
  NTFS4K_SOURCE = 12, // 4096-byte sectors: NTFS of 4096-byte sectors, 0 heads, over random bytes
  NTFS4K_BLANK = 13,  // same size, zeros
  MBR_LIMIT_SOURCE = 14,  // 2.1 TiB, sparse: ext2 at 2048 and one ending on sector 4294967295
  MBR_LIMIT_BLANK = 15,   // same size, zeros, sparse
};

// The NTFS of the 4096-byte-sector disk, in its own sectors, and the MBR
// partitions of the disk past 2 TiB, in 512-byte sectors.
constexpr unsigned long long kNtfs4kStart = 256, kNtfs4kSectors = 12288;
constexpr unsigned long long kLimitFirst = 2048, kLimitLast = 4294950912ull, kLimitSectors = 16384;

// Geometry of the 4096-byte-sector disk, in its own sectors.
struct FourKPartition {
  const char* kind;  // "ext" or "fat"
  unsigned long long start, sectors;
};
const FourKPartition kFourK[] = {{"ext", 256, 4096}, {"ext", 4352, 4096}, {"fat", 8448, 4096}, {"fat", 12544, 9216}};

const char kMakeScript[] = R"SH(set -eu
export MTOOLS_SKIP_CHECK=1 E2FSPROGS_FAKE_TIME=1700000000
rm -rf files; mkdir -p files/dir
printf 'hello from trovex\n' > files/hello.txt
head -c 300000 /dev/urandom > files/dir/big.bin
# slot DISK SLOT TYPE LBA COUNT: a primary entry with CHS bytes no tool computes
slot() { put "$1" $((446 + 16 * $2)) "00fe3f01$(printf %02x "$3")fe3f02$(le32 "$4")$(le32 "$5")"; }
fat() { # DISK OFFSET(512-byte units) KiB FAT-BITS SECTORS-PER-CLUSTER
  mkfs.vfat -F "$4" -s "$5" -S 512 -i 00000F16 -n TRXFAT --offset="$2" "$1" "$3" >/dev/null
  mcopy -i "$1@@$(($2 * 512))" -s -m files/hello.txt files/dir ::/
}

# No table: data straight on the disk, its boot mark taken out.
dd if=/dev/urandom of=disk0.img bs=1M count=4 status=none
put disk0.img 510 0000
truncate -s 4M disk1.img

# 4096-byte sectors: the table in whole sectors of 4096 bytes.
truncate -s 96M disk2.img
put disk2.img 440 420e575e
put disk2.img 510 55aa
slot disk2.img 0 131 256 4096
slot disk2.img 1 131 4352 4096
slot disk2.img 2 6 8448 4096
slot disk2.img 3 12 12544 9216
mke2fs -q -F -t ext2 -b 1024 -E offset=$((256 * 4096)) -L fourk1 -d files disk2.img 16384
mke2fs -q -F -t ext4 -b 2048 -E offset=$((4352 * 4096)) -L fourk2 -d files disk2.img 8192
fat disk2.img $((8448 * 8)) 16384 16 2
fat disk2.img $((12544 * 8)) 36864 32 1
truncate -s 96M disk3.img
truncate -s 4M disk4.img

# A boot image: boot code, one partition, and two slots no partition is
# listed for: a bootable entry over the whole image from LBA 0 and a
# bootable placeholder of type 0.
truncate -s 16M disk5.img
sfdisk -q --no-reread --no-tell-kernel disk5.img >/dev/null <<'T'
label: dos
label-id: 0x5e570e05
start=2048, size=8192, type=83
T
mke2fs -q -F -t ext2 -b 1024 -E offset=$((2048 * 512)) -L boot -d files disk5.img 4096
printf 'boot code of the image' | dd of=disk5.img conv=notrunc status=none
put disk5.img $((446 + 16)) 800001001700fe3f$(le32 0)$(le32 32768)
put disk5.img $((446 + 32)) 80000000000000000000000000000000
truncate -s 16M disk6.img
truncate -s 32M disk7.img

# An ext4 partition, and a disk whose logical drive holds FAT16.
truncate -s 24M disk8.img
sfdisk -q --no-reread --no-tell-kernel disk8.img >/dev/null <<'T'
label: dos
label-id: 0x5e570e08
start=2048, size=16384, type=83
T
mke2fs -q -F -t ext4 -b 1024 -E offset=$((2048 * 512)) -L moved -d files disk8.img 8192
truncate -s 24M disk9.img
sfdisk -q --no-reread --no-tell-kernel disk9.img >/dev/null <<'T'
label: dos
label-id: 0x5e570e09
start=2048, size=45056, type=5
start=4096, size=16384, type=6
T
fat disk9.img 4096 8192 16 2

# A floppy-sized FAT12 partition of 2879 sectors that ends with the disk,
# 512 bytes short of a whole 4 KiB.
truncate -s $(((2048 + 2879) * 512)) disk10.img
sfdisk -q --no-reread --no-tell-kernel disk10.img >/dev/null <<'T'
label: dos
label-id: 0x5e570e10
start=2048, size=2879, type=1
T
fat disk10.img 2048 1439 12 4
truncate -s $(((2048 + 2879) * 512)) disk11.img

# NTFS formatted on a file for 4096-byte sectors, as mkntfs writes it there
# (0 heads, 0 sectors per track), over 48 MiB of random bytes, holding 4 MB.
truncate -s 64M disk12.img
printf 'label: dos\nlabel-id: 0x5e570e12\nstart=256, size=12288, type=7\n' > ntfs4k.table
printf 'I\nntfs4k.table\nw\n' | fdisk -b 4096 disk12.img >/dev/null 2>&1
head -c $((12288 * 4096)) /dev/urandom > ntfs4k.part
mkntfs -q -F -Q -s 4096 -L fourk ntfs4k.part >/dev/null 2>&1
ntfscp -q -f ntfs4k.part files/hello.txt hello.txt
head -c 4000000 /dev/urandom > four.bin
ntfscp -q -f ntfs4k.part four.bin four.bin
dd if=ntfs4k.part of=disk12.img bs=4096 seek=256 conv=notrunc status=none
rm -f ntfs4k.part
truncate -s 64M disk13.img

# Past 2 TiB: fdisk ends the last MBR partition on sector 0xFFFFFFFF.
truncate -s 2200G disk14.img
sfdisk -q --no-reread --no-tell-kernel disk14.img >/dev/null 2>&1 <<'T'
label: dos
label-id: 0x5e570e14
start=2048, size=16384, type=83
start=4294950912, size=16384, type=83
T
mke2fs -q -F -t ext2 -b 1024 -E offset=$((2048 * 512)) -L first -d files disk14.img 8192
mke2fs -q -F -t ext2 -b 1024 -E offset=$((4294950912 * 512)) -L last -d files disk14.img 8192
truncate -s 2200G disk15.img

machine_json 16 ",512,4096,4096,2048,,,,,,,,4096,4096"
)SH";

class DiskShapesTest : public ScriptedDisksTest {
 protected:
  static void SetUpTestSuite() { MakeDisks("shapes", kMakeScript); }
  static void TearDownTestSuite() { DropDisks(); }

  static DiskRestoreParams WholeDisk(const std::string& name, DWORD disk) {
    DiskRestoreParams params;
    params.imagePath = folder->File(name);
    params.destinationDisk = disk;
    params.sourcePartitionSet = 0x8000FFFF;
    return params;
  }
  // Backup, check and whole-disk restore, each with its figures met.
  static void RoundTrip(DWORD source, DWORD destination, const std::string& name) {
    verifytest::RecordingDisplayer shown;
    ASSERT_EQ(0u, Backup(source, name, shown)) << Text(shown.GetMessageText());
    shown.Reset();
    ASSERT_EQ(0u, Verify(name, shown)) << Text(shown.GetMessageText());
    EXPECT_EQ(shown.GetTotalBytes(), shown.GetProcessedBytes()) << "check";
    shown.Reset();
    DiskRestoreParams params = WholeDisk(name, destination);
    ASSERT_EQ(0u, Restore(params, shown)) << Text(shown.GetMessageText());
    EXPECT_EQ(shown.GetTotalBytes(), shown.GetProcessedBytes()) << "restore";
  }

  // The bytes of a partition of a disk image in a file of its own.
  static std::string Extract(DWORD disk, unsigned long long unit, unsigned long long start,
                             unsigned long long count, const std::string& file) {
    return Output("dd if=" + Name(disk) + " of=" + file + " bs=" + std::to_string(unit) +
                  " skip=" + std::to_string(start) + " count=" + std::to_string(count) + " status=none");
  }
  // "" when the file system in `file` checks clean and holds the files put
  // on it, else what failed.
  static std::string CheckFiles(const std::string& kind, const std::string& file) {
    std::string check, text;
    int status = 0;
    if (kind == "ext") {
      status = Run("e2fsck -fn " + file, &check);
      Run("debugfs -R 'cat /hello.txt' " + file + " 2>/dev/null && debugfs -R 'dump /dir/big.bin " + file +
              ".big' " + file + " 2>/dev/null && cmp " + file + ".big files/dir/big.bin && echo big-same",
          &text);
    } else {
      status = Run("fsck.fat -n " + file, &check);
      Run("MTOOLS_SKIP_CHECK=1 mtype -i " + file + " ::/hello.txt && MTOOLS_SKIP_CHECK=1 mcopy -n -i " + file +
              " ::/dir/big.bin " + file + ".big && cmp " + file + ".big files/dir/big.bin && echo big-same",
          &text);
    }
    if (status != 0) return kind + " check failed: " + check;
    if (text != "hello from trovex\nbig-same\n") return kind + " files differ: " + text;
    return "";
  }
};

TEST_F(DiskShapesTest, DisksOfAnUnsupportedSectorSizeAreRefusedSayingWhy) {
  verifytest::RecordingDisplayer shown;
  EXPECT_NE(0u, Backup(ODD_SECTORS, "odd.hpi", shown));
  const std::string said = Text(shown.GetMessageText());
  EXPECT_NE(std::string::npos, said.find("sector size of 2048 bytes, which is not supported")) << said;
  EXPECT_EQ("", Output("ls odd.hpi* 2>/dev/null"));

  // A restore onto such a disk is refused before anything is written.
  shown.Reset();
  ASSERT_EQ(0u, Backup(RAW_BLANK, "for-odd.hpi", shown)) << Text(shown.GetMessageText());
  shown.Reset();
  Output("cp " + Name(ODD_SECTORS) + " odd-before.img");
  DiskRestoreParams params = WholeDisk("for-odd.hpi", ODD_SECTORS);
  EXPECT_NE(0u, Restore(params, shown));
  const std::string restoreSaid = Text(shown.GetMessageText());
  EXPECT_NE(std::string::npos, restoreSaid.find("sector size of 2048 bytes, which is not supported")) << restoreSaid;
  EXPECT_EQ("", Output("cmp odd-before.img " + Name(ODD_SECTORS)));
}

TEST_F(DiskShapesTest, ADiskWithoutATableIsCopiedWholeAndComesBackByteForByte) {
  RoundTrip(RAW_SOURCE, RAW_BLANK, "raw.hpi");
  EXPECT_EQ("", Output("cmp " + Name(RAW_SOURCE) + " " + Name(RAW_BLANK)));
  // Random data does not compress: the image holds all 4 MiB.
  EXPECT_EQ("yes", Output("[ $(stat -c %s raw.hpi) -gt 4194304 ] && printf yes"));

  // Onto a smaller disk it is refused before anything is written.
  verifytest::RecordingDisplayer shown;
  DiskRestoreParams params = WholeDisk("raw.hpi", FLOPPY_BLANK);
  EXPECT_NE(0u, Restore(params, shown));
  const std::string said = Text(shown.GetMessageText());
  EXPECT_NE(std::string::npos, said.find("does not fit disk 11")) << said;
  EXPECT_EQ("", Output("cmp -n $(stat -c %s " + Name(FLOPPY_BLANK) + ") " + Name(FLOPPY_BLANK) + " /dev/zero"));
}

TEST_F(DiskShapesTest, SmallBlocksOnFourKSectorsBackUpUsedBlocksAndComeBack) {
  RoundTrip(FOURK_SOURCE, FOURK_BLANK, "fourk.hpi");
  // Used blocks only: the disk is 96 MiB, its files a few hundred KiB each.
  EXPECT_EQ("yes", Output("[ $(stat -c %s fourk.hpi) -lt 16777216 ] && printf yes")) << Output("ls -l fourk.hpi");
  int n = 0;
  for (const FourKPartition& p : kFourK) {
    SCOPED_TRACE(n);
    const std::string from = "from" + std::to_string(n), to = "to" + std::to_string(n++);
    EXPECT_EQ("", Extract(FOURK_SOURCE, 4096, p.start, p.sectors, from));
    EXPECT_EQ("", Extract(FOURK_BLANK, 4096, p.start, p.sectors, to));
    EXPECT_EQ("", CheckFiles(p.kind, to));
    // The used blocks as partclone finds them, with their contents.
    const std::string tool = std::string("partclone.") + (std::string(p.kind) == "ext" ? "extfs" : "fat");
    EXPECT_EQ("", Output(tool + " -c -s " + from + " -O " + from + ".pc >/dev/null 2>&1 && " + tool + " -c -s " +
                         to + " -O " + to + ".pc >/dev/null 2>&1 && cmp " + from + ".pc " + to + ".pc || echo differ"));
    Output("rm -f " + from + "* " + to + "*");
  }
  // The table sector came back too.
  EXPECT_EQ(Bytes(FOURK_SOURCE, 0, 4096), Bytes(FOURK_BLANK, 0, 4096));
}

TEST_F(DiskShapesTest, BootRecordsKeepTheirUnlistedTableSlots) {
  const std::string dumped = Output("sfdisk -d " + Name(BOOT_SOURCE));
  RoundTrip(BOOT_SOURCE, BOOT_BLANK, "boot.hpi");
  EXPECT_EQ(Bytes(BOOT_SOURCE, 0, 512), Bytes(BOOT_BLANK, 0, 512));
  EXPECT_EQ("", CheckFiles("ext", Extract(BOOT_BLANK, 512, 2048, 8192, "boot-part") + "boot-part"));

  // With the partition moved, the slot over the whole old disk says nothing
  // true any more and goes; the placeholder overlaps nothing and stays.
  verifytest::RecordingDisplayer shown;
  DiskRestoreParams params = WholeDisk("boot.hpi", BOOT_LARGER);
  params.plannedChanges = {{1, 1, 0, 0, 4ll << 20, 4ll << 20, 0}};
  ASSERT_EQ(0u, Restore(params, shown)) << Text(shown.GetMessageText());
  const std::vector<unsigned char> source = Bytes(BOOT_SOURCE, 0, 512), grown = Bytes(BOOT_LARGER, 0, 512);
  ASSERT_EQ(512u, grown.size());
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + 446, grown.begin())) << "boot code";
  EXPECT_EQ(std::vector<unsigned char>(16, 0), std::vector<unsigned char>(grown.begin() + 462, grown.begin() + 478));
  EXPECT_TRUE(std::equal(source.begin() + 478, source.end(), grown.begin() + 478)) << "placeholder, slot 4, mark";
  const std::string table = Output("sfdisk -d " + Name(BOOT_LARGER));
  EXPECT_NE(std::string::npos, table.find("start=       10240, size=        8192, type=83")) << table;
  EXPECT_EQ("", CheckFiles("ext", Extract(BOOT_LARGER, 512, 10240, 8192, "moved-part") + "moved-part"));
}

TEST_F(DiskShapesTest, APartitionRestoredIntoAnotherTakesItsType) {
  verifytest::RecordingDisplayer shown;
  ASSERT_EQ(0u, Backup(EXT4_SOURCE, "ext4.hpi", shown, 0x1)) << Text(shown.GetMessageText());
  ASSERT_NE(std::string::npos, Output("sfdisk -d " + Name(FAT_LOGICAL)).find("size=       16384, type=6"));
  shown.Reset();
  DiskRestoreParams params;
  params.imagePath = folder->File("ext4.hpi");
  params.destinationDisk = FAT_LOGICAL;
  params.sourcePartitionSet = 0x1;
  params.destinationPartitionSet = 0x1;
  ASSERT_EQ(0u, Restore(params, shown)) << Text(shown.GetMessageText());
  EXPECT_EQ(shown.GetTotalBytes(), shown.GetProcessedBytes());
  const std::string table = Output("sfdisk -d " + Name(FAT_LOGICAL));
  EXPECT_NE(std::string::npos, table.find("disk9.img5 : start=        4096, size=       16384, type=83")) << table;
  EXPECT_NE(std::string::npos, table.find("disk9.img1 : start=        2048, size=       45056, type=5")) << table;
  EXPECT_EQ("", CheckFiles("ext", Extract(FAT_LOGICAL, 512, 4096, 16384, "logical") + "logical"));
}

TEST_F(DiskShapesTest, ALastPartitionShortOfAWhole4KiBIsCountedAsProcessed) {
  RoundTrip(FLOPPY_SOURCE, FLOPPY_BLANK, "floppy.hpi");
  EXPECT_EQ(Bytes(FLOPPY_SOURCE, 0, 512), Bytes(FLOPPY_BLANK, 0, 512));
  EXPECT_EQ("", Output("cmp " + Name(FLOPPY_SOURCE) + " " + Name(FLOPPY_BLANK) + " 2>&1 | head -1"));
  EXPECT_EQ("", CheckFiles("fat", Extract(FLOPPY_BLANK, 512, 2048, 2879, "floppy") + "floppy"));
  // A partition restore counts the same way.
  verifytest::RecordingDisplayer shown;
  DiskRestoreParams params;
  params.imagePath = folder->File("floppy.hpi");
  params.destinationDisk = FLOPPY_BLANK;
  params.sourcePartitionSet = 0x1;
  params.destinationPartitionSet = 0x1;
  ASSERT_EQ(0u, Restore(params, shown)) << Text(shown.GetMessageText());
  EXPECT_EQ(shown.GetTotalBytes(), shown.GetProcessedBytes());
}

TEST_F(DiskShapesTest, NtfsOfFourKSectorsIsCopiedByItsUsedClusters) {
  // The fixture's own facts: 4096 bytes per sector and 0 heads in the boot sector.
  const std::vector<unsigned char> boot = Bytes(NTFS4K_SOURCE, kNtfs4kStart * 4096, 512);
  ASSERT_EQ(512u, boot.size());
  ASSERT_EQ(std::string("NTFS    "), std::string(boot.begin() + 3, boot.begin() + 11));
  ASSERT_EQ(0x1000, boot[11] | boot[12] << 8);
  ASSERT_EQ(0, boot[26] | boot[27] << 8);
  RoundTrip(NTFS4K_SOURCE, NTFS4K_BLANK, "ntfs4k.hpi");
  // Its 48 MiB are random bytes and it holds 4 MB: the used clusters alone
  // make an image far smaller than the partition.
  EXPECT_EQ("yes", Output("[ $(stat -c %s ntfs4k.hpi) -lt 12582912 ] && printf yes")) << Output("ls -l ntfs4k.hpi");
  EXPECT_EQ("", Extract(NTFS4K_BLANK, 4096, kNtfs4kStart, kNtfs4kSectors, "ntfs4k-back"));
  EXPECT_EQ("", Output("ntfsfix -n ntfs4k-back >/dev/null 2>&1 || echo unclean"));
  EXPECT_EQ("", Output("ntfscat ntfs4k-back hello.txt | cmp - files/hello.txt 2>&1"));
  EXPECT_EQ("", Output("ntfscat ntfs4k-back four.bin | cmp - four.bin 2>&1"));
  Output("rm -f ntfs4k-back");
}

TEST_F(DiskShapesTest, AnMbrPartitionEndingOnTheLast32BitSectorIsCopiedByItsUsedBlocks) {
  const std::string table = Output("sfdisk -d " + Name(MBR_LIMIT_SOURCE) + " 2>/dev/null");
  ASSERT_NE(std::string::npos, table.find("start=  4294950912, size=       16384, type=83")) << table;
  verifytest::RecordingDisplayer shown;
  ASSERT_EQ(0u, Backup(MBR_LIMIT_SOURCE, "limit-part.hpi", shown, 0x2)) << Text(shown.GetMessageText());
  // The whole disk by its used blocks: no note of a whole copy, a small image.
  shown.Reset();
  ASSERT_EQ(0u, Backup(MBR_LIMIT_SOURCE, "limit.hpi", shown)) << Text(shown.GetMessageText());
  EXPECT_EQ(std::string::npos, Text(shown.GetMessageText()).find("copied whole")) << Text(shown.GetMessageText());
  shown.Reset();
  ASSERT_EQ(0u, Verify("limit.hpi", shown)) << Text(shown.GetMessageText());
  shown.Reset();
  DiskRestoreParams params = WholeDisk("limit.hpi", MBR_LIMIT_BLANK);
  ASSERT_EQ(0u, Restore(params, shown)) << Text(shown.GetMessageText());
  EXPECT_EQ("yes", Output("[ $(stat -c %s limit.hpi) -lt 16777216 ] && printf yes")) << Output("ls -l limit.hpi");
  EXPECT_EQ(table, Output("sfdisk -d " + Name(MBR_LIMIT_BLANK) + " 2>/dev/null | sed 's/disk15/disk14/'"));
  for (unsigned long long start : {kLimitFirst, kLimitLast}) {
    SCOPED_TRACE(start);
    EXPECT_EQ("", CheckFiles("ext", Extract(MBR_LIMIT_BLANK, 512, start, kLimitSectors, "limit-back") + "limit-back"));
  }
  Output("rm -f limit-back*");
}

}  // namespace
