// FAT geometry, the FAT12/FAT16 decision by data clusters and the table walk,
// on hand-made boot sectors and tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "storage/fat_tables.h"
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

TEST(FatProbeTest, GeometriesThatCannotBeWalked) {
  struct Case {
    const char* what;
    uint8_t sectorsPerCluster;
    uint16_t fatSectors;
    bool problem;
  } cases[] = {
      {"sound", 4, 40, false},
      {"three sectors per cluster", 3, 40, true},
      {"a table too short for its clusters", 4, 19, true},  // 19 x 256 entries for 5000 + 2
      {"a table just large enough", 4, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FatGeometry g;
    const uint16_t head = static_cast<uint16_t>(1 + 2 * c.fatSectors + 32);
    ASSERT_TRUE(ReadFatGeometry(FatSector(static_cast<uint16_t>(head + 4 * 5000), c.sectorsPerCluster, c.fatSectors).data(), &g));
    EXPECT_EQ(FatGeometryProblem(g) != nullptr, c.problem);
  }
}

// A FAT16 volume in memory: 4 sectors per cluster, two tables of 40 sectors
// from sector 1, 5000 clusters; clusters 2 and 3 hold a file in both tables.
struct MemoryFat {
  MemoryFat() : sectors(1 + 2 * 40 + 32 + 4 * 5000), bytes(sectors * 512, 0) {
    std::vector<BYTE> boot = FatSector(static_cast<uint16_t>(sectors), 4, 40);
    boot[21] = 0xF8;
    std::copy(boot.begin(), boot.begin() + 512, bytes.begin());
    for (int k = 0; k < 2; ++k) {
      Put(k, 0, 0xFFF8), Put(k, 1, 0xFFFF), Put(k, 2, 3), Put(k, 3, 0xFFFF);
    }
  }
  void Put(int table, size_t entry, uint16_t v) {
    const size_t at = (1 + table * 40) * 512 + entry * 2;
    bytes[at] = static_cast<BYTE>(v), bytes[at + 1] = static_cast<BYTE>(v >> 8);
  }
  FatSectorReader Reader() {
    return [this](UINT64 sector, BYTE* buffer, DWORD count) -> DWORD {
      ++reads;
      if (sector + count > sectors) return ERROR_HANDLE_EOF;
      std::copy(bytes.begin() + sector * 512, bytes.begin() + (sector + count) * 512, buffer);
      return failAt != 0 && sector == failAt ? ERROR_CRC : ERROR_SUCCESS;
    };
  }
  size_t sectors;
  std::vector<BYTE> bytes;
  UINT64 failAt = 0;
  int reads = 0;
};

// The bit of cluster n: sector 113 + (n - 2) x 4, 4 sectors a bit.
uint32_t ClusterBit(uint32_t n) { return (113 + (n - 2) * 4) / 4; }

TEST(FatProbeTest, EveryTableCopyIsReadAndCheckedAgainstTheBootSector) {
  struct Case {
    const char* what;
    std::function<void(MemoryFat&)> change;
    bool problem;
  } cases[] = {
      {"as made", [](MemoryFat&) {}, false},
      {"a cluster in the second table only", [](MemoryFat& v) { v.Put(1, 600, 0xFFFF); }, false},
      {"the second table without its media byte", [](MemoryFat& v) { v.Put(1, 0, 0); }, true},
      {"a table after the last", [](MemoryFat& v) { v.bytes[81 * 512] = 0xF8, v.bytes[81 * 512 + 1] = 0xFF; }, true},
      {"a cluster past the last one in use", [](MemoryFat& v) { v.Put(0, 5002, 0xFFFF); }, true},
      {"a chain past the last cluster", [](MemoryFat& v) { v.Put(1, 3, 6000); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFat v;
    c.change(v);
    FatGeometry g;
    ASSERT_TRUE(ReadFatGeometry(v.bytes.data(), &g));
    ASSERT_EQ(g.dataClusters, 5000u);
    CStorageBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(static_cast<uint32_t>(v.sectors / 4)));
    const WCHAR* problem = nullptr;
    ASSERT_EQ(MarkFatTables(v.bytes.data(), g, v.Reader(), &bitmap, &problem), 0u);
    EXPECT_EQ(problem != nullptr, c.problem);
    if (c.problem) continue;
    // The head (113 sectors: 29 bits), the file and what either table marks.
    EXPECT_TRUE(bitmap.TestBit(0) && bitmap.TestBit(28));
    EXPECT_TRUE(bitmap.TestBit(ClusterBit(2)) && bitmap.TestBit(ClusterBit(3)));
    const uint32_t extra = std::string(c.what).find("second") != std::string::npos ? 2 : 0;
    if (extra != 0) {
      EXPECT_TRUE(bitmap.TestBit(ClusterBit(600)) && bitmap.TestBit(ClusterBit(600) + 1));
    }
    // Sector 113 is not a multiple of 4: each cluster touches two bits.
    EXPECT_EQ(bitmap.CountSetBits(), 29u + 2 + extra);
  }
  MemoryFat failing;
  failing.failAt = 41;  // the second table's first sector
  FatGeometry g;
  ASSERT_TRUE(ReadFatGeometry(failing.bytes.data(), &g));
  CStorageBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(static_cast<uint32_t>(failing.sectors / 4)));
  const WCHAR* problem = nullptr;
  EXPECT_EQ(MarkFatTables(failing.bytes.data(), g, failing.Reader(), &bitmap, &problem), static_cast<DWORD>(ERROR_CRC));
}

}  // namespace
