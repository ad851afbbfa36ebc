// Clearing unchanged clusters with the driver's change bits, by byte ranges,
// and FAT bitmaps that ask the driver for them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/errors.h"
#include "platform/fsctl.h"
#include "storage/disk_storage.h"
#include "storage/fs_probe.h"
#include "storage/partition_storage.h"
#include "support/disk_machine.h"

namespace {

CStorageBitmap Full(uint32_t bits) {
  CStorageBitmap b;
  b.Allocate(bits);
  SetAllBits(&b);
  return b;
}

TEST(UsedBlocksChangeTest, ClustersClearedOnlyWhenEveryUnitTheyTouchIsUnchanged) {
  // 4096-byte clusters, 65536-byte change units: 16 clusters per unit.
  {
    CStorageBitmap b = Full(64);
    BYTE change[1] = {0x05};  // units 0 and 2 changed, 1 and 3 not
    ClearUnchangedClusters(change, 4, 65536, &b, 4096);
    EXPECT_EQ(b.CountSetBits(), 32u);
    EXPECT_TRUE(b.TestBit(0) && b.TestBit(15) && !b.TestBit(16) && !b.TestBit(31) && b.TestBit(32));
  }
  // 3072-byte clusters straddle 4096-byte units: cluster 1 (3072..6143)
  // touches units 0 and 1 and stays when either changed.
  {
    CStorageBitmap b = Full(4);
    BYTE change[1] = {0x01};  // unit 0 changed
    ClearUnchangedClusters(change, 3, 4096, &b, 3072);
    EXPECT_TRUE(b.TestBit(0));
    EXPECT_TRUE(b.TestBit(1));
    EXPECT_FALSE(b.TestBit(2));  // 6144..9215 lies in units 1 and 2
    EXPECT_FALSE(b.TestBit(3));  // 9216..12287 lies in unit 2
  }
  // Bytes beyond the change bits count as changed.
  {
    CStorageBitmap b = Full(4);
    BYTE change[1] = {0x00};
    ClearUnchangedClusters(change, 2, 4096, &b, 3072);
    EXPECT_FALSE(b.TestBit(0));
    EXPECT_FALSE(b.TestBit(1));
    EXPECT_TRUE(b.TestBit(2));
    EXPECT_TRUE(b.TestBit(3));
  }
  // No unit size: nothing is cleared.
  {
    CStorageBitmap b = Full(8);
    BYTE change[1] = {0};
    ClearUnchangedClusters(change, 8, 0, &b, 4096);
    EXPECT_EQ(b.CountSetBits(), 8u);
  }
}

TEST(UsedBlocksChangeTest, SetAllBitsLeavesTheTailClear) {
  CStorageBitmap b = Full(13);
  EXPECT_EQ(b.CountSetBits(), 13u);
  EXPECT_EQ(b.bits[1], 0x1F);
}

// The FAT table is read through the disk after the volume is dismounted:
// the driver's change bits must be asked for while the volume is still open.
// A partition without a volume has no change bits: it keeps every used bit.
TEST(UsedBlocksChangeTest, FatBitmapsTakeTheChangeBitsOfTheirVolume) {
  DiskMachine machine;
  ASSERT_TRUE(machine.AddDisk("64M",
                              "printf 'label: dos\\nstart=2048, size=32768, type=6\\nstart=34816, size=32768, "
                              "type=6\\n' | sfdisk -q --no-reread --no-tell-kernel $IMG >/dev/null && "
                              "for off in 2048 34816; do mkfs.vfat -F 16 --offset=$off $IMG 16384 >/dev/null && "
                              "head -c 3000000 /dev/urandom > f.bin && MTOOLS_SKIP_CHECK=1 mcopy -i $IMG@@$((off * 512)) "
                              "f.bin ::/; done",
                              "\"partitions\": [{\"number\": 1, \"volume\": true}, {\"number\": 2, \"volume\": false}]"))
      << machine.lastOutput;
  ASSERT_TRUE(machine.Use()) << machine.lastOutput;
  // 256 units of 64 KiB over the 16 MiB volume; only unit 0 changed.
  SetVolumeDriverResponderForTest([](LPCWSTR, DWORD code, const void*, DWORD, void* out, DWORD outSize,
                                     DWORD& returned) -> DWORD {
    if (code != IOCTL_HBFLT_GET_VOLUME_BITMAP) return ERROR_NOT_SUPPORTED;
    std::vector<BYTE> reply(20 + 32, 0);
    const DWORD head[5] = {0, 0, 256, 65536, 256};
    std::memcpy(reply.data(), head, sizeof head);
    reply[20] = 0x01;
    if (reply.size() > outSize) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, reply.data(), reply.size());
    returned = static_cast<DWORD>(reply.size());
    return ERROR_SUCCESS;
  });
  for (DWORD number : {1u, 2u}) {
    SCOPED_TRACE(number);
    CDiskStorage disk(0, 1, L"Disk", nullptr);
    ASSERT_EQ(0u, disk.Initialize());
    ASSERT_EQ(0u, disk.Open(1, 0));
    CPartitionStorage* p = disk.FindPartition(number);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(number == 1, p->volumeName[0] != 0);
    CStorageBitmap plain, changed;
    int plainUnit = 0, changedUnit = 0;
    ASSERT_EQ(0u, p->GetUsedBitmap(&plain, &plainUnit, 0));
    disk.Close(1);
    ASSERT_EQ(0u, disk.Open(1, 0));
    ASSERT_EQ(0u, p->GetUsedBitmap(&changed, &changedUnit, 1));
    ASSERT_EQ(plainUnit, changedUnit);
    ASSERT_GT(plain.CountSetBits(), 3000000u / (plainUnit * 512));
    uint32_t inUnitZero = 0;
    for (uint32_t b = 0; b < 65536u / (plainUnit * 512); ++b) inUnitZero += plain.TestBit(b);
    EXPECT_EQ(number == 1 ? inUnitZero : plain.CountSetBits(), changed.CountSetBits());
  }
  SetVolumeDriverResponderForTest(nullptr);
}

}  // namespace
