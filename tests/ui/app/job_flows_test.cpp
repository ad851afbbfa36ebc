// What the job flows share, on generated machines whose running index and
// partition numbers differ (logical drives behind an extended partition, a
// table out of disk order with a slot left empty): partition n of a set is
// the partition sfdisk lists as the n-th numbered one, and the captions name
// it as the map shows it; bit 31 and numbers the disk lacks are left out.
#include "ui/app/job_flows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/sfdisk_table.h"
#include "support/test_support.h"
#include "ui/controls/storage_snapshot.h"

namespace {

using testsupport::OracleRecord;

// The machine's first disk as the snapshot and as sfdisk describe it.
class MachineDisk {
 public:
  explicit MachineDisk(const char* kind) : machine(kind, testsupport::Presented::kYes) {
    if (!machine.ok()) return;
    EXPECT_EQ(snapshot.Refresh(), 0u);
    for (const OracleRecord& r : testsupport::OracleRecords(testsupport::SfdiskTable(machine.Image(0)), true)) {
      oracle.push_back(r);
      for (const OracleRecord& l : r.children) oracle.push_back(l);
    }
  }
  bool ok() const { return machine.ok() && !snapshot.disks.empty() && !oracle.empty(); }
  const DiskDesc& Disk() const { return snapshot.disks[0]; }

  testsupport::TestMachine machine;
  CStorageSnapshot snapshot;
  std::vector<OracleRecord> oracle;  // extended partitions and logical drives flattened
};

const char* const kKinds[] = {"diskmap", "extended", "mbr"};

TEST(JobFlows, FindPartitionDescFindsThePartitionOfTheLayoutNumber) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    MachineDisk m(kind);
    ASSERT_TRUE(m.ok()) << m.machine.output();
    bool differs = false;
    for (const OracleRecord& r : m.oracle) {
      if (r.number == 0) continue;
      differs = differs || r.number != r.index;
      const PartitionDesc* found = FindPartitionDesc(m.Disk().Partitions, r.number);
      ASSERT_NE(found, nullptr) << r.number;
      EXPECT_EQ(static_cast<UINT64>(found->Entry.StartingOffset.QuadPart), r.start) << r.number;
      EXPECT_NE(found->Type, PT_EXTENDED);
    }
    EXPECT_TRUE(differs) << "the fixture numbers its partitions as it indexes them";
    EXPECT_EQ(FindPartitionDesc(m.Disk().Partitions, 0), nullptr);
    EXPECT_EQ(FindPartitionDesc(m.Disk().Partitions, static_cast<DWORD>(m.oracle.size()) + 1), nullptr);
  }
  EXPECT_EQ(FindPartitionDesc({}, 1), nullptr);
}

TEST(JobFlows, PartitionCaptionNamesTheSetsPartitionsAsTheMapShowsThem) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    MachineDisk m(kind);
    ASSERT_TRUE(m.ok()) << m.machine.output();
    // Each partition alone: bit n - 1 of its sfdisk number n, named by its
    // place on the disk.
    DWORD all = 0;
    for (const OracleRecord& r : m.oracle) {
      if (r.number == 0) continue;
      all |= 1u << (r.number - 1);
      EXPECT_EQ(FormatPartitionCaption(m.Disk(), 1u << (r.number - 1)), "Partition " + std::to_string(r.index))
          << "number " << r.number;
    }
    // All of them, in the disk's order, with and without the areas outside.
    std::string every;
    std::vector<std::uint32_t> indexes;
    for (const OracleRecord& r : m.oracle)
      if (r.number != 0) indexes.push_back(r.index);
    std::sort(indexes.begin(), indexes.end());
    for (std::uint32_t index : indexes) every += (every.empty() ? "Partition " : ", ") + std::to_string(index);
    EXPECT_EQ(FormatPartitionCaption(m.Disk(), all), every);
    EXPECT_EQ(FormatPartitionCaption(m.Disk(), all | 1u << 31), every);
    // A number the disk lacks, the areas outside partitions, nothing.
    EXPECT_EQ(FormatPartitionCaption(m.Disk(), (all + 1) & ~all & ~(1u << 31)), "");
    EXPECT_EQ(FormatPartitionCaption(m.Disk(), 1u << 31), "");
    EXPECT_EQ(FormatPartitionCaption(m.Disk(), 0), "");
  }
}

// The disk map machine's logical drive DATA (D:): sfdisk's node 5, the
// third numbered partition (its description gives number 3 the letter D:)
// and the fourth on the disk, after the extended partition, which has no
// number, so no set names it.
TEST(JobFlows, TheLogicalDriveDIsNamedAsTheMapShowsIt) {
  MachineDisk m("diskmap");
  ASSERT_TRUE(m.ok()) << m.machine.output();
  const testsupport::OracleTable table = testsupport::SfdiskTable(m.machine.Image(0));
  std::uint64_t data = 0;
  for (const auto& p : table.partitions)
    if (p.node == 5) data = p.start * table.sectorSize;
  ASSERT_NE(data, 0u);
  const PartitionDesc* found = FindPartitionDesc(m.Disk().Partitions, 3);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(static_cast<UINT64>(found->Entry.StartingOffset.QuadPart), data);
  ASSERT_NE(found->Volume, nullptr);
  EXPECT_EQ(found->Volume->MountPath, L"D:\\");
  EXPECT_EQ(FormatPartitionCaption(m.Disk(), 1u << 2), "Partition 4");
  EXPECT_EQ(FormatPartitionCaption(m.Disk(), (1u << 2) | (1u << 31)), "Partition 4");
}

}  // namespace
