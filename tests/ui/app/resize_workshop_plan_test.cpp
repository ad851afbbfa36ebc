// The resize workshop's arithmetic as tables: the dialog's MiB values with
// floored gaps inside the destination's usable area (the GPT tail is no
// room), spin changes that keep free space at or above 0, steps widened to
// 64 bits, cylinder alignment of primaries, logical drives and primaries
// after the extended partition, the extended partition's minimum, merging,
// and the plans the disk restore's replay refuses.
#include "ui/app/resize_workshop_plan.h"

#include <gtest/gtest.h>

#include <vector>

#include "storage/drive_layout_holder.h"

namespace {

// INT64 keeps products such as 3000 * kMiB in 64 bits. The tables scale c and t, so a move written
// as -10 * c + 100 asks for a start 100 bytes past a cylinder boundary.
constexpr INT64 kMiB = 1 << 20;
constexpr INT64 c = 255 * 63 * 512;  // one cylinder
constexpr INT64 t = 63 * 512;        // one track

// index and number are separate on purpose: operations find their partition by index (the
// ordinal), and the extended partition below has index 3 but number 0.
PartitionViewItem Part(DWORD index, DWORD number, int type, INT64 start, INT64 length) {
  PartitionViewItem item;
  item.RealPartition.Type = type;
  item.RealPartition.Index = index;
  item.RealPartition.Entry.PartitionNumber = number;
  item.RealPartition.Entry.StartingOffset.QuadPart = start;
  item.RealPartition.Entry.PartitionLength.QuadPart = length;
  return item;
}

// A gap carries only its length, so its place on the disk follows from its position in the list.
// Keep the items in disk order.
PartitionViewItem Gap(INT64 length) {
  PartitionViewItem item;
  item.RealPartition.GapLength = static_cast<UINT64>(length);
  return item;
}

void SetGeometry(DiskDesc& disk, DWORD alignment) {
  disk.TracksPerCylinder = 255;
  disk.SectorsPerTrack = 63;
  disk.BytesPerSector = 512;
  disk.Alignment = alignment;
}

// A cylinder-aligned disk: P1, P2, an extended partition with one drive,
// then P4 after the extended partition.
DiskViewModel CylinderModel() {
  DiskViewModel m;
  SetGeometry(m.Disk, 0);
  // In cylinders: P1 ends at 10, P2 spans 20 to 25, the extended partition 30 to 50 and P4 60 to
  // 65. The expected moves below depend on these ends.
  PartitionViewItem extended = Part(3, 0, PT_EXTENDED, 30 * c, 20 * c);
  // The logical drive starts one track into the extended partition. That track, the drive and the
  // gap add up to exactly 20 * c.
  extended.Children = {Part(5, 5, PT_LOGICAL, 30 * c + t, 5 * c - t), Gap(15 * c)};
  m.Partitions = {Part(1, 1, PT_PRIMARY, t, 10 * c - t), Gap(10 * c), Part(2, 2, PT_PRIMARY, 20 * c, 5 * c),
                  Gap(5 * c), extended, Gap(10 * c), Part(4, 4, PT_PRIMARY, 60 * c, 5 * c)};
  return m;
}

// Each wanted move is relative to the old start. P2 starts at 20c: a move of -10c + 100 asks for
// 10c + 100, within a cylinder of P1's end, and snaps to 10c. A move of -5c + 100 asks for 15c +
// 100 and goes up to 16c, hence -4c. The logical drive lands on 32c + t, a boundary plus its
// track.
TEST(ResizeWorkshopPlan, AlignToCylinder) {
  const struct {
    const char* what;
    DWORD ordinal;
    INT64 move, size;
    INT64 wantMove, wantSize;
  } cases[] = {
      {"closer than a cylinder to the previous end", 2, -10 * c + 100, 0, -10 * c, 0},
      {"further away: the boundary at or after the start", 2, -5 * c + 100, 0, -4 * c, 0},
      {"a grow trimmed to a boundary", 2, 0, c + c / 2, 0, c},
      {"a grow under a cylinder is none", 2, 0, c / 2, 0, 0},
      {"never before the first track", 1, -t, 0, 0, 0},
      {"a logical drive keeps a track for its boot record", 5, c + 100, 0, 2 * c, 0},
      {"a primary after the extended partition follows its end", 4, -5 * c + 100, 0, -4 * c, 0},
      {"and snaps to that end when closer", 4, -10 * c + 100, 0, -10 * c, 0},
      {"the extended partition itself as a primary", 3, -5 * c - 100, 0, -5 * c, 0},
  };
  const DiskViewModel model = CylinderModel();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ResizeOperation op;
    op.partitionOrdinal = k.ordinal;
    op.moveOffset = k.move;
    op.sizeChange = k.size;
    EXPECT_TRUE(AlignToCylinder(model, op));
    EXPECT_EQ(op.moveOffset, k.wantMove);
    EXPECT_EQ(op.sizeChange, k.wantSize);
  }
  // No partition with the ordinal, and a disk aligned otherwise: unchanged.
  ResizeOperation none;
  none.partitionOrdinal = 9;
  none.moveOffset = 100;
  EXPECT_FALSE(AlignToCylinder(model, none));
  EXPECT_EQ(none.moveOffset, 100);
  DiskViewModel mib = CylinderModel();
  mib.Disk.Alignment = 1;
  ResizeOperation op;
  op.partitionOrdinal = 2;
  op.moveOffset = 100;
  // The result tells whether the ordinal was found, not whether anything was adjusted: here it is
  // true although the move stays at 100.
  EXPECT_TRUE(AlignToCylinder(mib, op));
  EXPECT_EQ(op.moveOffset, 100);
}

TEST(ResizeWorkshopPlan, DialogValuesFloorGapsAndRoundTheSize) {
  EXPECT_EQ(RoundMiB(1000 * kMiB + 4 * kMiB / 10), 1000);
  EXPECT_EQ(RoundMiB(1000 * kMiB + kMiB / 2), 1001);
  EXPECT_EQ(FloorMiB(100 * kMiB + kMiB - 1), 100);
  // The largest 64-bit count is about 2^44 MiB, far more than an int32_t holds, so the result
  // saturates instead of wrapping.
  EXPECT_EQ(RoundMiB(~0ull), INT32_MAX);

  DiskDesc mbr;
  // 4096 MiB lies far beyond the items of each row, so only the rounding decides these values. The
  // partition of 1000.4 MiB shows as 1000 and the gap of 100.7 MiB as 100, since a gap rounded up
  // would offer space that is not there.
  const ResizeBounds wide = DestinationBounds(mbr, 4096 * kMiB, 512);
  const struct {
    const char* what;
    std::vector<PartitionViewItem> items;
    DWORD index;
    ResizeValues want;
  } cases[] = {
      {"between two partitions", {Part(1, 1, 1, kMiB, 10 * kMiB), Part(2, 2, 1, 11 * kMiB, 10 * kMiB),
                                  Part(3, 3, 1, 21 * kMiB, 10 * kMiB)}, 2, {0, 10, 0}},
      {"a gap of 100.7 MiB after it", {Part(1, 1, 1, kMiB, 1000 * kMiB + 4 * kMiB / 10),
                                       Gap(100 * kMiB + 7 * kMiB / 10)}, 1, {0, 1000, 100}},
      {"gaps on both sides", {Gap(5 * kMiB + 1), Part(1, 1, 1, 6 * kMiB, 10 * kMiB), Gap(3 * kMiB - 1)}, 1, {5, 10, 2}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const PartitionViewItem* item = FindResizeItem(k.items, k.index, nullptr, nullptr);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(InitialResizeValues(k.items, *item, wide), k.want);
  }

  // A GPT disk of 64 MiB: its last 33 sectors hold the backup entries and
  // header, and its first 34 the head: no room for the partition.
  DiskDesc gpt;
  // The layout has to be allocated before its style can be set through the pointer.
  ASSERT_EQ(gpt.Layout.Allocate(1), 0u);
  gpt.Layout.layout->PartitionStyle = PARTITION_STYLE_GPT;
  const ResizeBounds bounds = DestinationBounds(gpt, 64 * kMiB, 512);
  EXPECT_EQ(bounds.first, 34u * 512);
  EXPECT_EQ(bounds.end, 64u * kMiB - 33 * 512);
  const std::vector<PartitionViewItem> items = {Gap(25 * kMiB), Part(1, 1, 1, 25 * kMiB, 25 * kMiB), Gap(14 * kMiB)};
  // The head takes 17 KiB from the 25 MiB before the partition and the tail 16.5 KiB from the 14
  // MiB after it. Both leave just under a whole MiB, so flooring gives 24 and 13.
  EXPECT_EQ(InitialResizeValues(items, items[1], bounds), (ResizeValues{24, 25, 13}));
}

TEST(ResizeWorkshopPlan, SpinChangesKeepFreeSpaceAtOrAboveZero) {
  const struct {
    const char* what;
    ResizeValues start;
    int which;  // 0 free before, 1 size, 2 free after
    int32_t value;
    ResizeValues want;
    int32_t kept;
  } cases[] = {
      {"size up by 40 into 100 after", {0, 100, 100}, 1, 140, {0, 140, 60}, 140},
      {"free before up by 10", {0, 100, 100}, 0, 10, {10, 100, 90}, 10},
      {"free after down by 30", {0, 100, 100}, 2, 70, {30, 100, 70}, 70},
      {"size beyond all free space", {0, 100, 100}, 1, 250, {0, 200, 0}, 200},
      {"size below the minimum", {0, 100, 100}, 1, 20, {0, 50, 150}, 50},
      // What the spins' ranges offer counts: a size past the free space after
      // takes the free space before, a free space past the opposite one
      // takes the size down to its minimum.
      {"size up with no free space after takes the space before", {30, 100, 0}, 1, 120, {10, 120, 0}, 120},
      {"size up past the space after takes the rest before", {30, 100, 20}, 1, 140, {10, 140, 0}, 140},
      {"free before past the space after shrinks to the minimum", {0, 100, 100}, 0, 150, {150, 50, 0}, 150},
      {"free after past all free space and the slack", {0, 100, 100}, 2, 250, {0, 50, 150}, 150},
      {"free before down gives the space after", {30, 100, 0}, 0, 10, {10, 100, 20}, 10},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ResizeValues v = k.start;
    // The last argument, 50, is the minimum size. With {30, 100, 0}, a size of 120 finds nothing
    // after and takes 20 from before, giving {10, 120, 0}. With {0, 100, 100}, 150 before uses up
    // the 100 after and then shrinks the size by 50.
    const int32_t kept = k.which == 0 ? ChangeFreeBefore(v, k.value, 50)
                         : k.which == 1 ? ChangeSize(v, k.value, 50)
                                        : ChangeFreeAfter(v, k.value, 50);
    EXPECT_EQ(v, k.want);
    // The return value is the setting after limiting, equal to the changed field of v: asking for
    // a size of 250 out of a total of 200 returns 200.
    EXPECT_EQ(kept, k.kept);
    // Space only shifts between the three fields; their sum must survive each change.
    EXPECT_EQ(v.Total(), k.start.Total());
  }
}

TEST(ResizeWorkshopPlan, StepsWidenTheMiBDifferencesTo64Bits) {
  // Index 5 and number 6 differ, so swapping ordinal and number would show.
  const PartitionViewItem item = Part(5, 6, PT_LOGICAL, kMiB, 100 * kMiB);
  const ResizeValues initial{0, 100, 3000};
  const ResizeValues current{3000, 100, 0};
  const ResizeOperation op = MakeResizeOperation(item, MakeResizeAlignment(1, 255, 63, 512), initial, current, 77);
  EXPECT_EQ(op.partitionNumber, 6u);
  EXPECT_EQ(op.partitionOrdinal, 5u);
  // 3000 MiB is 3,145,728,000 bytes, more than a signed 32-bit value holds, so the difference must
  // be widened before it is multiplied.
  EXPECT_EQ(op.moveOffset, 3000 * kMiB);
  EXPECT_EQ(op.sizeChange, 0);
  // lengthBefore is the last argument passed through, not the item's own 100 MiB.
  EXPECT_EQ(op.lengthBefore, 77);
  EXPECT_EQ(op.startAlignment, 0x100000u);
  const ResizeOperation shrink =
      MakeResizeOperation(item, MakeResizeAlignment(0, 255, 63, 512), {0, 3000, 0}, {0, 1, 2999}, 0);
  EXPECT_EQ(shrink.sizeChange, -2999 * kMiB);
  EXPECT_EQ(shrink.startAlignment, static_cast<DWORD>(t));
  EXPECT_EQ(shrink.endAlignment, static_cast<DWORD>(c));
  const ResizeOperation none = MakeResizeOperation(item, MakeResizeAlignment(2, 0, 0, 512), {}, {}, 0);
  EXPECT_EQ(none.startAlignment, 0u);
}

TEST(ResizeWorkshopPlan, ExtendedMinimumAndMerges) {
  DiskDesc disk;
  SetGeometry(disk, 0);
  PartitionViewItem extended = Part(3, 0, PT_EXTENDED, 30 * c, 20 * c);
  // With no logical drive inside, the minimum is one cylinder under alignment 0 and 8 MiB under
  // alignment 1.
  EXPECT_EQ(GetExtendedPartitionMinSize(disk, extended), static_cast<UINT64>(c));
  disk.Alignment = 1;
  EXPECT_EQ(GetExtendedPartitionMinSize(disk, extended), 8u * kMiB);
  extended.Children = {Part(5, 5, PT_LOGICAL, 30 * c + t, 5 * c - t), Gap(15 * c)};
  // The drive ends at 35c and the extended partition starts at 30c, so 5c must stay. The 15c gap
  // behind the drive does not count.
  EXPECT_EQ(GetExtendedPartitionMinSize(disk, extended), static_cast<UINT64>(5 * c));

  // The last three values of each operation are lengthBefore, moveOffset and sizeChange.
  const std::vector<ResizeOperation> plan = {{1, 1, 0, 0, 10, 0, 100}, {2, 2, 0, 0, 10, 5, 0}};
  ResizeOperation grow{1, 1, 0, 0, 10, 0, 50};
  EXPECT_EQ(FindMergeTarget(plan, grow), 0);
  // Merging into index 0 adds the size changes, 100 + 50, and leaves the other step alone. A
  // target of -1, as below, appends the operation instead.
  const std::vector<ResizeOperation> merged = PlanWith(plan, grow, 0);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].sizeChange, 150);
  EXPECT_EQ(merged[1].moveOffset, 5);
  ResizeOperation other{4, 4, 0, 0, 10, 0, 50};
  EXPECT_EQ(FindMergeTarget(plan, other), -1);
  EXPECT_EQ(PlanWith(plan, other, -1).size(), 3u);
}

// The GPT disk of the restore tests: FAT, NTFS and ext4 of 8 MiB each from
// sector 2048, on a 64 MiB destination.
DiskDesc GptDisk() {
  DiskDesc disk;
  SetGeometry(disk, 1);
  // EXPECT rather than ASSERT, because the fatal gtest macros cannot be used in a function that
  // returns a value.
  EXPECT_EQ(disk.Layout.Allocate(3), 0u);
  DRIVE_LAYOUT_INFORMATION_EX* layout = disk.Layout.layout;
  layout->PartitionStyle = PARTITION_STYLE_GPT;
  layout->PartitionCount = 3;
  for (DWORD i = 0; i < 3; ++i) {
    PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
    e.PartitionStyle = PARTITION_STYLE_GPT;
    // 16384 sectors are 8 MiB, so the partitions start at 1, 9 and 17 MiB with no gap between
    // them, and the space after 25 MiB is free.
    e.StartingOffset.QuadPart = (2048 + 16384 * i) * 512LL;
    e.PartitionLength.QuadPart = 8 * kMiB;
    e.PartitionNumber = i + 1;
  }
  return disk;
}

// 87 is ERROR_INVALID_PARAMETER. In the accepted plan ext4 goes from 17 to 33 MiB first, which
// frees the room NTFS then grows into. The shrink-and-move plan is refused although its final
// ranges, 1 to 5 and 5 to 13 MiB, would not overlap. Growing ext4 by 38 MiB ends it at 63 MiB; 39
// would end it at 64, over the backup GPT.
TEST(ResizeWorkshopPlan, PlansTheRestoreWouldRefuseAreRefused) {
  const DiskDesc disk = GptDisk();
  const UINT64 capacity = 64 * kMiB;
  const struct {
    const char* what;
    std::vector<ResizeOperation> plan;
    DWORD want;
  } cases[] = {
      {"nothing planned", {}, 0},
      {"ext4 moved 16 MiB up, NTFS grown into the room", {{3, 3, 0, 0, 8 * kMiB, 16 * kMiB, 0}, {2, 2, 0, 0, 8 * kMiB, 0, 4 * kMiB}}, 0},
      {"moved past the end", {{3, 3, 0, 0, 8 * kMiB, 40 * kMiB, 0}}, 87},
      {"moved into the space a shrunk partition gave up", {{1, 1, 0, 0, 8 * kMiB, 0, -4 * kMiB}, {2, 2, 0, 0, 8 * kMiB, -4 * kMiB, 0}}, 87},
      {"grown over its neighbour", {{1, 1, 0, 0, 8 * kMiB, 0, 1 * kMiB}}, 87},
      {"grown to the last whole MiB", {{3, 3, 0, 0, 8 * kMiB, 0, 38 * kMiB}}, 0},
      {"grown into the GPT tail", {{3, 3, 0, 0, 8 * kMiB, 0, 39 * kMiB}}, 87},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(CheckResizePlan(disk, k.plan, capacity, 512), k.want);
  }
  DiskDesc planned;
  // This uses the second row of the table by position, so rows added above it would change the
  // plan checked here.
  ASSERT_EQ(PlannedDisk(disk, cases[1].plan, planned), 0u);
  ASSERT_EQ(planned.Partitions.size(), 3u);
  // Entries keep their slots whatever the order of the plan: ext4 is still entry 2, moved from
  // sector 34816 by 32768 sectors to 67584.
  EXPECT_EQ(planned.Layout.layout->PartitionEntry[2].StartingOffset.QuadPart, 67584 * 512LL);
  EXPECT_EQ(planned.Layout.layout->PartitionEntry[1].PartitionLength.QuadPart, 12 * kMiB);
}

}  // namespace
