// The disk source over generated machines: every frame is one whole block
// in increasing order, extents are whole 4 KiB units inside the regions, the
// bytes match the disk image, and the total equals what the frames carry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/disk_source.h"
#include "platform/machine.h"
#include "platform/memory.h"
#include "storage/partition_storage.h"
#include "support/test_support.h"

namespace {

using testsupport::Presented;
using Machine = testsupport::TestMachine;

struct FrameBuffer {
  FrameBuffer() { frame.Buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, 0x101000, MEM_COMMIT, PAGE_READWRITE)); }
  ~FrameBuffer() { VirtualFree(frame.Buffer, 0, MEM_RELEASE); }
  BASIC_FRAME_HEADER frame{};
};

// Reads the whole stream and checks what every frame must hold.
void CheckStream(const Machine& m, int diskNumber, DWORD set) {
  SCOPED_TRACE("disk " + std::to_string(diskNumber) + " set " + std::to_string(set));
  CDiskStorage disk(diskNumber, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  CDiskStorageSource source(&disk, set, set & 0x7FFFFFFF, 0, 0, 0);
  ASSERT_EQ(source.Init(), 0u) << std::wstring(source.GetErrorText()).size();
  ASSERT_EQ(source.ResetStream(), 0u);
  FrameBuffer buffer;
  UINT64 carried = 0, lastKey = 0, used = 0;
  std::set<UINT64> keys;
  for (const StorageRegion* r : source.GetRegions()) used += r->usedBytes;
  DWORD rc, byteCount = 0;
  UINT64 key = 0;
  int frames = 0;
  while ((rc = source.ReadNextFrame(&buffer.frame, &byteCount, &key)) == 0) {
    const BASIC_FRAME_HEADER& f = buffer.frame;
    ASSERT_EQ(f.Key % DISK_SOURCE_BLOCK_SIZE, 0u);
    ASSERT_TRUE(keys.insert(f.Key).second) << "two frames for block " << f.Key;
    if (frames++) { ASSERT_GT(f.Key, lastKey); }
    lastKey = f.Key;
    ASSERT_GE(f.ExtentCount, 1u);
    ASSERT_LE(f.ExtentCount, BASIC_FRAME_MAX_EXTENTS);
    DWORD sum = 0;
    for (DWORD i = 0; i < f.ExtentCount; ++i) {
      const BASIC_FRAME_EXTENT& e = f.Extents[i];
      ASSERT_EQ(e.Position, sum);
      ASSERT_LE(UINT64(e.Offset) + e.SourceLength, DISK_SOURCE_BLOCK_SIZE);
      // Whole units except where a region ends inside one.
      const UINT64 at = f.Key + e.Offset;
      bool inside = false;
      for (const StorageRegion* r : source.GetRegions())
        if (at >= r->start && at + e.SourceLength <= r->start + r->length) inside = true;
      if (disk.geometry.BytesPerSector == 512 && at % 4096) {
        bool regionStart = false;
        for (const StorageRegion* r : source.GetRegions()) regionStart |= r->start == at;
        EXPECT_TRUE(regionStart) << at;
      }
      EXPECT_TRUE(inside || set == 0xFFFFFFFF) << at;
      std::vector<BYTE> expected = m.Bytes(diskNumber, at, e.SourceLength);
      ASSERT_EQ(0, memcmp(expected.data(), f.Buffer + e.Position, e.SourceLength)) << "extent at " << at;
      sum += e.SourceLength;
    }
    EXPECT_EQ(byteCount, sum);
    EXPECT_EQ(key, f.Key);
    carried += sum;
  }
  EXPECT_EQ(rc, 0x70000008u);
  EXPECT_EQ(source.GetTotalSize(), carried);
  EXPECT_GE(carried, used);
  // Rewinding gives the same stream again.
  ASSERT_EQ(source.ResetStream(), 0u);
  ASSERT_EQ(source.ReadNextFrame(&buffer.frame, &byteCount, &key), 0u);
  EXPECT_EQ(key, *keys.begin());
}

TEST(DiskSourceTest, WholeDisksAndSinglePartitionsOfMbrAndGpt) {
  Machine m("minimal", Presented::kYes);
  ASSERT_TRUE(m.ok()) << m.output();
  const struct { int disk; DWORD set; } cases[] = {
      {0, 0xFFFFFFFF}, {0, 0x1}, {0, 0x80000000}, {1, 0xFFFFFFFF}, {1, 0x1},
  };
  for (const auto& c : cases) CheckStream(m, c.disk, c.set);
}

TEST(DiskSourceTest, FileSystemsAndExtendedBootRecords) {
  Machine m("filesystems", Presented::kYes);
  ASSERT_TRUE(m.ok()) << m.output();
  CheckStream(m, 0, 0xFFFFFFFF);
  CheckStream(m, 0, 0x20);  // one logical drive alone
  CheckStream(m, 1, 0xFFFFFFFF);
}

TEST(DiskSourceTest, FourKilobyteSectors) {
  Machine m("mbr4k", Presented::kYes);
  ASSERT_TRUE(m.ok()) << m.output();
  CheckStream(m, 0, 0xFFFFFFFF);
}

// A block whose first 128 runs lie on the disk and whose next run is on a
// partition read from its snapshot: one frame all the same, at most 128
// extents (two runs of the disk are joined), so the image never gets a
// second frame of the block.
TEST(DiskSourceTest, ABlockSharedByTwoDevicesStaysOneFrame) {
  Machine m("minimal", Presented::kYes);
  ASSERT_TRUE(m.ok()) << m.output();
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  CDiskStorageSource source(&disk, 0xFFFFFFFF, 0x7FFFFFFF, 0, 0, 0);
  ASSERT_EQ(source.Init(), 0u);
  ASSERT_EQ(source.GetRegions().size(), 2u);
  StorageRegion& outside = *source.GetRegions()[0];
  StorageRegion& partition = *source.GetRegions()[1];
  ASSERT_NE(partition.storage, nullptr);
  // The disk's area: every other 4 KiB unit of [0, 1020K), 128 runs; the
  // partition's area from 1020K with its first unit used.
  const auto units = [](StorageRegion& r, UINT64 start, UINT64 length, const std::vector<uint32_t>& used) {
    r.start = start;
    r.length = length;
    r.bytesPerBit = 4096;
    r.bytesPerBitShift = 12;
    ASSERT_EQ(r.bitmap.Allocate(static_cast<uint32_t>(length / 4096)), 1);
    for (uint32_t u : used) r.bitmap.SetBit(u);
  };
  std::vector<uint32_t> even;
  for (uint32_t u = 0; u < 255; u += 2) even.push_back(u);
  units(outside, 0, 255 * 4096, even);
  units(partition, 255 * 4096, 4 * DISK_SOURCE_BLOCK_SIZE, {0, 300});
  partition.storage->snapshotHandle = reinterpret_cast<HANDLE>(0x1234);  // read "from a snapshot"
  BASIC_FRAME_HEADER frame{};
  ASSERT_EQ(source.PrepareFrame(&frame), 0u);
  EXPECT_EQ(frame.Key, 0u);
  ASSERT_EQ(frame.ExtentCount, BASIC_FRAME_MAX_EXTENTS);
  // The closest two of the disk's runs became one, gap included.
  EXPECT_EQ(frame.Extents[0].Offset, 0u);
  EXPECT_EQ(frame.Extents[0].SourceLength, 3u * 4096);
  EXPECT_EQ(frame.Extents[127].Offset, 255u * 4096);
  DWORD position = 0;
  for (DWORD i = 0; i < frame.ExtentCount; ++i) {
    EXPECT_EQ(frame.Extents[i].Position, position) << i;
    position += frame.Extents[i].SourceLength;
  }
  ASSERT_EQ(source.PrepareFrame(&frame), 0u);
  EXPECT_NE(frame.Key, 0u) << "a second frame of block 0";
  partition.storage->snapshotHandle = INVALID_HANDLE_VALUE;
}

TEST(DiskSourceTest, MissingDiskFailsInitWithText) {
  Machine m("minimal", Presented::kYes);
  ASSERT_TRUE(m.ok()) << m.output();
  CDiskStorage disk(7, 1, L"Disk 7", nullptr);
  CDiskStorageSource source(&disk, 0xFFFFFFFF, 0x7FFFFFFF, 0, 0, 0);
  EXPECT_NE(source.Init(), 0u);
  EXPECT_NE(std::wstring(source.GetErrorText()), L"");
}

}  // namespace
