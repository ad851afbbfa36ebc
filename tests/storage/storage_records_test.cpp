// Partition masks and the storage base record.
#include <gtest/gtest.h>

#include <string>

#include "storage/partition_mask.h"
#include "storage/storage_base.h"
#include "storage/storage_region.h"

namespace {

// Checks the mapping from partition numbers to mask bits, the selection rule built on such masks,
// and the starting state and ownership rules of the storage records. The mask tests are tables of
// input and expected answer, while the record tests build one object and read its fields back.
// Numbers that are 32 apart share a bit, so 1 and 33 both give 0x1.
TEST(PartitionMask, BitsWrapEveryThirtyTwoNumbers) {
  struct Case {
    int number;
    PartitionMask bit;
  };
  const Case cases[] = {{1, 0x1}, {2, 0x2}, {16, 0x8000}, {31, 0x40000000}, {32, 0x80000000}, {33, 0x1}, {64, 0x80000000}};
  for (const auto& c : cases) EXPECT_EQ(PartitionMaskBit(c.number), c.bit) << c.number;
}

TEST(PartitionMask, SelectionOfPartitionsAndOutsideAreas) {
  struct Case {
    PartitionMask mask;
    int number;
    bool selected;
  };
  // A zero mask selects whatever is asked, even the negative area numbers. 0x5 has bits 0 and 2,
  // so it selects partitions 1 and 3; 35 shares bit 2 with 3 and so matches 0x4.
  const Case cases[] = {
      {0, 1, true},                        {0, 0, true},
      {0, -2, true},                       {PARTITION_MASK_ALL, 16, true},
      {PARTITION_MASK_ALL, 17, false},     {PARTITION_MASK_ALL, REGION_GPT_TAIL, true},
      {0x00000005, 1, true},               {0x00000005, 2, false},
      {0x00000005, 3, true},               {0x00000005, REGION_TRACK0_OR_GPT_HEAD, false},
      {0x00000005, REGION_EXTENDED_BOOT_RECORD, false}, {0x00000004, 35, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PartitionMaskSelects(c.mask, c.number), c.selected) << std::hex << c.mask << " " << std::dec << c.number;
}

TEST(StorageBase, DefaultsAndNameIsCutToFit) {
  CStorageBase base;
  EXPECT_EQ(base.type, STORAGE_TYPE_DUMMY);
  EXPECT_EQ(base.IsSystem(), 0);
  EXPECT_STREQ(base.GetName(), L"");
  EXPECT_EQ(base.readOnly, 0);
  EXPECT_EQ(base.asyncCapable, 0);
  EXPECT_EQ(base.initialized, 0);
  std::wstring longName(400, L'x');
  base.SetName(longName.c_str());
  EXPECT_EQ(std::wstring(base.GetName()), std::wstring(STORAGE_NAME_CHARS - 1, L'x'));
  base.SetName(L"\\\\.\\PhysicalDrive0");
  EXPECT_STREQ(base.GetName(), L"\\\\.\\PhysicalDrive0");
}

TEST(StorageRegion, OwnsItsBitmapWhenMovedIntoAList) {
  std::vector<StorageRegion> regions;
  StorageRegion r;
  r.partitionNumber = REGION_EXTENDED_BOOT_RECORD;
  ASSERT_EQ(r.bitmap.Allocate(8), 1);
  r.bitmap.SetBit(3);
  regions.push_back(std::move(r));
  // Adding a second element may make the vector move the first to new storage, so the bitmap must
  // survive that move too.
  regions.emplace_back();
  EXPECT_EQ(regions[0].bitmap.CountSetBits(), 1u);
  EXPECT_EQ(r.bitmap.bits, nullptr);
}

}  // namespace
