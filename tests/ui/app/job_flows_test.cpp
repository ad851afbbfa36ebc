// What the job flows share: partition n found among primary partitions and
// logical drives, and the partition captions of a set, bit 31 and missing
// numbers left out.
#include "ui/app/job_flows.h"

#include <gtest/gtest.h>

#include "ui/controls/storage_snapshot.h"

namespace {

PartitionDesc Partition(int type, DWORD number) {
  PartitionDesc p;
  p.Type = type;
  p.Index = number;
  return p;
}

// Primary 1, extended 2 holding logical 5 and 6 with a gap, primary 3.
DiskDesc Disk() {
  DiskDesc disk;
  disk.Number = 1;
  disk.Partitions.push_back(Partition(PT_PRIMARY, 1));
  PartitionDesc extended = Partition(PT_EXTENDED, 2);
  extended.Children.push_back(Partition(PT_LOGICAL, 5));
  extended.Children.push_back(Partition(PT_UNALLOCATED, 0));
  extended.Children.push_back(Partition(PT_LOGICAL, 6));
  disk.Partitions.push_back(std::move(extended));
  disk.Partitions.push_back(Partition(PT_PRIMARY, 3));
  return disk;
}

TEST(JobFlows, FindPartitionDescLooksIntoTheExtendedPartition) {
  const DiskDesc disk = Disk();
  for (DWORD n : {1u, 2u, 3u, 5u, 6u}) {
    const PartitionDesc* found = FindPartitionDesc(disk.Partitions, n);
    ASSERT_NE(found, nullptr) << n;
    EXPECT_EQ(found->Index, n);
  }
  EXPECT_EQ(FindPartitionDesc(disk.Partitions, 6)->Type, PT_LOGICAL);
  EXPECT_EQ(FindPartitionDesc(disk.Partitions, 4), nullptr);
  EXPECT_EQ(FindPartitionDesc(disk.Partitions, 7), nullptr);
  EXPECT_EQ(FindPartitionDesc({}, 1), nullptr);
}

TEST(JobFlows, PartitionCaptionListsTheSetsPartitionsTheDiskHas) {
  const DiskDesc disk = Disk();
  const struct {
    DWORD set;
    const char* caption;
  } cases[] = {
      {0b101, "Partition 1, 3"},
      {0b110000, "Partition 5, 6"},
      {0b1000 | 0b10, "Partition 2"},  // 4 is not on the disk
      {1u << 31, ""},                  // the areas outside partitions
      {(1u << 31) | 1u, "Partition 1"},
      {1u << 30, ""},
      {0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPartitionCaption(disk, c.set), c.caption) << std::hex << c.set;
}

}  // namespace
