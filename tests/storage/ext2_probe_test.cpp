// Superblock checks that decide whether the block bitmaps can be trusted.
#include <gtest/gtest.h>

#include <vector>

#include "storage/ext2_partition.h"

namespace {

// Builds ext superblocks as byte arrays and changes one field at a time to see which values the
// checks refuse. Put32 and Put16 store little-endian fields at their byte offsets, and Superblock
// combines them into a consistent starting point. The first test judges a superblock against the
// partition length, the second judges a backup against its primary. Both work on fresh copies, so
// no case inherits the change of another.
void Put32(std::vector<BYTE>& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<BYTE>(v >> (8 * i));
}
void Put16(std::vector<BYTE>& s, size_t at, uint16_t v) { s[at] = static_cast<BYTE>(v), s[at + 1] = static_cast<BYTE>(v >> 8); }

// A 4 KiB-block file system of 16384 blocks in two groups of 2048 inodes.
std::vector<BYTE> Superblock() {
  std::vector<BYTE> s(1024, 0);
  Put32(s, 0, 4096);
  // The counts must agree: 16384 blocks at 8192 per group make two groups, and 2 x 2048 inodes
  // give the 4096 stored at offset 0.
  Put32(s, 4, 16384);
  Put32(s, 40, 2048);
  // The block size is stored as a shift: 1024 << 2 is 4096.
  Put32(s, 24, 2);
  Put32(s, 32, 8192);
  Put16(s, 56, 0xEF53);
  Put32(s, 96, 0x2 | 0x40 | 0x200);
  Put32(s, 100, 0x1 | 0x2);
  return s;
}

TEST(Ext2ProbeTest, SuperblockChecks) {
  // Exactly the size of the file system, so a partition one block shorter is already too small.
  const UINT64 length = 16384ull * 4096;
  EXPECT_EQ(Ext2SuperblockProblem(Superblock().data(), length), nullptr);
  // Several values lie just past a limit of the 4096-byte block: a bitmap has 32768 bits, so 32769
  // fails, and an indirect block has 1024 four-byte entries, so 1025 fails. A shift of 7 means 128
  // KiB blocks.
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    bool wide;
    UINT64 length;
  } cases[] = {
      {"magic", 56, 0, false, length},
      {"block size above 64 KiB", 24, 7, false, length},
      {"no blocks per group", 32, 0, false, length},
      {"groups larger than a bitmap", 32, 32769, false, length},
      {"meta_bg", 96, 0x2 | 0x10, false, length},
      {"journal to replay", 96, 0x2 | 0x4, false, length},
      {"unknown incompat", 96, 0x2 | 0x40000000, false, length},
      {"bigalloc", 100, 0x1 | 0x200, false, length},
      {"zero blocks", 4, 0, false, length},
      {"first data block beyond the count", 20, 20000, false, length},
      {"bad 64-bit descriptor size", 254, 48, true, length},
      {"partition too small", 4, 16384, false, length - 4096},
      {"blocks per group below what mke2fs makes", 32, 8, false, length},
      {"blocks per group not a multiple of 8", 32, 8196, false, length},
      {"first data block of a 1 KiB file system in 4 KiB blocks", 20, 1, false, length},
      {"reserved descriptor blocks beyond an indirect block", 206, 1025, false, length},
      {"more inodes per group than a bitmap holds", 40, 32769, false, length},
      {"no inodes per group", 40, 0, false, length},
      {"inodes count of one group", 0, 2048, false, length},
      {"blocks count of one group, inodes of two", 4, 8192, false, length},
      {"blocks per group of four groups, inodes of two", 32, 4096, false, length},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> s = Superblock();
    // Turns on the 64-bit feature, under which the descriptor size at offset 254 applies.
    if (c.wide) Put32(s, 96, 0x2 | 0x80);
    // These fields are 16 bits wide; a 32-bit write would also change the two bytes behind them.
    if (c.at == 254 || c.at == 56 || c.at == 206) {
      Put16(s, c.at, static_cast<uint16_t>(c.value));
    } else {
      Put32(s, c.at, c.value);
    }
    EXPECT_NE(Ext2SuperblockProblem(s.data(), c.length), nullptr);
  }
  // Counterpart of the refused size 48: the same feature with 64-byte descriptors passes.
  std::vector<BYTE> wide = Superblock();
  Put32(wide, 96, 0x2 | 0x80);
  Put16(wide, 254, 64);
  EXPECT_EQ(Ext2SuperblockProblem(wide.data(), length), nullptr);
}

// The backup keeps the primary's geometry; the free counts, times and the
// features that do not move metadata may differ.
TEST(Ext2ProbeTest, BackupSuperblockComparison) {
  std::vector<BYTE> primary = Superblock();
  Put16(primary, 90, 0);
  std::vector<BYTE> backup = primary;
  // Each copy stores the number of its own group at offset 90, so this field has to differ between
  // the two.
  Put16(backup, 90, 1);
  EXPECT_EQ(Ext2BackupSuperblockGroup(primary.data()), 1u);
  EXPECT_EQ(Ext2BackupSuperblockProblem(primary.data(), backup.data(), 1), nullptr);
  struct Change {
    const char* what;
    size_t at;
    uint32_t value;
    bool problem;
  } changes[] = {
      {"free blocks", 12, 77, false},
      {"free inodes", 16, 77, false},
      {"mount time", 44, 1234, false},
      {"large_file set in one copy", 100, 0x1, false},
      {"blocks count", 4, 16000, true},
      {"inodes count", 0, 4000, true},
      {"first data block", 20, 1, true},
      {"block size", 24, 1, true},
      {"blocks per group", 32, 4096, true},
      {"inodes per group", 40, 1024, true},
      {"flex_bg in one copy", 96, 0x2 | 0x40, true},
      {"sparse_super in one copy", 100, 0x2, true},
      {"another group's backup", 90, 3, true},
      {"no magic", 56, 0, true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> changed = backup;
    if (c.at == 90 || c.at == 56) {
      Put16(changed, c.at, static_cast<uint16_t>(c.value));
    } else {
      Put32(changed, c.at, c.value);
    }
    EXPECT_EQ(Ext2BackupSuperblockProblem(primary.data(), changed.data(), 1) != nullptr, c.problem);
  }
  // One group has no backup to compare with.
  std::vector<BYTE> single = Superblock();
  // 8192 blocks fill one group, and the inode count is lowered to match. Group 0 then stands for
  // no backup.
  Put32(single, 4, 8192), Put32(single, 0, 2048);
  EXPECT_EQ(Ext2BackupSuperblockGroup(single.data()), 0u);
}

}  // namespace
