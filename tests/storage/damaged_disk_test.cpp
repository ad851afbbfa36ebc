// Disks made with the standard tools and then damaged in one field: the
// readers use what is still sound, and what they cannot trust is copied
// rather than left out.
#include <gtest/gtest.h>

#include <cwchar>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "partition_test_disk.h"
#include "platform/volumes.h"
#include "storage/disk_storage.h"
#include "storage/partition_storage.h"
#include "storage/volume_storage.h"
#include "support/disk_machine.h"
#include "support/ext_damage.h"
#include "support/ntfs_damage.h"
#include "support/shell_bytes.h"

namespace {

// Both ends are inclusive, as sgdisk prints them. The listing of the tool and the partitions of
// the reader are both reduced to this form, so that whole vectors can be compared with one
// equality.
struct Extent {
  unsigned long long first, last;  // sectors
  bool operator==(const Extent&) const = default;
};

// The partitions that `sgdisk -p` lists, in its order.
std::vector<Extent> SgdiskPartitions(const std::string& listing) {
  std::vector<Extent> out;
  std::istringstream in(listing);
  // Lines before the "Number" heading describe the disk and are passed over. After it, a line
  // counts when its first three fields parse as numbers; size, type code and name are ignored.
  bool table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Number", 0) == 0) {
      table = true;
      continue;
    }
    std::istringstream fields(line);
    unsigned number = 0;
    Extent e{};
    if (table && fields >> number >> e.first >> e.last) out.push_back(e);
  }
  return out;
}

// Byte offsets and lengths become inclusive sector numbers: a start of 1048576 bytes and a length
// of 4 MiB give 2048 and 2048 + 8192 - 1 = 10239. The result follows the iteration order of the
// partition map, which the callers expect to match sgdisk's order.
std::vector<Extent> OurPartitions(const CDiskStorage& disk) {
  std::vector<Extent> out;
  for (const auto& [number, p] : disk.partitions) {
    const auto start = static_cast<unsigned long long>(p->entry.StartingOffset.QuadPart) / 512;
    out.push_back({start, start + p->Length() / 512 - 1});
  }
  return out;
}

// The array starts at sector 2 and an entry keeps its last sector at byte 40. Octal 132 is 0x5A,
// so the low byte of 10239 (0x27FF) changes and the entry reads 10074 (0x275A). A reader that
// believed the primary array would therefore return a different first extent, and the comparison
// with the listing saved before the damage would fail.
TEST(DamagedDiskTest, GptWithADamagedPrimaryArrayIsReadFromItsBackup) {
  DiskMachine m;
  // One byte of the primary array changed: entry 1's last sector.
  ASSERT_TRUE(m.AddDisk("32M",
                        "sgdisk -n 1:2048:+4M -n 2:0:+6M -n 3:0:+8M -t 3:8300 $IMG >/dev/null && "
                        "sgdisk -p $IMG > before.txt && "
                        "printf '\\132' | dd of=$IMG bs=1 seek=$((2 * 512 + 40)) conv=notrunc status=none"))
      << m.lastOutput;
  const std::vector<Extent> before = SgdiskPartitions(m.Run("cat before.txt"));
  ASSERT_EQ(before.size(), 3u);
  // The fixture's own fact: sgdisk finds the main array bad and loads the backup.
  const std::string verified = m.Run("sgdisk -v disk0.img");
  ASSERT_NE(verified.find("Main partition table: ERROR"), std::string::npos) << verified;
  ASSERT_NE(verified.find("Backup partition table: OK"), std::string::npos) << verified;
  const std::string listed = m.Run("sgdisk -p disk0.img");
  ASSERT_NE(listed.find("Loaded backup partition table"), std::string::npos) << listed;
  ASSERT_EQ(SgdiskPartitions(listed), before);

  // The capture is set up before the disk is read, because the line looked for at the end is
  // logged while the partition table is being read.
  LogCapture log(m.folder.path());
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  EXPECT_EQ(disk.partitionStyle, PARTITION_STYLE_GPT);
  EXPECT_EQ(OurPartitions(disk), before);
  EXPECT_NE(log.Text().find("the backup GPT at the disk's end is used"), std::string::npos) << log.Text();
}

// The counterpart of the damaged case: with both copies intact the partitions still match sgdisk,
// and the log must not mention the backup, so the message remains a sign of real damage.
TEST(DamagedDiskTest, ASoundGptSaysNothingOfItsBackup) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("32M", "sgdisk -n 1:2048:+4M -n 2:0:+6M $IMG >/dev/null && sgdisk -p $IMG > before.txt"))
      << m.lastOutput;
  LogCapture log(m.folder.path());
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  EXPECT_EQ(OurPartitions(disk), SgdiskPartitions(m.Run("cat before.txt")));
  EXPECT_EQ(log.Text().find("backup GPT"), std::string::npos) << log.Text();
}

// The used-block bitmap of the machine's one disk's one partition, as a
// backup builds it.
testing::AssertionResult OnlyPartitionBitmap(DiskMachine& m, CStorageBitmap* bitmap, int* sectorsPerBit,
                                             UINT64* length) {
  // The disk object lives only inside this function, and the partition pointer taken from its map
  // is not handed out. What the caller keeps is the bitmap, the unit and the length written
  // through the pointers. Each failure returns text instead of asserting, so the calling test
  // stops at its own line.
  if (!m.Use()) return testing::AssertionFailure() << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  if (disk.Initialize() != 0u || disk.Open(0, 0) != 0u) return testing::AssertionFailure() << "disk not opened";
  if (disk.partitions.size() != 1u) return testing::AssertionFailure() << disk.partitions.size() << " partitions";
  CPartitionStorage* p = disk.partitions.begin()->second;
  *length = p->Length();
  const DWORD result = p->GetUsedBitmap(bitmap, sectorsPerBit, 0);
  // A unit of zero or less is refused here because the caller multiplies by it and divides by the
  // product.
  if (result != 0u || *sectorsPerBit <= 0) return testing::AssertionFailure() << "bitmap: " << result;
  return testing::AssertionSuccess();
}

// An ext4 on an 8 GiB sparse disk whose superblock then claims groups that
// no mke2fs makes: the probe ends with the partition copied whole, having
// read no more than a few blocks.
TEST(DamagedDiskTest, AnExtSuperblockOfTinyGroupsIsRefused) {
  // The field is little-endian and the escapes are octal: 001 020 000 000 is 1 + 16 x 256 = 4097
  // blocks, one more than a multiple of 8, while 010 is 8.
  const struct {
    const char* what;
    const char* patch;  // printf text of the 4 bytes put at s_blocks_per_group
  } cases[] = {
      {"one block per group", "\\001\\000\\000\\000"},
      {"eight blocks per group", "\\010\\000\\000\\000"},
      {"groups not a multiple of 8", "\\001\\020\\000\\000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskMachine m;
    // Leaving out metadata_csum means the superblock has no checksum of its own, so the changed
    // field itself has to be judged, not a checksum mismatch. The size in KiB is 8 GiB less the 1
    // MiB before the partition. The superblock starts 1024 bytes into the file system, and the
    // field is at byte 32 of it.
    ASSERT_TRUE(m.AddDisk("8G",
                          std::string("printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q $IMG >/dev/null && "
                                      "mke2fs -q -F -t ext4 -O ^has_journal,^metadata_csum "
                                      "-E offset=$((2048 * 512)),nodiscard,lazy_itable_init=1 $IMG $((8 * 1024 * 1024 - 1024))k && "
                                      "printf '") +
                              c.patch +
                              "' | dd of=$IMG bs=1 seek=$((2048 * 512 + 1024 + 32)) conv=notrunc status=none"))
        << m.lastOutput;
    // The fixture's own fact: e2fsck will not take this superblock.
    int status = -1;
    // The offset is the partition's first byte, 2048 x 512 = 1048576. A nonzero status alone could
    // have other causes, so the text of the complaint is checked as well.
    const std::string checked = m.Run("e2fsck -fn 'disk0.img?offset=1048576'", &status);
    ASSERT_NE(status, 0) << checked;
    ASSERT_NE(checked.find("superblock is corrupt"), std::string::npos) << checked;
    LogCapture log(m.folder.path());
    CStorageBitmap bitmap;
    int sectorsPerBit = 0;
    UINT64 length = 0;
    ASSERT_TRUE(OnlyPartitionBitmap(m, &bitmap, &sectorsPerBit, &length));
    // Bytes covered by one bit. The division below rounds up, because a partition that does not
    // end on a unit boundary still needs a bit for its last, partial unit.
    const UINT64 unit = 512ull * static_cast<UINT64>(sectorsPerBit);
    EXPECT_EQ(bitmap.bitCount, (length + unit - 1) / unit);
    EXPECT_EQ(bitmap.CountSetBits(), bitmap.bitCount) << "copied whole";
    EXPECT_NE(log.Text().find("copy the whole partition"), std::string::npos) << log.Text();
  }
}

// The second MBR entry is at 446 + 16 and its sector count at byte 12 of the entry. The bytes 0,
// 0, 1, 0 read as 65536, so the entry claims sectors 12288 to 77823. The reader must not list it
// as a partition, yet a whole-disk backup must copy what exists of it, which is 32768 - 12288 =
// 20480 sectors.
TEST(DamagedDiskTest, AnMbrEntryPastTheDiskEndBecomesAnAreaOfAWholeDiskBackup) {
  DiskMachine m;
  // Entry 2 starts at 12288 of 32768 sectors and claims 65536.
  ASSERT_TRUE(m.AddDisk("16M",
                        "printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=12288, size=20480, type=83\\n' | "
                        "sfdisk -q $IMG >/dev/null && "
                        "printf '\\000\\000\\001\\000' | dd of=$IMG bs=1 seek=$((446 + 16 + 12)) conv=notrunc status=none"))
      << m.lastOutput;
  const std::string dump = m.Run("sfdisk -d disk0.img");
  ASSERT_NE(dump.find("start=       12288, size=       65536"), std::string::npos) << dump;
  LogCapture log(m.folder.path());
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.Open(1, 0), 0u);
  // Entry 1 stays usable; the bad neighbour costs only its own place in the list.
  EXPECT_EQ(disk.partitions.size(), 1u);
  // The first mask stands for a backup of the whole disk and the second for one of a single
  // partition. The same opened disk serves both, so the second pass also shows that areas found in
  // the first do not carry over.
  for (PartitionMask mask : {PARTITION_MASK_ALL, PartitionMask{1}}) {
    std::vector<StorageRegion*> regions;
    ASSERT_EQ(disk.DigestUsedData(regions, mask, 0, 0), 0u);
    std::vector<std::pair<unsigned long long, unsigned long long>> areas;
    for (size_t i = 0; i < regions.size(); ++i) {
      const StorageRegion* r = regions[i];
      if (r->partitionNumber == REGION_UNLISTED_PARTITION) areas.emplace_back(r->start / 512, r->length / 512);
      // Each region must start at or after the end of the one before it, so an overlap between the
      // added area and a listed partition would show here. A failed expectation does not leave the
      // loop, so the regions are still deleted below.
      if (i > 0) EXPECT_GE(r->start, regions[i - 1]->start + regions[i - 1]->length) << "in disk order, apart";
    }
    // The regions come back as separately allocated objects that the caller owns; the vector holds
    // bare pointers and would not free them.
    for (StorageRegion* r : regions) delete r;
    if ((mask & PARTITION_MASK_OUTSIDE) != 0) {
      EXPECT_EQ(areas, (std::vector<std::pair<unsigned long long, unsigned long long>>{{12288, 32768 - 12288}}));
    } else {
      EXPECT_TRUE(areas.empty()) << "only a whole-disk backup copies areas";
    }
  }
  EXPECT_NE(log.Text().find("MBR entry 2 (type 0x83, sectors 12288 - 77823) is not listed"), std::string::npos)
      << log.Text();
}

// The first boot record is at sector 2048. The start field of its second entry, at 446 + 16 + 8,
// is relative to the extended partition, so the script adds 2048 to find the second record. There
// it overwrites the drive's sector count, at 446 + 12, with the bytes 0, 0x40, 0, 0, which is
// 16384.
TEST(DamagedDiskTest, ALogicalDrivePastItsExtendedPartitionBecomesAnAreaOfAWholeDiskBackup) {
  DiskMachine m;
  // Logical 6 is made inside the extended partition (2048 - 22527), then its
  // record claims 16384 sectors from 16384: to 32767 of 65536.
  ASSERT_TRUE(m.AddDisk("32M",
                        "printf 'label: dos\\nstart=2048, size=20480, type=5\\nstart=4096, size=8192, type=83\\n"
                        "start=16384, size=6144, type=83\\n' | sfdisk -q $IMG >/dev/null && "
                        "second=$((2048 + $(od -An -tu4 -j $((2048 * 512 + 446 + 24)) -N4 $IMG))) && "
                        "printf '\\000\\100\\000\\000' | "
                        "dd of=$IMG bs=1 seek=$((second * 512 + 446 + 12)) conv=notrunc status=none"))
      << m.lastOutput;
  const std::string dump = m.Run("sfdisk -d disk0.img");
  // The drive now runs from 16384 to 32767, past the extended partition's end at 22527 but still
  // inside the disk. The expected area is therefore the whole claimed range, with nothing cut off.
  ASSERT_NE(dump.find("disk0.img6 : start=       16384, size=       16384"), std::string::npos) << dump;
  ASSERT_NE(dump.find("disk0.img1 : start=        2048, size=       20480, type=5"), std::string::npos) << dump;
  LogCapture log(m.folder.path());
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.Open(1, 0), 0u);
  for (PartitionMask mask : {PARTITION_MASK_ALL, PartitionMask{1}}) {
    std::vector<StorageRegion*> regions;
    ASSERT_EQ(disk.DigestUsedData(regions, mask, 0, 0), 0u);
    std::vector<std::pair<unsigned long long, unsigned long long>> areas;
    int records = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
      const StorageRegion* r = regions[i];
      if (r->partitionNumber == REGION_UNLISTED_PARTITION) areas.emplace_back(r->start / 512, r->length / 512);
      // The threshold leaves out the first boot record, at sector 2048, so that the count covers
      // the second one, which lies behind the first logical drive. Without that record in the
      // backup, a restored disk would have the drive's data but not the entry describing it.
      if (r->partitionNumber == REGION_EXTENDED_BOOT_RECORD && r->start / 512 > 4096) ++records;
      if (i > 0) {
        EXPECT_GE(r->start, regions[i - 1]->start + regions[i - 1]->length) << "in disk order, apart";
      }
    }
    for (StorageRegion* r : regions) delete r;
    if ((mask & PARTITION_MASK_OUTSIDE) != 0) {
      EXPECT_EQ(areas, (std::vector<std::pair<unsigned long long, unsigned long long>>{{16384, 16384}}));
      EXPECT_EQ(records, 1) << "the record that lists the drive";
    } else {
      EXPECT_TRUE(areas.empty()) << "only a whole-disk backup copies areas";
    }
  }
  EXPECT_NE(log.Text().find("(type 0x83, sectors 16384 - 32767) is not listed"), std::string::npos) << log.Text();
}

// The log of a backup says which ext groups were copied whole, and why.
// The used-block bitmap of the one partition of the machine's disk 0, as a
// backup opens it.
testing::AssertionResult OnlyPartitionBitmap(DiskMachine& m, CStorageBitmap* bitmap, int* sectorsPerBit) {
  // This overload serves tests that know the expected range in blocks and do not need the
  // partition's length. As in the longer form, the disk is closed on return and the results stay
  // in the caller's objects.
  if (!m.Use()) return testing::AssertionFailure() << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  if (disk.Initialize() != 0 || disk.Open(0, 0) != 0) return testing::AssertionFailure() << "disk 0 does not open";
  if (disk.partitions.size() != 1) return testing::AssertionFailure() << disk.partitions.size() << " partitions";
  const DWORD rc = disk.partitions.begin()->second->GetUsedBitmap(bitmap, sectorsPerBit, 0);
  if (rc != 0) return testing::AssertionFailure() << "bitmap: " << rc;
  return testing::AssertionSuccess();
}

// Each case damages group 0 in a way that can be detected from its descriptor. The first sets bit
// 2 of the flags at byte 0x12, so the stored checksum no longer fits. The second zeroes the 256
// bytes that hold the group's 2048 bits, so the bitmap shows more free blocks than the descriptor
// counts.
TEST(DamagedDiskTest, ExtGroupsCopiedWholeAreNamedInTheLog) {
  const struct {
    const char* what;
    const char* features;
    const char* damage;  // shell lines; the file system starts at $FS of $IMG
    const char* logged;
  } cases[] = {
      {"BLOCK_UNINIT on group 0", "-O metadata_csum",
       "at=$((FS + 2048 + 0x12)); put $at $(( $(od -An -tu1 -j $at -N1 $IMG) | 2 ))",
       "group 0: group descriptor does not match its checksum, copy the whole group"},
      {"group 0's bitmap emptied", "-O ^metadata_csum,uninit_bg",
       "bm=$(dumpe2fs fs.img 2>/dev/null | sed -n '/^Group 0:/,/^Group 1:/p' | "
       "sed -n 's/.*Block bitmap at \\([0-9]*\\).*/\\1/p' | head -1); "
       "head -c 256 /dev/zero | dd of=$IMG bs=1 seek=$((FS + bm * 1024)) conv=notrunc status=none",
       "group 0: block bitmap shows more free blocks than its descriptor, copy the whole group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskMachine m;
    // fs.img is copied out of the disk before the damage, so the script can ask dumpe2fs for the
    // bitmap's block on a sound file system. With 1 KiB blocks, block 0 holds the boot area, the
    // superblock is block 1 and the descriptors start at block 2, which is byte 2048.
    ASSERT_TRUE(m.AddDisk("16M", std::string("printf 'label: dos\\nstart=2048, size=16384, type=83\\n' | "
                                             "sfdisk -q $IMG >/dev/null && FS=$((2048 * 512)) && "
                                             "mke2fs -q -F -t ext4 -b 1024 -g 2048 ") +
                                     c.features +
                                     " -E offset=$FS $IMG 8192 && "
                                     "dd if=$IMG of=fs.img bs=1024 skip=1024 count=8192 status=none && " +
                                     testsupport::ShellPutBytes("$IMG", " && ") + c.damage))
        << m.lastOutput;
    LogCapture log(m.folder.path());
    CStorageBitmap bitmap;
    int sectorsPerBit = 0;
    ASSERT_TRUE(OnlyPartitionBitmap(m, &bitmap, &sectorsPerBit));
    // Two sectors per bit is one bit per 1 KiB block, which lets the loop below use block numbers
    // directly as bit numbers.
    ASSERT_EQ(sectorsPerBit, 2);
    // The whole group is in the bitmap: 2048 blocks from block 1.
    uint32_t set = 0;
    for (uint32_t b = 1; b < 1 + 2048; ++b) set += bitmap.TestBit(b) ? 1 : 0;
    EXPECT_EQ(set, 2048u);
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
  }
}

// Blocks the inodes claim that the bitmaps call free are added, and one line
// counts them; an extent tree that does not hold copies the partition whole.
TEST(DamagedDiskTest, ExtBlocksTheInodesClaimAreAddedAndCounted) {
  // In the first case the free counts agree with the cleared bits, so the loss shows only when the
  // inodes are followed. In the second, the write replaces the magic number at the start of the
  // extent header, so the file's blocks can no longer be found through the inode and copying
  // everything is the remaining choice.
  const struct {
    const char* what;
    const char* damage;  // debugfs damage of fs.img, big.bin written in it
    const char* logged;
  } cases[] = {
      {"big.bin's bitmap bits cleared, counts agreeing", "free_file fs.img /big.bin", "of them marked free"},
      {"big.bin's extent header broken", "debugfs -w -R 'sif /big.bin block[0] 0x1234' fs.img >/dev/null 2>&1",
       "inode 12's extent tree does not hold, copy the whole partition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskMachine m;
    // The block list is saved before the damage, since debugfs could not follow the broken extent
    // tree afterwards. The damage is done to fs.img, which is then copied to 1 MiB into the disk,
    // where the partition starts.
    ASSERT_TRUE(m.AddDisk("16M", std::string("printf 'label: dos\\nstart=2048, size=16384, type=83\\n' | "
                                             "sfdisk -q $IMG >/dev/null && truncate -s 8M fs.img && "
                                             "mke2fs -q -F -t ext4 -b 1024 -g 2048 fs.img 8192 && "
                                             "head -c 300000 /dev/urandom > big.bin && "
                                             "debugfs -w -R 'write big.bin big.bin' fs.img >/dev/null 2>&1 && "
                                             "debugfs -R 'blocks /big.bin' fs.img 2>/dev/null > blocks.txt && ") +
                                     testsupport::kShellExtDamage + c.damage +
                                     " && dd if=fs.img of=$IMG bs=1M seek=1 conv=notrunc status=none"))
        << m.lastOutput;
    // The fixture's own facts: the blocks debugfs lists, and what e2fsck says.
    std::vector<unsigned long long> blocks;
    std::istringstream listed(m.Run("cat blocks.txt"));
    for (unsigned long long b = 0; listed >> b;) blocks.push_back(b);
    // 300000 bytes need 293 blocks of 1024. The extents fit in the inode, so no tree block is
    // added to the list.
    ASSERT_EQ(blocks.size(), 293u);
    const std::string complaint = m.Run("e2fsck -fn fs.img");
    // The first complaint belongs to the cleared bits and the second to the broken header; either
    // proves that the damage took effect.
    ASSERT_TRUE(complaint.find("Block bitmap differences") != std::string::npos ||
                complaint.find("corrupt extent header") != std::string::npos)
        << complaint;

    LogCapture log(m.folder.path());
    CStorageBitmap bitmap;
    int sectorsPerBit = 0;
    ASSERT_TRUE(OnlyPartitionBitmap(m, &bitmap, &sectorsPerBit));
    // A block is two sectors, and the unit of the bitmap may differ between the cases. Block b is
    // therefore looked up at bit b x 2 / sectorsPerBit: with two sectors per bit, block 100 is bit
    // 100; with eight it would be bit 25.
    const unsigned long long blockSectors = 2;
    size_t missing = 0;
    for (unsigned long long b : blocks)
      missing += bitmap.TestBit(static_cast<uint32_t>(b * blockSectors / static_cast<unsigned>(sectorsPerBit))) ? 0 : 1;
    EXPECT_EQ(missing, 0u);
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    // The comparison is made on std::string so that it looks at the text and not at pointers. Only
    // the case that adds blocks logs a count, and it must equal all 293 blocks of the file.
    if (std::string(c.logged) == "of them marked free")
      EXPECT_NE(text.find(", " + std::to_string(blocks.size()) + " of them marked free"), std::string::npos) << text;
  }
}

// Disk 0 of the damaged NTFS opened as a backup opens it, the volume of
// partition 1 open too.
testing::AssertionResult OpenNtfsDamageDisk(CDiskStorage* disk) {
  if (disk->Initialize() != 0 || disk->Open(0, 0) != 0) return testing::AssertionFailure() << "disk 0 does not open";
  if (disk->partitions.size() != 2) return testing::AssertionFailure() << disk->partitions.size() << " partitions";
  for (const auto& [index, p] : disk->partitions) {
    // Opening the disk may already have opened the volume. The handle is tested first, so Open is
    // called here only when there is none yet.
    if (p->PartitionNumber() == 1 && p->volumeHandle == INVALID_HANDLE_VALUE && p->Open(0) != 0)
      return testing::AssertionFailure() << "the volume of partition 1 does not open";
  }
  return testing::AssertionSuccess();
}

// The volume at G:, as a backup of volumes opens it.
testing::AssertionResult OpenNtfsDamageVolume(CNtfsVolume* v) {
  // The root path from Windows ends in a backslash, and guidRoot keeps it. The paths have to be in
  // place before Initialize and Open, which are called last.
  WCHAR root[MAX_PATH] = {};
  if (!GetVolumeNameForVolumeMountPointW(L"G:\\", root, MAX_PATH)) return testing::AssertionFailure() << "no G:";
  std::wcsncpy(v->guidRoot, root, VOLUME_PATH_CHARS - 1);
  std::wcsncpy(v->guidPath, root, VOLUME_PATH_CHARS - 1);
  // The trailing backslash is removed because a path that ends in one names the root directory,
  // while the path without it names the volume device.
  v->guidPath[std::wcslen(v->guidPath) - 1] = 0;
  std::wcsncpy(v->driveRoot, L"G:\\", VOLUME_PATH_CHARS - 1);
  if (v->Initialize() != 0 || v->Open(0) != 0) return testing::AssertionFailure() << "the volume does not open";
  return testing::AssertionSuccess();
}

// An NTFS whose own structures disagree is copied whole, on the partition
// with a volume, on the hidden one read raw and as a volume of its own, and
// the log names the partition (or volume) and the cause.
TEST(DamagedDiskTest, NtfsWhoseStructuresDisagreeIsCopiedWholeWithTheCauseLogged) {
  // The same damage is met on three routes: through the volume of partition 1, raw on the hidden
  // partition, and through a volume object. The expected cause is kept separately for volume and
  // raw reading, as the two may notice a different contradiction first.
  for (const testsupport::NtfsDamage& c : testsupport::kNtfsDamages) {
    SCOPED_TRACE(c.what);
    DiskMachine m;
    ASSERT_TRUE(m.AddDisk("34M", testsupport::NtfsDamageScript(c.damage), testsupport::kNtfsDamageVolumes))
        << m.lastOutput;
    int status = -1;
    m.Run("cmp -s fs0.img fs1.img", &status);
    // cmp returns 1 for files that differ and 2 when it cannot compare them, so an absent image
    // does not pass as damage.
    ASSERT_EQ(status, 1) << "the damage is done";
    LogCapture log(m.folder.path());
    ASSERT_TRUE(m.Use()) << m.lastOutput;
    CDiskStorage disk(0, 1, L"Disk", nullptr);
    ASSERT_TRUE(OpenNtfsDamageDisk(&disk));
    for (const auto& [index, p] : disk.partitions) {
      const bool volume = p->PartitionNumber() == 1;
      SCOPED_TRACE(p->PartitionNumber());
      CStorageBitmap bitmap;
      int sectorsPerBit = 0;
      EXPECT_EQ(p->GetUsedBitmap(&bitmap, &sectorsPerBit, 0), 0u);
      // Bits times sectors per bit times 512 must give the full size of the file system. Without
      // this, a bitmap that is fully set but too short would pass the next check.
      EXPECT_EQ(static_cast<UINT64>(bitmap.bitCount) * sectorsPerBit * 512, testsupport::kNtfsDamageBytes);
      EXPECT_EQ(bitmap.CountSetBits(), bitmap.bitCount) << "copied whole";
      // The partition with a volume is named by its drive letter and the hidden one by N/A, so the
      // line also shows which of the two routes logged it.
      const std::string line = "Partition " + std::to_string(p->PartitionNumber()) + (volume ? ", G:" : ", N/A") +
                               ", NTFS, " + (volume ? c.volumeCause : c.rawCause) + ", copy the whole partition";
      EXPECT_NE(log.Text().find(line), std::string::npos) << line << "\n" << log.Text();
    }
    // The volume itself, as a backup of volumes reads it.
    CNtfsVolume v(L"\\Device\\HarddiskVolume1");
    ASSERT_TRUE(OpenNtfsDamageVolume(&v));
    VolumeBitmapRegion region;
    EXPECT_EQ(v.GetBitmapRegion(&region, 0), 0u);
    EXPECT_EQ(region.usedBytes, testsupport::kNtfsDamageBytes) << "copied whole";
    const std::string line = std::string("\\Device\\HarddiskVolume1, ") + c.volumeCause + ", copy the whole volume";
    EXPECT_NE(log.Text().find(line), std::string::npos) << line << "\n" << log.Text();
    v.Close();
  }
}

// A $Bitmap that leaves files' data free while every metadata cluster stays
// marked is completed from the records, on the partition with a volume, on
// the hidden one read raw and on the volume itself: every cluster the twin's
// records hold is marked, the partition is not copied whole, and the log
// counts the clusters the bitmap left free.
TEST(DamagedDiskTest, NtfsBitmapThatLeavesFileDataFreeIsCompletedFromTheRecords) {
  for (const testsupport::NtfsClearedFiles& c : testsupport::kNtfsClearedFiles) {
    SCOPED_TRACE(c.what);
    DiskMachine m;
    ASSERT_TRUE(m.AddDisk("34M", testsupport::NtfsDamageScript(testsupport::NtfsClearFileBits(c.files)),
                          testsupport::kNtfsDamageVolumes))
        << m.lastOutput;
    // The script records how many bits it cleared, and this becomes the exact count expected in
    // the log. The lower limits here and on the listed clusters stop the test if the damage or the
    // listing came out nearly empty, when the later checks would pass without showing anything.
    const unsigned long long cleared = std::stoull(m.Run("cat cleared.txt"));
    ASSERT_GT(cleared, 300u) << "the damage is done";
    const std::set<unsigned long long> used = testsupport::NtfsListedClusters(m.Run(testsupport::kNtfsListTwinRuns));
    ASSERT_GT(used.size(), 500u);
    // The bits the damaged $Bitmap sets for clusters no record of the twin holds.
    const unsigned long long clusters = std::stoull(m.Run("od -An -tu8 -j 40 -N8 fs1.img")) / 8;
    // The -v option matters: without it od prints an asterisk for repeated lines, and reading
    // numbers would stop there.
    const std::string marks = m.Run("ntfscat fs1.img '$Bitmap' 2>/dev/null | od -An -v -tu1");
    std::istringstream bytes(marks);
    std::vector<bool> held(clusters);
    // The checked access throws if a listed cluster lies past the end of the volume, instead of
    // writing outside the vector.
    for (unsigned long long cluster : used) held.at(cluster) = true;
    unsigned long long unclaimed = 0, at = 0;
    for (unsigned byte = 0; bytes >> byte; at += 8) {
      // Bits are taken from the lowest up: a byte of 5 at cluster 16 marks clusters 16 and 18. The
      // limit on at + bit leaves out padding bits beyond the last cluster, which would otherwise
      // be counted as unclaimed.
      for (unsigned bit = 0; bit < 8 && at + bit < clusters; ++bit) unclaimed += (byte >> bit & 1) != 0 && !held[at + bit];
    }
    // If the dump ended early or a field did not parse, at stays below the cluster count and the
    // unclaimed total would be too low.
    ASSERT_GE(at, clusters) << marks.substr(0, 200);
    const std::string counted = "NTFS cluster bitmap leaves " + std::to_string(cleared) +
                                " clusters of its records free and marks " + std::to_string(unclaimed) +
                                " clusters no record claims";
    LogCapture log(m.folder.path());
    ASSERT_TRUE(m.Use()) << m.lastOutput;
    CDiskStorage disk(0, 1, L"Disk", nullptr);
    ASSERT_TRUE(OpenNtfsDamageDisk(&disk));
    for (const auto& [index, p] : disk.partitions) {
      const bool volume = p->PartitionNumber() == 1;
      SCOPED_TRACE(p->PartitionNumber());
      CStorageBitmap bitmap;
      int sectorsPerBit = 0;
      ASSERT_EQ(p->GetUsedBitmap(&bitmap, &sectorsPerBit, 0), 0u);
      ASSERT_EQ(sectorsPerBit, 8) << "one bit per cluster, not copied whole";
      size_t free = 0;
      // The negated bit adds one for each cluster that a record holds but the finished bitmap
      // leaves free. Counting them reports the extent of a failure once, not once per cluster.
      for (unsigned long long cluster : used) free += !bitmap.TestBit(static_cast<uint32_t>(cluster));
      EXPECT_EQ(free, 0u) << "of " << used.size() << " clusters the records hold";
      // A bitmap that was simply filled would also pass the check above, so fewer than half of the
      // bits may be set.
      EXPECT_LT(bitmap.CountSetBits(), bitmap.bitCount / 2);
      const std::string line =
          "Partition " + std::to_string(p->PartitionNumber()) + (volume ? ", G:" : ", N/A") + ", NTFS, " + counted;
      EXPECT_NE(log.Text().find(line), std::string::npos) << line << "\n" << log.Text();
    }
    CNtfsVolume v(L"\\Device\\HarddiskVolume1");
    ASSERT_TRUE(OpenNtfsDamageVolume(&v));
    VolumeBitmapRegion region;
    ASSERT_EQ(v.GetBitmapRegion(&region, 0), 0u);
    // One bit per 4096 bytes is one per cluster, so the cluster numbers listed for the partitions
    // can be used here unchanged.
    ASSERT_EQ(region.bytesPerBit, 4096u);
    size_t free = 0;
    for (unsigned long long cluster : used) free += !region.bitmap.TestBit(static_cast<uint32_t>(cluster));
    EXPECT_EQ(free, 0u) << "of " << used.size() << " clusters the records hold, on the volume";
    const std::string line = "\\Device\\HarddiskVolume1, " + counted;
    EXPECT_NE(log.Text().find(line), std::string::npos) << line << "\n" << log.Text();
    v.Close();
  }
}

// The log of a backup says why an ext or FAT partition, or an ext group,
// is copied whole; the bitmap then covers it.
TEST(DamagedDiskTest, FileSystemsThatContradictThemselvesAreCopiedWholeAndNamedInTheLog) {
  // One partition at sector 2048 of a 48 MiB disk; put/put32 write the
  // damage, $FS is the file system's first byte.
  const std::string head =
      "FS=$((2048 * 512)) && " + testsupport::ShellPutBytes("$IMG", " && ");
  // The file is filled with 0xF0 bytes so that one of its blocks, when read as a block bitmap,
  // shows the low four blocks of each eight as free. The file system has 8191 blocks in four
  // groups of 2048 starting at block 1, the last group being a little short.
  const std::string ext2 =
      "printf 'label: dos\\nstart=2048, size=16384, type=83\\n' | sfdisk -q $IMG >/dev/null && mkdir -p files && "
      "head -c 65536 /dev/zero | tr '\\0' '\\360' > files/pattern.bin && "
      "mke2fs -q -F -t ext2 -b 1024 -g 2048 -E offset=$FS -d files $IMG 8191 && ";
  const std::string fat16 = "printf 'label: dos\\nstart=2048, size=32768, type=6\\n' | sfdisk -q $IMG >/dev/null && "
                            "mkfs.vfat -F 16 -s 4 --offset=2048 $IMG 16384 >/dev/null && ";
  const std::string fat32 = "printf 'label: dos\\nstart=2048, size=81920, type=c\\n' | sfdisk -q $IMG >/dev/null && "
                            "mkfs.vfat -F 32 -s 1 --offset=2048 $IMG 40960 >/dev/null && ";
  // The block count 8191 is 0x1FFF; writing 15 to its second byte gives 0x0FFF = 4095, which makes
  // two groups and no longer fits the inode count. The value 6148 still makes four groups, as
  // three end at block 6144, so the inode check passes and only the backup superblock reveals it.
  // A null text marks a change that must be accepted.
  const struct {
    const char* what;
    std::string script;
    const char* logged;
    int group;  // -1: the whole partition
  } cases[] = {
      {"ext2, blocks count one bit lower", ext2 + "put $((FS + 1024 + 5)) 15",
       "inodes count is not groups x inodes per group, copy the whole partition", -1},
      {"ext2, blocks count lower in the last group", ext2 + "put32 $((FS + 1024 + 4)) 6148",
       "superblock geometry differs from its backup, copy the whole partition", -1},
      {"ext2, group 2's bitmap at file data",
       ext2 + "put32 $((FS + 2048 + 2 * 32)) $(debugfs -R 'bmap /pattern.bin 0' \"$IMG?offset=$FS\" 2>/dev/null)",
       "group 2: block bitmap leaves the group's own metadata free, copy the whole group", 2},
      {"FAT32, sectors per cluster 1 -> 3", fat32 + "put $((FS + 13)) 3",
       "sectors per cluster not a power of two, copy the whole partition", -1},
      {"FAT32, sectors per FAT halved", fat32 + "put32 $((FS + 36)) $(( $(od -An -tu4 -j $((FS + 36)) -N4 $IMG) / 2 ))",
       "FAT too small for its clusters, copy the whole partition", -1},
      {"FAT32, hidden sectors differ from the backup's", fat32 + "put $((FS + 28)) 7", nullptr, -1},
      {"FAT32, root cluster differs from the backup's", fat32 + "put $((FS + 44)) 3",
       "boot sector differs from its backup, copy the whole partition", -1},
      {"FAT16, one table fewer", fat16 + "put $((FS + 16)) 1", "another FAT follows the last one, copy the whole partition",
       -1},
      {"FAT16, a reserved sector more", fat16 + "put $((FS + 14)) 2",
       "a FAT copy does not start with the media byte, copy the whole partition", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiskMachine m;
    // The head defines FS and the shell functions for writing bytes, so it has to come before the
    // case's own script.
    ASSERT_TRUE(m.AddDisk("48M", head + c.script)) << m.lastOutput;
    LogCapture log(m.folder.path());
    CStorageBitmap bitmap;
    int sectorsPerBit = 0;
    UINT64 length = 0;
    ASSERT_TRUE(OnlyPartitionBitmap(m, &bitmap, &sectorsPerBit, &length));
    // The hidden sectors field tells where the partition begins on its disk and does not affect
    // the layout inside it. The bitmap must stay selective here, with under half of the bits set.
    if (c.logged == nullptr) {
      // A field a partition move may change in one copy is no contradiction.
      EXPECT_LT(bitmap.CountSetBits(), bitmap.bitCount / 2);
      EXPECT_EQ(log.Text().find("copy the whole"), std::string::npos) << log.Text();
      continue;
    }
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    // A bad group is no reason to copy the rest, so for a group case the test looks at that
    // group's bits instead of the whole bitmap.
    if (c.group < 0) {
      EXPECT_EQ(bitmap.CountSetBits(), bitmap.bitCount) << "copied whole";
      continue;
    }
    // 1 KiB blocks, two sectors a bit: the group's 2048 blocks from block 1.
    ASSERT_EQ(sectorsPerBit, 2);
    uint32_t set = 0;
    // For group 2 the range is blocks 4097 to 6144. The added 1 is there because block 0 belongs
    // to no group when blocks are 1 KiB.
    for (uint32_t b = 1 + 2048 * c.group; b < 1 + 2048 * (c.group + 1); ++b) set += bitmap.TestBit(b) ? 1 : 0;
    EXPECT_EQ(set, 2048u);
  }
}

}  // namespace
