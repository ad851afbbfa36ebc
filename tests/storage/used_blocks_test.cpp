// Used-block bitmaps of generated partitions of every kind the probes read,
// checked against partclone's domain files, and a copy of only the used
// blocks that the file-system tools still read back whole.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "storage/disk_storage.h"
#include "storage/partition_storage.h"
#include "support/build_trees.h"
#include "support/disk_machine.h"

namespace {

// Offsets and lengths are bytes counted from the start of the partition; the range ends just
// before start + length.
struct Range {
  UINT64 start, length;
};

// The used ranges ("+") of a partclone domain file.
std::vector<Range> UsedRanges(const std::string& path) {
  std::vector<Range> out;
  std::ifstream in(path);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    // The column heading switches parsing on. A data line before it describes no block, so it is
    // skipped and cannot be taken for a range.
    if (line.rfind("#      pos", 0) == 0) {
      table = true;
      continue;
    }
    if (!table || line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string pos, size, status;
    fields >> pos >> size >> status;
    // Base 16 accepts the numbers with or without a 0x prefix. Rows with another status than "+"
    // are dropped, so an absent or empty file gives an empty list, not an error.
    if (status == "+") out.push_back({std::stoull(pos, nullptr, 16), std::stoull(size, nullptr, 16)});
  }
  return out;
}

// One flag per bitmap unit: does the oracle call any byte of it used?
std::vector<bool> OracleUnits(const std::vector<Range>& used, UINT64 unitBytes, uint32_t units) {
  std::vector<bool> out(units);
  for (const Range& r : used) {
    // A unit counts as used when the range touches any part of it. With 4096-byte units, a range
    // at 6144 of length 4096 starts at unit 1 and ends before 10240, so units 1 and 2 are set and
    // unit 3 (12288) is not. The bound on units drops whatever reaches past the bitmap.
    for (UINT64 u = r.start / unitBytes; u < units && u * unitBytes < r.start + r.length; ++u) out[u] = true;
  }
  return out;
}

class UsedBlocksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new DiskMachine;
    // Use runs only if the disk was made. The outcome is kept here and asserted in SetUp, so every
    // test reports the script's output when the disk is absent.
    ok_ = machine_->AddDisk("900M", "bash " + testsupport::SourceDir() + "/tools/make-probe-disk.sh $IMG") &&
          machine_->Use();
  }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_) << machine_->lastOutput;
    // Each test lists the partitions afresh. The pointers Partition hands out come from this
    // object's list, so they are to be used only while disk_ stands.
    disk_ = std::make_unique<CDiskStorage>(0, 1, L"Disk", nullptr);
    ASSERT_EQ(disk_->Initialize(), 0u);
    ASSERT_EQ(disk_->Open(0, 0), 0u);
  }
  // The partition made as pN.img of tools/make-probe-disk.sh, found by its start.
  CPartitionStorage* Partition(DWORD made) {
    static const std::map<DWORD, UINT64> kStartMiB = {{1, 1},    {2, 5},    {3, 25},   {5, 66},
                                                      {6, 367},  {7, 384},  {8, 417},  {9, 482},
                                                      {10, 783}, {11, 792}};
    for (auto& [index, p] : disk_->partitions) {
      // The shift turns MiB into bytes: partition 3 starts at 25 << 20 = 26214400. A number
      // without an entry, such as 4, makes at() throw.
      if (p->Start() == kStartMiB.at(made) << 20) return p;
    }
    return nullptr;
  }
  std::vector<BYTE> ReadPartition(CPartitionStorage* p) {
    // The bytes come straight from the image file, not through the storage classes, so an error in
    // those cannot hide itself here. The whole partition is held in memory.
    std::vector<BYTE> bytes(p->Length());
    std::ifstream in(machine_->Image(0), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(p->Start()));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  static DiskMachine* machine_;
  static bool ok_;
  std::unique_ptr<CDiskStorage> disk_;
};
DiskMachine* UsedBlocksTest::machine_ = nullptr;
bool UsedBlocksTest::ok_ = false;

TEST_F(UsedBlocksTest, BitmapsAgreeWithPartclone) {
  struct Case {
    DWORD number;
    const WCHAR* fileSystem;
    int sectorsPerBit;
    bool exact;  // FAT12 is copied whole
  } cases[] = {
      {1, L"FAT12", 4, false}, {2, L"FAT16", 1, true}, {3, L"FAT32", 1, true}, {5, L"FAT32", 8, true},
      {6, L"EXT2", 2, true},   {7, L"EXT3", 2, true},  {8, L"EXT3", 2, true},  {9, L"EXT3", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    CPartitionStorage* p = Partition(c.number);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->fileSystemName, c.fileSystem);
    CStorageBitmap bitmap;
    int sectorsPerBit = -1;
    ASSERT_EQ(p->GetUsedBitmap(&bitmap, &sectorsPerBit, 0), 0u);
    EXPECT_EQ(sectorsPerBit, c.sectorsPerBit);
    EXPECT_EQ(p->allocationUnit, static_cast<DWORD>(c.sectorsPerBit));
    UINT64 unit = static_cast<UINT64>(sectorsPerBit) * 512;
    // The division rounds up, so a last partial unit still gets its bit: 10000 bytes in units of
    // 4096 need (10000 + 4095) / 4096 = 3 bits.
    EXPECT_EQ(bitmap.bitCount, (p->Length() + unit - 1) / unit);
    std::vector<bool> oracle =
        OracleUnits(UsedRanges(machine_->folder / ("p" + std::to_string(c.number) + ".dom")), unit, bitmap.bitCount);
    // The two kinds of error are counted apart: a missing unit would lose data in a backup, while
    // an extra one only costs space and is expected where a file system is copied whole.
    uint32_t missing = 0, extra = 0, used = 0;
    for (uint32_t i = 0; i < bitmap.bitCount; ++i) {
      used += oracle[i];
      if (oracle[i] && !bitmap.TestBit(i)) ++missing;
      if (!oracle[i] && bitmap.TestBit(i)) ++extra;
    }
    // Guards the check itself: an unread domain file yields no used units, and then nothing could
    // be missing.
    EXPECT_GT(used, 0u);
    EXPECT_EQ(missing, 0u) << "used units the bitmap leaves out";
    if (c.exact) {
      EXPECT_EQ(extra, 0u) << "free units the bitmap copies";
    } else {
      EXPECT_EQ(bitmap.CountSetBits(), bitmap.bitCount);
    }
  }
}

TEST_F(UsedBlocksTest, SwapCopiesItsHeaderPageAndUnknownIsCopiedWhole) {
  CPartitionStorage* swap = Partition(10);
  ASSERT_NE(swap, nullptr);
  EXPECT_STREQ(swap->fileSystemName, L"LINUXSWAP");
  CStorageBitmap bitmap;
  int sectorsPerBit = 0;
  ASSERT_EQ(swap->GetUsedBitmap(&bitmap, &sectorsPerBit, 0), 0u);
  EXPECT_EQ(sectorsPerBit, 8);
  // 8 MiB in pages of 4096 bytes make 2048 bits, of which only the first, the header page, is set.
  EXPECT_EQ(bitmap.bitCount, 8u * 1048576 / 4096);
  EXPECT_EQ(bitmap.CountSetBits(), 1u);
  EXPECT_TRUE(bitmap.TestBit(0));

  CPartitionStorage* unknown = Partition(11);
  ASSERT_NE(unknown, nullptr);
  // The bitmap still holds the swap partition's bits, so the call must replace both its size and
  // its contents.
  ASSERT_EQ(unknown->GetUsedBitmap(&bitmap, &sectorsPerBit, 0), 0u);
  EXPECT_EQ(bitmap.CountSetBits(), bitmap.bitCount);
  // Exact equality, with no rounding up: the units cover the partition to its last byte and not
  // beyond.
  EXPECT_EQ(static_cast<UINT64>(bitmap.bitCount) * sectorsPerBit * 512, unknown->Length());
}

// What a backup keeps: the used units only, every other byte zeroed. The
// file-system checker must find nothing wrong and every file must read back.
TEST_F(UsedBlocksTest, OnlyTheUsedBlocksHoldEveryFile) {
  struct Case {
    DWORD number;
    std::string check;
  } cases[] = {
      {2, "fsck.vfat -n kept.img && for f in dir/big.bin dir/huge.bin hello.txt; do "
          "mtype -i kept.img ::/$f | cmp - pfiles/$f || exit 1; done"},
      {5, "fsck.vfat -n kept.img && mtype -i kept.img ::/dir/huge.bin | cmp - pfiles/dir/huge.bin"},
      {6, "e2fsck -fn kept.img && debugfs -R 'dump /dir/huge.bin out.bin' kept.img && cmp out.bin pfiles/dir/huge.bin"},
      {9, "e2fsck -fn kept.img && debugfs -R 'dump /dir/big.bin out.bin' kept.img && cmp out.bin pfiles/dir/big.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    CPartitionStorage* p = Partition(c.number);
    ASSERT_NE(p, nullptr);
    CStorageBitmap bitmap;
    int sectorsPerBit = 0;
    ASSERT_EQ(p->GetUsedBitmap(&bitmap, &sectorsPerBit, 0), 0u);
    std::vector<BYTE> bytes = ReadPartition(p);
    UINT64 unit = static_cast<UINT64>(sectorsPerBit) * 512;
    for (uint32_t i = 0; i < bitmap.bitCount; ++i) {
      if (bitmap.TestBit(i)) continue;
      // The last unit may reach past the partition's end, so it is cut to the buffer's size before
      // being zeroed.
      UINT64 from = i * unit, to = std::min<UINT64>(from + unit, bytes.size());
      std::memset(bytes.data() + from, 0, to - from);
    }
    {
      // The inner block closes the stream, so that all bytes are in the file before the tools open
      // it. Truncating matters because the cases share one file name and a longer earlier image
      // would leave its tail.
      std::ofstream out(machine_->folder / "kept.img", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    int status = -1;
    // The parentheses make a subshell: "exit 1" in a check ends only that, and the output of all
    // its commands is gathered for the failure message.
    std::string output = machine_->Run("export MTOOLS_SKIP_CHECK=1; (" + c.check + ") 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
  }
}

}  // namespace
