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
#include "platform/faults.h"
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

// Reads the whole stream and checks what every frame must hold; reads, when
// given, receives the number of transfers the stream took from the disk.
template <class M>
void CheckStream(const M& m, int diskNumber, DWORD set, ULONGLONG* reads = nullptr) {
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
  const ULONGLONG readsBefore = FaultTransferCount(disk.handle, FaultOps::Reads);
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
  if (reads) *reads = FaultTransferCount(disk.handle, FaultOps::Reads) - readsBefore;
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
  // The disk's runs are read in one transfer, gaps and all; the snapshot's
  // extent needs one of its own.
  DiskFrameReads plan;
  source.PlanFrameReads(frame, &plan);
  ASSERT_EQ(plan.count, 2u);
  EXPECT_TRUE(plan.compact);
  EXPECT_EQ(plan.reads[0].owner, nullptr);
  EXPECT_EQ(plan.reads[0].at, 0u);
  EXPECT_EQ(plan.reads[0].length, 255u * 4096);
  EXPECT_EQ(plan.reads[1].owner, partition.storage);
  EXPECT_EQ(plan.reads[1].position, 255u * 4096);
  EXPECT_EQ(plan.reads[1].length, 4096u);
  ASSERT_EQ(source.PrepareFrame(&frame), 0u);
  EXPECT_NE(frame.Key, 0u) << "a second frame of block 0";
  partition.storage->snapshotHandle = INVALID_HANDLE_VALUE;
}

// The scan only moves forward: a region listed after one that ends past its
// start cannot be read whole, and the source says so instead of ending the
// stream without it.
TEST(DiskSourceTest, ARegionBehindTheOneBeforeItIsRefusedNeverSkipped) {
  Machine m("minimal", Presented::kYes);
  ASSERT_TRUE(m.ok()) << m.output();
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  ASSERT_EQ(disk.Initialize(), 0u);
  CDiskStorageSource source(&disk, 0xFFFFFFFF, 0x7FFFFFFF, 0, 0, 0);
  ASSERT_EQ(source.Init(), 0u);
  ASSERT_EQ(source.GetRegions().size(), 2u);
  StorageRegion& outside = *source.GetRegions()[0];
  const StorageRegion& partition = *source.GetRegions()[1];
  ASSERT_GT(partition.usedBytes, 0u);
  // The area now lies over the partition's last 8 KiB, yet comes first.
  outside.start = partition.start + partition.length - 8192;
  outside.length = 8192;
  outside.bytesPerBit = 4096;
  outside.bytesPerBitShift = 12;
  ASSERT_EQ(outside.bitmap.Allocate(2), 1);
  outside.bitmap.SetRange(0, 2);
  ASSERT_EQ(source.ResetStream(), 0u);
  BASIC_FRAME_HEADER frame{};
  DWORD rc = 0;
  int frames = 0;
  while ((rc = source.PrepareFrame(&frame)) == 0 && frames < 10000) ++frames;
  EXPECT_EQ(rc, DISK_SOURCE_REGION_BEHIND);
}

// A disk whose bytes differ at every 4-byte offset, with one FAT32 volume
// of 4 KiB clusters whose used clusters alternate with free ones.
class FragmentedFatDisk {
 public:
  FragmentedFatDisk() : folder_("frag") {
    const std::string image = folder_ / "disk0.img";
    {
      std::ofstream out(image, std::ios::binary);
      std::vector<uint32_t> words(1 << 18);
      for (uint32_t mib = 0; mib < 24; ++mib) {
        for (uint32_t i = 0; i < words.size(); ++i) words[i] = ((mib << 20) | (i * 4)) * 2654435761u;
        out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
      }
    }
    int status = -1;
    output_ = testsupport::RunShell(
        "printf 'label: dos\\nstart=2048, size=40960, type=c\\n' | sfdisk -q --no-reread --no-tell-kernel disk0.img"
        " && mkfs.vfat -F 32 -s 8 -S 512 -i 0000F4A6 -n FRAG --offset=2048 disk0.img 20480",
        &status, folder_.path(), testsupport::Errors::kMerge);
    if (status != 0) return;
    // Every other cluster a one-cluster chain, written straight into both FATs.
    std::fstream disk(image, std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff base = 2048 * 512;
    unsigned char boot[512];
    disk.seekg(base);
    disk.read(reinterpret_cast<char*>(boot), sizeof boot);
    const auto u16 = [&](int at) { return uint32_t(boot[at]) | uint32_t(boot[at + 1]) << 8; };
    const auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
    const uint32_t bps = u16(11), spc = boot[13], reserved = u16(14), fats = boot[16],
                   total = u16(19) != 0 ? u16(19) : u32(32), fatSectors = u32(36);
    const uint32_t clusters = (total - reserved - fats * fatSectors) / spc;
    std::vector<uint32_t> fat(fatSectors * bps / 4);
    fat[0] = 0x0FFFFFF8;
    fat[1] = fat[2] = 0x0FFFFFFF;
    for (uint32_t c = 3; c < clusters + 2 && c < fat.size(); c += 2) fat[c] = 0x0FFFFFFF;
    for (uint32_t i = 0; i < fats; ++i) {
      disk.seekp(base + std::streamoff(reserved + i * fatSectors) * bps);
      disk.write(reinterpret_cast<const char*>(fat.data()), static_cast<std::streamsize>(fat.size() * 4));
    }
    const uint32_t unknown[2] = {0xFFFFFFFF, 0xFFFFFFFF};  // FSInfo: free count unknown
    disk.seekp(base + bps + 488);
    disk.write(reinterpret_cast<const char*>(unknown), sizeof unknown);
    disk.close();
    std::ofstream(folder_ / "machine.json") << R"({"disks": [{"image": "disk0.img"}]})";
    ok_ = clusters > 4000 && UseMachineDescription(folder_.File("machine.json").c_str()) == 0;
  }
  ~FragmentedFatDisk() { UseMachineDescription(nullptr); }
  bool ok() const { return ok_; }
  const std::string& output() const { return output_; }
  std::vector<BYTE> Bytes(int, UINT64 offset, size_t length) const {
    std::vector<BYTE> out(length);
    std::ifstream in(folder_ / "disk0.img", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    return out;
  }

 private:
  testsupport::TempFolder folder_;
  std::string output_;
  bool ok_ = false;
};

// Each block of the volume comes in one read, free clusters included, and
// its frame still holds the used clusters alone, each at its position.
TEST(DiskSourceTest, FragmentedFat32IsReadAWholeBlockAtATime) {
  FragmentedFatDisk m;
  ASSERT_TRUE(m.ok()) << m.output();
  {
    CDiskStorage disk(0, 1, L"Disk", nullptr);
    ASSERT_EQ(disk.Initialize(), 0u);
    CDiskStorageSource source(&disk, 0x1, 0x1, 0, 0, 0);
    ASSERT_EQ(source.Init(), 0u);
    EXPECT_LT(source.GetTotalSize(), 11u << 20);  // about half of the volume is in use
    BASIC_FRAME_HEADER frame{};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(source.PrepareFrame(&frame), 0u);
    EXPECT_EQ(frame.ExtentCount, 128u);  // one extent per used cluster
  }
  ULONGLONG reads = 0;
  CheckStream(m, 0, 0x1, &reads);
  EXPECT_LE(reads, 21u);  // 20 MiB: one read per block, where there were 128
  CheckStream(m, 0, 0xFFFFFFFF);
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
