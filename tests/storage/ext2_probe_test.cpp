// Superblock checks that decide whether the block bitmaps can be trusted.
#include <gtest/gtest.h>

#include <vector>

#include "storage/ext2_partition.h"

namespace {

void Put32(std::vector<BYTE>& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<BYTE>(v >> (8 * i));
}
void Put16(std::vector<BYTE>& s, size_t at, uint16_t v) { s[at] = static_cast<BYTE>(v), s[at + 1] = static_cast<BYTE>(v >> 8); }

// A 4 KiB-block file system of 16384 blocks in two groups.
std::vector<BYTE> Superblock() {
  std::vector<BYTE> s(1024, 0);
  Put32(s, 4, 16384);
  Put32(s, 24, 2);
  Put32(s, 32, 8192);
  Put16(s, 56, 0xEF53);
  Put32(s, 96, 0x2 | 0x40 | 0x200);
  Put32(s, 100, 0x1 | 0x2);
  return s;
}

TEST(Ext2ProbeTest, SuperblockChecks) {
  const UINT64 length = 16384ull * 4096;
  EXPECT_EQ(Ext2SuperblockProblem(Superblock().data(), length), nullptr);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> s = Superblock();
    if (c.wide) Put32(s, 96, 0x2 | 0x80);
    if (c.at == 254 || c.at == 56 || c.at == 206) {
      Put16(s, c.at, static_cast<uint16_t>(c.value));
    } else {
      Put32(s, c.at, c.value);
    }
    EXPECT_NE(Ext2SuperblockProblem(s.data(), c.length), nullptr);
  }
  std::vector<BYTE> wide = Superblock();
  Put32(wide, 96, 0x2 | 0x80);
  Put16(wide, 254, 64);
  EXPECT_EQ(Ext2SuperblockProblem(wide.data(), length), nullptr);
}

}  // namespace
