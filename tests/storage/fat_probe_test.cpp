// FAT geometry, the FAT12/FAT16 decision by data clusters and the table walk,
// on hand-made boot sectors and tables.
#include <gtest/gtest.h>

#include <vector>

#include "storage/fs_probe.h"
#include "storage/partition_factory.h"

namespace {

// A FAT16-looking boot sector: 1 reserved sector, two tables, 512 root entries (32 sectors).
std::vector<BYTE> FatSector(uint16_t total16, uint8_t sectorsPerCluster, uint16_t fatSectors) {
  std::vector<BYTE> b(4096);
  b[11] = 0x00, b[12] = 0x02;
  b[13] = sectorsPerCluster;
  b[14] = 1;
  b[16] = 2;
  b[17] = 0x00, b[18] = 0x02;
  b[19] = static_cast<BYTE>(total16), b[20] = static_cast<BYTE>(total16 >> 8);
  b[22] = static_cast<BYTE>(fatSectors), b[23] = static_cast<BYTE>(fatSectors >> 8);
  b[24] = 63, b[26] = 255;
  return b;
}

TEST(FatProbeTest, VariantFollowsTheCountOfDataClusters) {
  // Head: 1 + 2 x 16 + 32 = 65 sectors before the data.
  struct Case {
    uint16_t total;
    UINT64 clusters;
    BYTE type;
  } cases[] = {
      {65 + 4084, 4084, FAT_TYPE_FAT12},
      {65 + 4085, 4085, FAT_TYPE_FAT16},
      // Totals of 4086 and 4087 sectors hold far fewer data clusters: FAT12.
      {4086, 4086 - 65, FAT_TYPE_FAT12},
      {4087, 4087 - 65, FAT_TYPE_FAT12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    FatGeometry g;
    ASSERT_TRUE(ReadFatGeometry(FatSector(c.total, 1, 16).data(), &g));
    EXPECT_EQ(g.firstDataSector, 65u);
    EXPECT_EQ(g.dataClusters, c.clusters);
    EXPECT_EQ(g.fatType, c.type);
  }
}

TEST(FatProbeTest, ContradictingBootSectorsAreRefused) {
  FatGeometry g;
  EXPECT_FALSE(ReadFatGeometry(FatSector(60, 1, 16).data(), &g));  // tables beyond the total
  EXPECT_FALSE(ReadFatGeometry(FatSector(20000, 0, 16).data(), &g));
  std::vector<BYTE> noReserved = FatSector(20000, 1, 16);
  noReserved[14] = 0;
  EXPECT_FALSE(ReadFatGeometry(noReserved.data(), &g));
}

TEST(FatProbeTest, TableWalkSkipsFreeBadAndNonClusterEntries) {
  // 4 sectors per cluster; head 65 sectors, so cluster 2 starts mid-unit.
  FatGeometry g;
  ASSERT_TRUE(ReadFatGeometry(FatSector(65 + 4 * 5000, 4, 16).data(), &g));
  ASSERT_EQ(g.fatType, FAT_TYPE_FAT16);
  ASSERT_EQ(g.dataClusters, 5000u);
  std::vector<BYTE> table(2 * 5010, 0);
  auto put = [&](size_t n, uint16_t v) { table[2 * n] = static_cast<BYTE>(v), table[2 * n + 1] = static_cast<BYTE>(v >> 8); };
  put(0, 0xFFF8), put(1, 0xFFFF);  // reserved entries, no clusters
  put(2, 0xFFFF);                   // used
  put(3, 0xFFF7);                   // bad
  put(5, 6), put(6, 0xFFFF);        // a chain
  put(5005, 0xFFFF);                // past the last cluster: not a cluster
  CStorageBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate((65 + 4 * 5000 + 3) / 4 + 8));
  MarkFatEntries(g, table.data(), static_cast<DWORD>(table.size()), 0, &bitmap);
  // Cluster n lies at sector 65 + (n - 2) x 4: units (65 + 4k) / 4 and the next.
  std::vector<uint32_t> expected = {16, 17, 19, 20, 20, 21};
  for (uint32_t bit : expected) EXPECT_TRUE(bitmap.TestBit(bit)) << bit;
  EXPECT_EQ(bitmap.CountSetBits(), 5u);
  // A table read from a later entry on numbers its entries from there.
  CStorageBitmap later;
  ASSERT_TRUE(later.Allocate(bitmap.bitCount));
  MarkFatEntries(g, table.data() + 10, 4, 5, &later);
  EXPECT_EQ(later.CountSetBits(), 3u);
  EXPECT_TRUE(later.TestBit(19) && later.TestBit(20) && later.TestBit(21));
}

}  // namespace
