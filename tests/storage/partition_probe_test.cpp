// The boot-sector tests that choose a partition's class, on boot sectors
// made by the file-system tools and on hand-made ones at their limits.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/devices.h"
#include "storage/partition_factory.h"
#include "support/test_support.h"

namespace {

using testsupport::TempFolder;

std::vector<BYTE> FirstPage(const TempFolder& folder, const std::string& command) {
  int status = -1;
  std::string out = testsupport::RunShell("rm -f fs.img; truncate -s 16M fs.img; " + command, &status, folder.path(),
                                          testsupport::Errors::kMerge);
  EXPECT_EQ(status, 0) << out;
  std::vector<BYTE> page(4096);
  std::ifstream in(folder / "fs.img", std::ios::binary);
  in.read(reinterpret_cast<char*>(page.data()), 4096);
  return page;
}

TEST(PartitionProbeTest, SectorsMadeByTheTools) {
  TempFolder folder;
  struct Case {
    const char* command;
    int fat;
    BYTE fatType;
    int ntfs;
  } cases[] = {
      {"mkfs.vfat -F 12 fs.img 4096 >/dev/null", 1, FAT_TYPE_FAT12, 0},
      {"mkfs.vfat -F 16 -s 1 fs.img 16384 >/dev/null", 1, FAT_TYPE_FAT16, 0},
      {"mkfs.vfat -F 32 -s 1 fs.img 16384 >/dev/null", 1, FAT_TYPE_FAT32, 0},
      {"mkntfs -q -F -Q -H 255 -S 63 fs.img >/dev/null 2>&1", 0, 0, 1},
      {"mke2fs -q -F -t ext2 fs.img >/dev/null", 0, 0, 0},
      {"true", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<BYTE> page = FirstPage(folder, c.command);
    BYTE fatType = 0;
    EXPECT_EQ(MatchFatBootSector(page.data(), &fatType), c.fat);
    if (c.fat) { EXPECT_EQ(fatType, c.fatType); }
    EXPECT_EQ(IsNtfsBootSector(page.data()), c.ntfs);
  }
}

// NTFS as mkntfs writes it on a file (0 heads, 0 sectors per track), for
// several sector sizes: taken on a disk of its own sector size, and NTFS of
// 512-byte sectors on any disk.
TEST(PartitionProbeTest, NtfsOfTheDisksOwnSectorSize) {
  TempFolder folder;
  const struct {
    DWORD formatted;  // mkntfs -s
    DWORD disk;
    int ntfs;
  } cases[] = {
      {512, 512, 1}, {4096, 4096, 1}, {4096, 512, 0}, {512, 4096, 1}, {1024, 512, 0}, {1024, 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "formatted for " << c.formatted << ", disk of " << c.disk);
    std::vector<BYTE> page =
        FirstPage(folder, "mkntfs -q -F -Q -s " + std::to_string(c.formatted) + " fs.img >/dev/null 2>&1");
    ASSERT_EQ(0, page[26] | page[27] << 8) << "mkntfs wrote heads";
    EXPECT_EQ(IsNtfsBootSector(page.data(), c.disk), c.ntfs);
    PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = PARTITION_STYLE_MBR;
    e.Mbr.PartitionType = 0x07;
    EXPECT_EQ(ChoosePartitionKind(0, e, 1, page.data(), c.disk) == PartitionKind::Ntfs, c.ntfs == 1);
  }
}

// A FAT16-looking boot sector with the given fields.
std::vector<BYTE> FatSector(uint16_t total16, uint8_t sectorsPerCluster) {
  std::vector<BYTE> b(4096);
  b[11] = 0x00, b[12] = 0x02;  // 512 bytes per sector
  b[13] = sectorsPerCluster;
  b[14] = 1;
  b[16] = 2;
  b[17] = 0x00, b[18] = 0x02;  // 512 root entries
  b[19] = static_cast<BYTE>(total16), b[20] = static_cast<BYTE>(total16 >> 8);
  b[22] = 16;
  b[24] = 63, b[26] = 255;
  return b;
}

TEST(PartitionProbeTest, HandMadeSectorsAtTheLimits) {
  BYTE type = 0;
  // FAT12 or FAT16 by the count of data clusters, as the FAT class reads it:
  // 65 sectors of boot area, tables and root come before the data.
  struct Variant {
    uint16_t total;
    BYTE type;
  } variants[] = {{65 + 4084, FAT_TYPE_FAT12}, {65 + 4085, FAT_TYPE_FAT16}, {65 + 4086, FAT_TYPE_FAT16},
                  {65 + 4087, FAT_TYPE_FAT16}, {4086, FAT_TYPE_FAT12},      {4087, FAT_TYPE_FAT12}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.total);
    type = 0;
    EXPECT_EQ(MatchFatBootSector(FatSector(v.total, 1).data(), &type), 1);
    EXPECT_EQ(type, v.type);
  }
  struct Case {
    size_t at;
    BYTE value;
  } spoilers[] = {{12, 0x04}, {13, 0}, {14, 0}, {16, 0}, {22, 0}, {24, 0}, {24, 64}, {26, 0}};
  for (const Case& c : spoilers) {
    SCOPED_TRACE(c.at);
    std::vector<BYTE> b = FatSector(20000, 4);
    b[c.at] = c.value;
    EXPECT_EQ(MatchFatBootSector(b.data(), &type), 0);
  }
  std::vector<BYTE> ntfs(4096);
  std::memcpy(&ntfs[3], "NTFS    ", 8);
  ntfs[12] = 2, ntfs[13] = 8, ntfs[24] = 63, ntfs[26] = 255;
  EXPECT_EQ(IsNtfsBootSector(ntfs.data()), 1);
  ntfs[16] = 1;  // an NTFS boot sector has no FAT count
  EXPECT_EQ(IsNtfsBootSector(ntfs.data()), 0);
}

TEST(PartitionProbeTest, KindByTypeAndBootSector) {
  std::vector<BYTE> blank(4096);
  PARTITION_INFORMATION_EX e{};
  e.PartitionStyle = PARTITION_STYLE_MBR;
  struct Case {
    BYTE type;
    PartitionKind kind;
  } cases[] = {{0x05, PartitionKind::Extended}, {0x0F, PartitionKind::Extended}, {0x85, PartitionKind::Extended},
               {0x82, PartitionKind::LinuxSwap}, {0x83, PartitionKind::Unknown},  {0x07, PartitionKind::Unknown},
               {0x00, PartitionKind::Unknown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    e.Mbr.PartitionType = c.type;
    EXPECT_EQ(ChoosePartitionKind(0, e, 1, blank.data()), c.kind);
  }
  std::vector<BYTE> ext = blank;
  ext[1080] = 0x53, ext[1081] = 0xEF;
  e.Mbr.PartitionType = 0x83;
  EXPECT_EQ(ChoosePartitionKind(0, e, 1, ext.data()), PartitionKind::Ext2);
  // FAT12 types, plain and hidden, are FAT.
  std::vector<BYTE> fat12 = FatSector(4086, 1);
  e.Mbr.PartitionType = 0x01;
  EXPECT_EQ(ChoosePartitionKind(0, e, 1, fat12.data()), PartitionKind::Fat);
  e.Mbr.PartitionType = 0x11;
  EXPECT_EQ(ChoosePartitionKind(0, e, 1, fat12.data()), PartitionKind::Fat);
  // GPT basic data holding FAT is FAT; an unknown GUID never probes.
  std::vector<BYTE> fat = FatSector(20000, 4);
  e.PartitionStyle = PARTITION_STYLE_GPT;
  e.Gpt.PartitionType = PARTITION_BASIC_DATA_GUID;
  EXPECT_EQ(ChoosePartitionKind(0, e, 1, fat.data()), PartitionKind::Fat);
  e.Gpt.PartitionType = GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(ChoosePartitionKind(0, e, 1, fat.data()), PartitionKind::Unknown);
  // Linux's GPT types take the ext and swap probes of their MBR types.
  e.Gpt.PartitionType = GUID{0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
  EXPECT_EQ(ChoosePartitionKind(0, e, 1, ext.data()), PartitionKind::Ext2);
  EXPECT_EQ(ChoosePartitionKind(0, e, 1, fat.data()), PartitionKind::Unknown);
  e.Gpt.PartitionType = GUID{0x0657FD6D, 0xA4AB, 0x43C4, {0x84, 0xE5, 0x09, 0x33, 0xC8, 0x4B, 0x4F, 0x4F}};
  EXPECT_EQ(ChoosePartitionKind(0, e, 1, blank.data()), PartitionKind::LinuxSwap);
}

}  // namespace
