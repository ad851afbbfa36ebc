// The regions a backup of a disk copies: the areas outside partitions on
// MBR and GPT disks, extended boot records before their logical drives,
// the partition bitmaps, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "platform/errors.h"
#include "storage/disk_storage.h"
#include "storage/partition_storage.h"
#include "support/disk_machine.h"
#include "support/sfdisk_table.h"

namespace {

struct Regions {
  std::vector<StorageRegion*> list;
  ~Regions() {
    for (StorageRegion* r : list) delete r;
  }
};

bool AllSet(const CStorageBitmap& bitmap) { return bitmap.CountSetBits() == bitmap.bitCount; }

std::vector<BYTE> ReadImage(const std::string& path, UINT64 offset, size_t bytes) {
  std::vector<BYTE> out(bytes);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  return out;
}

TEST(DiskDigestTest, MbrTrackZeroCopiesTheWholeGapAndUnknownTailsAreCovered) {
  DiskMachine m;
  // 21 sectors: 10752 bytes, two whole 4096-byte units and a tail.
  ASSERT_TRUE(m.AddDisk("16M", "printf 'label: dos\\nstart=2048, size=21, type=da\\nstart=4096, size=8192, type=83\\n' "
                               "| sfdisk -q $IMG"))
      << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.Open(0, 0), 0u);
  Regions r;
  ASSERT_EQ(disk.DigestUsedData(r.list, PARTITION_MASK_ALL, 0, 0), 0u);
  ASSERT_EQ(r.list.size(), 3u);
  const StorageRegion& track0 = *r.list[0];
  EXPECT_EQ(track0.partitionNumber, 0);
  EXPECT_EQ(track0.storage, nullptr);
  EXPECT_EQ(track0.start, 0u);
  EXPECT_EQ(track0.length, 2048u * 512);
  EXPECT_EQ(track0.bytesPerBit, 512u);
  EXPECT_EQ(track0.bytesPerBitShift, 9);
  EXPECT_EQ(track0.bitmap.bitCount, 2048u);
  EXPECT_TRUE(AllSet(track0.bitmap));
  EXPECT_EQ(track0.usedBytes, 2048u * 512);
  const StorageRegion& odd = *r.list[1];
  EXPECT_EQ(odd.storage, disk.GetPartition(1));
  EXPECT_EQ(odd.start, 2048u * 512);
  EXPECT_EQ(odd.length, 21u * 512);
  EXPECT_EQ(odd.bytesPerBit, 4096u);
  EXPECT_EQ(odd.bytesPerBitShift, 12);
  EXPECT_EQ(odd.bitmap.bitCount, 3u);
  EXPECT_EQ(odd.usedBytes, 3u * 4096);
  EXPECT_EQ(r.list[2]->start, 4096u * 512);

  // Partitions only: no area outside them.
  Regions partitionsOnly;
  ASSERT_EQ(disk.DigestUsedData(partitionsOnly.list, PartitionMaskBit(2), 0, 0), 0u);
  ASSERT_EQ(partitionsOnly.list.size(), 1u);
  EXPECT_EQ(partitionsOnly.list[0]->partitionNumber, 2);
  // A differential backup copies no area outside partitions either.
  Regions differential;
  ASSERT_EQ(disk.DigestUsedData(differential.list, PARTITION_MASK_ALL, 1, 0), 0u);
  ASSERT_EQ(differential.list.size(), 2u);
  EXPECT_EQ(differential.list[0]->partitionNumber, 1);
}

TEST(DiskDigestTest, GptHeadAndTailAreas) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("32M",
                        "printf 'label: gpt\\nfirst-lba: 34\\n"
                        "start=2048, size=4096, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\n"
                        "start=6144, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q $IMG"))
      << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.Open(0, 0), 0u);
  Regions r;
  ASSERT_EQ(disk.DigestUsedData(r.list, PARTITION_MASK_ALL, 0, 0), 0u);
  ASSERT_EQ(r.list.size(), 4u);
  const UINT64 sectors = 32u << 11;
  EXPECT_EQ(r.list[0]->partitionNumber, 0);
  EXPECT_EQ(r.list[0]->length, 34u * 512);
  EXPECT_EQ(r.list[0]->bitmap.bitCount, 34u);
  EXPECT_TRUE(AllSet(r.list[0]->bitmap));
  // The reserved partition's contents are not needed.
  EXPECT_EQ(r.list[1]->bitmap.CountSetBits(), 0u);
  EXPECT_EQ(r.list[1]->usedBytes, 0u);
  EXPECT_TRUE(AllSet(r.list[2]->bitmap));
  const StorageRegion& tail = *r.list[3];
  EXPECT_EQ(tail.partitionNumber, -1);
  EXPECT_EQ(tail.start, (sectors - 33) * 512);
  EXPECT_EQ(tail.length, 33u * 512);
  EXPECT_EQ(tail.bitmap.bitCount, 33u);
  EXPECT_EQ(tail.usedBytes, 33u * 512);
  // Both headers say the same: the regions match sgdisk's view of the disk.
  std::string info = m.Run("sgdisk -p " + m.Image(0));
  EXPECT_NE(info.find("First usable sector is 34, last usable sector is " + std::to_string(sectors - 34)),
            std::string::npos)
      << info;
}

TEST(DiskDigestTest, ExtendedBootRecordsComeBeforeTheirLogicalDrives) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("64M",
                        "printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=61440, type=5\\n"
                        "start=12288, size=8192, type=83\\nstart=30720, size=8192, type=83\\n"
                        "start=49152, size=8192, type=83\\n' | sfdisk -q $IMG"))
      << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.Open(0, 0), 0u);
  CPartitionStorage* first = disk.GetPartition(3);
  CPartitionStorage* second = disk.GetPartition(4);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(disk.GetPartition(5), nullptr);
  PartitionMask mask = PARTITION_MASK_OUTSIDE | PartitionMaskBit(static_cast<int>(first->PartitionNumber())) |
                       PartitionMaskBit(static_cast<int>(second->PartitionNumber()));
  Regions r;
  ASSERT_EQ(disk.DigestUsedData(r.list, mask, 0, 0), 0u);
  ASSERT_EQ(r.list.size(), 5u);
  EXPECT_EQ(r.list[0]->partitionNumber, 0);
  EXPECT_EQ(r.list[1]->partitionNumber, -2);
  EXPECT_EQ(r.list[1]->start, 10240u * 512);
  EXPECT_EQ(r.list[2]->storage, first);
  EXPECT_EQ(r.list[3]->partitionNumber, -2);
  EXPECT_EQ(r.list[4]->storage, second);
  // Each record is a real extended boot record that leads to its drive.
  for (int i : {1, 3}) {
    const StorageRegion& ebr = *r.list[i];
    EXPECT_EQ(ebr.length, 512u);
    EXPECT_EQ(ebr.usedBytes, 512u);
    std::vector<BYTE> sector = ReadImage(m.Image(0), ebr.start, 512);
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    uint32_t relative = 0;
    std::memcpy(&relative, &sector[446 + 8], 4);
    EXPECT_EQ(ebr.start + relative * 512ull, r.list[i + 1]->start);
  }
}

// A chain that lists its logical drives out of disk order (what fdisk makes
// when a new one goes into free space ahead of an older one): the regions
// still come in disk order and apart, each logical drive among them, for the
// whole disk and for chosen partitions.
TEST(DiskDigestTest, LogicalDrivesListedOutOfDiskOrderComeInDiskOrder) {
  DiskMachine m;
  ASSERT_TRUE(m.AddDisk("64M", "printf 'label: dos\\nstart=2048, size=129024, type=5\\nstart=60000, size=16384, "
                               "type=83\\nstart=12288, size=16384, type=83\\nstart=36000, size=16384, type=83\\n' | "
                               "sfdisk -q $IMG"))
      << m.lastOutput;
  // sfdisk's view: logical 5, 6 and 7 in chain order, Windows' numbers 1 to 3.
  const testsupport::OracleTable table = testsupport::SfdiskTable(m.Image(0));
  const std::vector<testsupport::OracleRecord> top = testsupport::OracleRecords(table, true);
  ASSERT_EQ(top.size(), 1u);
  ASSERT_EQ(top[0].children.size(), 3u);
  ASSERT_EQ(top[0].children[0].start, 60000u * 512);
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.Open(1, 0), 0u);
  const auto& logicals = top[0].children;
  const struct {
    PartitionMask mask;
    std::vector<UINT64> starts;  // the chosen logical drives' starts in disk order
  } cases[] = {
      {PARTITION_MASK_ALL, {logicals[1].start, logicals[2].start, logicals[0].start}},
      {PartitionMaskBit(static_cast<int>(logicals[0].number)) | PartitionMaskBit(static_cast<int>(logicals[1].number)),
       {logicals[1].start, logicals[0].start}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    Regions r;
    ASSERT_EQ(disk.DigestUsedData(r.list, c.mask, 0, 0), 0u);
    std::vector<UINT64> starts;
    for (size_t i = 0; i < r.list.size(); ++i) {
      if (r.list[i]->partitionNumber > 0) starts.push_back(r.list[i]->start);
      if (i > 0) {
        EXPECT_GE(r.list[i]->start, r.list[i - 1]->start + r.list[i - 1]->length) << "in disk order, apart";
      }
    }
    EXPECT_EQ(starts, c.starts);
  }
}

TEST(DiskDigestTest, SetsSelectPartitionsByTheirBitModulo32) {
  DiskMachine m;
  std::string script = "{ echo 'label: gpt'; for i in $(seq 0 32); do echo \"start=$((2048 + i * 2048)), size=2048\"; "
                       "done; } | sfdisk -q $IMG";
  ASSERT_TRUE(m.AddDisk("80M", script)) << m.lastOutput;
  ASSERT_TRUE(m.Use()) << m.lastOutput;
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  Regions none;
  EXPECT_EQ(disk.DigestUsedData(none.list, PARTITION_MASK_ALL, 0, 0), static_cast<DWORD>(ERROR_NOT_READY));
  ASSERT_EQ(disk.Initialize(), 0u);
  ASSERT_EQ(disk.partitions.size(), 33u);
  ASSERT_EQ(disk.Open(0, 0), 0u);
  auto numbers = [](const Regions& r) {
    std::vector<int> out;
    for (const StorageRegion* region : r.list) out.push_back(region->partitionNumber);
    return out;
  };
  // Partition 33 shares its bit with partition 1, partition 32 with the
  // areas outside partitions.
  Regions aliased;
  EXPECT_EQ(disk.DigestUsedData(aliased.list, PartitionMaskBit(1), 0, 0), 0u);
  EXPECT_EQ(numbers(aliased), (std::vector<int>{1, 33}));
  Regions fine;
  EXPECT_EQ(disk.DigestUsedData(fine.list, 0xFFFEu, 0, 0), 0u);
  EXPECT_EQ(fine.list.size(), 15u);
  // The whole disk: the GPT head, every partition, the GPT tail.
  Regions whole;
  EXPECT_EQ(disk.DigestUsedData(whole.list, 0xFFFFFFFFu, 0, 0), 0u);
  std::vector<int> expected{0};
  for (int n = 1; n <= 33; ++n) expected.push_back(n);
  expected.push_back(-1);
  EXPECT_EQ(numbers(whole), expected);
}

}  // namespace
