// The disk map's arithmetic without a display: which gaps a disk shows, how
// wide every box and every disk's bar is, and what the boxes say, for
// ordinary, tiny, zero-sized and huge disks and partitions.
#include "ui/controls/disk_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr UINT64 kMiB = 0x100000;
// 32256 bytes, the distance kept before a logical drive on a disk that is not aligned to 1 MiB.
constexpr UINT64 kTrack = 63 * 512;
// 8225280 bytes, just under 8 MiB, and the smallest free space that counts as a gap with the
// default geometry. It has to agree with the default arguments of Disk() below.
constexpr UINT64 kCylinder = 255 * kTrack;

// The same number goes into Index and PartitionNumber. Children matter only for an extended
// partition, whose logical drives carry absolute offsets on the disk, not offsets within their
// parent.
PartitionDesc Part(int type, UINT64 start, UINT64 length, DWORD index, std::initializer_list<PartitionDesc> children = {}) {
  PartitionDesc p;
  p.Type = type;
  p.Index = index;
  p.Entry.StartingOffset.QuadPart = static_cast<INT64>(start);
  p.Entry.PartitionLength.QuadPart = static_cast<INT64>(length);
  p.Entry.PartitionNumber = index;
  p.Children = children;
  return p;
}

// Alignment decides where the usable space ends in these tests: with 0 the length is rounded down
// to whole cylinders, with 1 the last MiB is left out, and with 2 the full length counts.
DiskDesc Disk(UINT64 length, DWORD alignment, std::initializer_list<PartitionDesc> partitions, DWORD tracks = 255,
              DWORD sectors = 63, DWORD bytes = 512) {
  DiskDesc d;
  d.Number = 0;
  d.Description = L"Test disk";
  d.TracksPerCylinder = tracks;
  d.SectorsPerTrack = sectors;
  d.BytesPerSector = bytes;
  d.Length = length;
  d.Alignment = alignment;
  d.Partitions = partitions;
  return d;
}

// "p1", "e2[l5 gap:N]", "gap:N" for every top-level item in order.
std::string Describe(const std::vector<PartitionViewItem>& items) {
  std::string out;
  for (const PartitionViewItem& item : items) {
    // The blank goes between items only, so an empty list gives an empty string and an extended
    // partition without items reads "e1[]".
    if (!out.empty()) out += ' ';
    const PartitionDesc& p = item.RealPartition;
    switch (p.Type) {
      // A gap is described by GapLength because its PartitionLength stays 0.
      case PT_UNALLOCATED: out += "gap:" + std::to_string(p.GapLength); break;
      case PT_PRIMARY: out += "p" + std::to_string(p.Index); break;
      case PT_LOGICAL: out += "l" + std::to_string(p.Index); break;
      // The children are described by the same function, so the gaps inside an extended partition
      // show up between its brackets.
      case PT_EXTENDED: out += "e" + std::to_string(p.Index) + "[" + Describe(item.Children) + "]"; break;
    }
  }
  return out;
}

// Has to produce the same text as the gap case in Describe, since the expected strings are
// compared whole.
std::string Gap(UINT64 length) { return "gap:" + std::to_string(length); }

// A free space shows once it reaches one cylinder C. On the 64 MiB disk the first partition ends
// at 11 MiB: a second one starting C - 1 bytes later leaves no gap, one starting C bytes later
// does. At the end, the last MiB is taken off first, so a partition ending at 57 MiB leaves 63 -
// 57 = 6 MiB, which is less than a cylinder and is not shown.
TEST(DiskMapModelTest, GapsWorthShowing) {
  // Before a logical drive the expected lead is subtracted from the space. In the cylinder case
  // the second drive ends at 11 C, the third is expected at 11 C + T and starts at 13 C + T, so
  // the gap is 2 C. With 1 MiB alignment the lead is 1 MiB instead. The space after the last drive
  // loses no lead: 101 - 12 = 89 MiB.
  const UINT64 C = kCylinder, T = kTrack;
  // The last cases guard the unsigned arithmetic. A disk shorter than the MiB taken off its end
  // must not wrap to a huge length, and the third partition of the final case ends at 2^64 + 5,
  // which wraps to 5 and must not open a gap behind it.
  const struct {
    const char* name;
    DiskDesc disk;
    // 0 means the disk's own length is used; another value replaces it.
    UINT64 capacity;
    std::string expected;
  } cases[] = {
      {"a blank disk is one gap from 0 to its capacity", Disk(128 * kMiB, 2, {}), 0, Gap(128 * kMiB)},
      {"a blank disk below one cylinder shows nothing", Disk(C - 1, 2, {}), 0, ""},
      {"a disk of zero bytes shows nothing", Disk(0, 2, {}), 0, ""},
      {"the capacity given stands for the disk's length", Disk(128 * kMiB, 2, {}), 64 * kMiB, Gap(64 * kMiB)},
      {"a cylinder-aligned end is rounded down to whole cylinders",
       Disk(100 * C + 5000, 0, {Part(PT_PRIMARY, T, 50 * C - T, 1)}), 0, "p1 " + Gap(50 * C)},
      {"free space of less than a cylinder between partitions is no gap",
       Disk(64 * kMiB, 1, {Part(PT_PRIMARY, kMiB, 10 * kMiB, 1), Part(PT_PRIMARY, 11 * kMiB + C - 1, 8 * kMiB, 2)}), 0,
       "p1 p2 " + Gap(63 * kMiB - (19 * kMiB + C - 1))},
      {"one cylinder between partitions is a gap",
       Disk(64 * kMiB, 1, {Part(PT_PRIMARY, kMiB, 10 * kMiB, 1), Part(PT_PRIMARY, 11 * kMiB + C, 8 * kMiB, 2)}), 0,
       "p1 " + Gap(C) + " p2 " + Gap(63 * kMiB - (19 * kMiB + C))},
      {"less than a cylinder at a 1 MiB-aligned disk's end is no gap",
       Disk(64 * kMiB, 1, {Part(PT_PRIMARY, kMiB, 56 * kMiB, 1)}), 0, "p1"},
      {"a 1 MiB-aligned disk's end leaves its last MiB out",
       Disk(64 * kMiB + 4096, 1, {Part(PT_PRIMARY, kMiB, 40 * kMiB, 1)}), 0, "p1 " + Gap(22 * kMiB)},
      {"partitions listed out of disk order are shown in it",
       Disk(64 * kMiB, 1, {Part(PT_PRIMARY, 30 * kMiB, 10 * kMiB, 1), Part(PT_PRIMARY, kMiB, 10 * kMiB, 2)}), 0,
       "p2 " + Gap(19 * kMiB) + " p1 " + Gap(23 * kMiB)},
      {"logical drives are expected a track after the previous end",
       Disk(30 * C + 77, 0,
            {Part(PT_EXTENDED, C, 20 * C, 2,
                  {Part(PT_LOGICAL, C + T, 5 * C - T, 5), Part(PT_LOGICAL, 6 * C + T, 5 * C - T, 6),
                   Part(PT_LOGICAL, 13 * C + T, 8 * C - T, 7)})}),
       0, "e2[l5 l6 " + Gap(2 * C) + " l7] " + Gap(9 * C)},
      {"logical drives of a 1 MiB-aligned disk are expected 1 MiB apart",
       Disk(256 * kMiB, 1,
            {Part(PT_PRIMARY, kMiB, 63 * kMiB, 1),
             Part(PT_EXTENDED, 64 * kMiB, 128 * kMiB, 2,
                  {Part(PT_LOGICAL, 65 * kMiB, 31 * kMiB, 5), Part(PT_LOGICAL, 97 * kMiB + C - 1, 16 * kMiB, 6),
                   Part(PT_LOGICAL, 114 * kMiB + 2 * C - 1, 16 * kMiB, 7)})}),
       0, "p1 e2[l5 l6 " + Gap(C) + " l7 " + Gap(192 * kMiB - (130 * kMiB + 2 * C - 1)) + "] " + Gap(63 * kMiB)},
      {"an extended partition with room left at its end shows it inside",
       Disk(128 * kMiB, 1, {Part(PT_EXTENDED, kMiB, 100 * kMiB, 1, {Part(PT_LOGICAL, 2 * kMiB, 10 * kMiB, 5)})}), 0,
       "e1[l5 " + Gap(89 * kMiB) + "] " + Gap(26 * kMiB)},
      {"an empty extended partition is one gap inside", Disk(64 * kMiB, 1, {Part(PT_EXTENDED, kMiB, 32 * kMiB, 1)}), 0,
       "e1[" + Gap(32 * kMiB) + "] " + Gap(30 * kMiB)},
      // Faults of the arithmetic as it first stood.
      {"a geometry of zeros rounds nothing and makes no zero-length gaps",
       Disk(64 * kMiB, 0, {Part(PT_PRIMARY, kMiB, 32 * kMiB, 1), Part(PT_PRIMARY, 33 * kMiB, 31 * kMiB, 2)}, 0, 0, 0), 0,
       Gap(kMiB) + " p1 p2"},
      {"a 1 MiB-aligned disk below 1 MiB has no end to wrap below zero", Disk(512 * 1024, 1, {}, 1, 1, 512), 0, ""},
      {"a 1 MiB-aligned disk of 1.5 MiB ends at 0", Disk(kMiB + kMiB / 2, 1, {}, 1, 1, 512), 0, ""},
      {"a huge disk", Disk(UINT64{1} << 63, 1, {Part(PT_PRIMARY, kMiB, UINT64{1} << 62, 1)}), 0,
       "p1 " + Gap((UINT64{1} << 63) - kMiB - kMiB - (UINT64{1} << 62))},
      {"a partition running past the end of the address space leaves no wrapped gap",
       Disk(~UINT64{0}, 2,
            {Part(PT_PRIMARY, 0, 16 * kMiB, 1), Part(PT_PRIMARY, (UINT64{1} << 63) - 16 * kMiB, UINT64{1} << 62, 2),
             Part(PT_PRIMARY, (UINT64{1} << 63) + (UINT64{1} << 62), (UINT64{1} << 62) + 5, 3)}),
       0, "p1 " + Gap((UINT64{1} << 63) - 32 * kMiB) + " p2 " + Gap(16 * kMiB) + " p3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskViewModel model;
    // The model has to be built before its items can be compared, so a failure here ends the test
    // instead of comparing leftovers.
    ASSERT_EQ(BuildDiskViewModel(model, c.disk, c.capacity), 0u);
    EXPECT_EQ(Describe(model.Partitions), c.expected);
    // Capacity keeps the full length, not the one shortened for alignment that the gaps are
    // measured against.
    EXPECT_EQ(model.Capacity, c.capacity != 0 ? c.capacity : c.disk.Length);
  }
}

// The partition ends at 11 MiB and the usable space at 63 MiB, which gives the single gap of 52
// MiB.
TEST(DiskMapModelTest, GapItemsCarryTheirTextsAndTheDisk) {
  DiskDesc disk = Disk(64 * kMiB, 1, {Part(PT_PRIMARY, kMiB, 10 * kMiB, 1)});
  disk.Number = 3;
  DiskViewModel model;
  ASSERT_EQ(BuildDiskViewModel(model, disk, 0), 0u);
  ASSERT_EQ(model.Partitions.size(), 2u);
  const PartitionViewItem& gap = model.Partitions[1];
  EXPECT_EQ(gap.RealPartition.GapLength, 52 * kMiB);
  // A gap is no entry of the partition table: it has number 0 and a zero PartitionLength, so code
  // that needs its size has to read GapLength.
  EXPECT_EQ(gap.RealPartition.Index, 0u);
  EXPECT_EQ(gap.RealPartition.Entry.PartitionLength.QuadPart, 0);
  EXPECT_EQ(gap.Labels[0].Text, "");
  EXPECT_EQ(gap.Labels[1].Text, "52 MB");
  EXPECT_EQ(gap.Labels[2].Text, "Unallocated");
  // The disk's number is copied to gaps as well as partitions, so an item can be traced to its
  // disk without the model.
  EXPECT_EQ(gap.DiskNumber, 3);
  EXPECT_EQ(gap.UsedRatio, 0.0);
  EXPECT_FALSE(gap.Highlighted);
  EXPECT_EQ(model.Partitions[0].DiskNumber, 3);
  // rfind with position 0 finds the text only at the very start, so this is a prefix test and
  // whatever follows in the caption stays free.
  EXPECT_EQ(model.Caption.ToStdString().rfind("Disk 3, Test disk, 64 MB", 0), 0u) << model.Caption;
}

// The weight is the base-2 logarithm of the size in MiB, never below 1. 4 MiB gives 2 and 1 TiB,
// 2^20 MiB, gives 20. 1.5 MiB would give about 0.58 and is raised to 1, as is zero bytes, whose
// logarithm would be minus infinity.
TEST(DiskMapModelTest, SizeWeightsAreFiniteAndNeverBelowTheFloor) {
  const struct {
    UINT64 bytes;
    double weight;
  } cases[] = {
      {0, 1.0},          {1, 1.0},           {kMiB, 1.0},          {kMiB + kMiB / 2, 1.0},
      {2 * kMiB, 1.0},   {4 * kMiB, 2.0},    {UINT64{1} << 30, 10.0}, {UINT64{1} << 40, 20.0},
      {~UINT64{0}, 44.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_TRUE(std::isfinite(SizeWeight(c.bytes)));
    // The tolerance is needed for the largest size, which is one byte short of 2^64 and so only
    // just misses 44.
    EXPECT_NEAR(SizeWeight(c.bytes), c.weight, 1e-9);
  }
}

// A model of exactly these partitions (its gaps taken out), laid out in a
// bar of the disk map's first row.
struct LaidOut {
  DiskViewModel model;
  // Works in the constructor so that a whole case can be written as one table entry.
  explicit LaidOut(std::initializer_list<PartitionDesc> partitions, int barWidth = 1000) {
    // The longest possible disk, without end alignment and with a cylinder of one byte, accepts
    // partitions at any offset, up to the top of the address space.
    const DiskDesc disk = Disk(~UINT64{0}, 2, partitions, 1, 1, 1);
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a constructor.
    EXPECT_EQ(BuildDiskViewModel(model, disk, 0), 0u);
    // The gaps have to go before the layout, or they would take their share of the bar and the
    // expected widths would no longer follow from the listed partitions alone.
    model.Partitions.erase(std::remove_if(model.Partitions.begin(), model.Partitions.end(),
                                          [](const PartitionViewItem& i) { return i.RealPartition.Type == PT_UNALLOCATED; }),
                           model.Partitions.end());
    // The same for the gaps inside extended partitions, which would otherwise widen their parent's
    // box.
    for (PartitionViewItem& item : model.Partitions)
      item.Children.erase(std::remove_if(item.Children.begin(), item.Children.end(),
                                         [](const PartitionViewItem& i) { return i.RealPartition.Type == PT_UNALLOCATED; }),
                          item.Children.end());
    model.LayoutPartitions(wxRect(6, 6, barWidth, 120), wxRect(6, 6, barWidth, 24));
  }
};

// Flattens the boxes in a fixed order, an extended partition right before its own drives; the
// expected lists below follow it.
std::vector<wxRect> Rects(const std::vector<PartitionViewItem>& items) {
  std::vector<wxRect> out;
  for (const PartitionViewItem& item : items) {
    out.push_back(item.Rect);
    for (const PartitionViewItem& child : item.Children) out.push_back(child.Rect);
  }
  return out;
}

// In the first case the weights 10 and 2 share 988 px: 988 * 10 / 12 is 823, and the second box
// takes the remaining 165. With an extended partition its 10 px of frame come off first, so two
// equal weights get (988 - 10) / 2 = 489 each. Sizes of 0 and 512 bytes weigh 1 beside the 20 of 1
// TiB, and 988 / 22 rounds to 45.
TEST(DiskMapModelTest, BoxesShareTheBarByTheLogarithmOfTheirSizes) {
  // The extended partition of the second case is 1 TiB long but holds a drive of 1 GiB, and its
  // box is as wide as that drive plus the frame. A wrong weight taken from its own length would
  // show at once.
  const UINT64 G = UINT64{1} << 30, T = UINT64{1} << 40;
  // The inner rectangle of a 1000-px bar is (12, 36, 988, 84).
  const struct {
    const char* name;
    // Built while the table is initialised, so all layouts are finished before the loop starts.
    LaidOut laid;
    std::vector<wxRect> expected;
  } cases[] = {
      {"1 GiB and 4 MiB weigh 10 and 2",
       LaidOut({Part(PT_PRIMARY, 0, G, 1), Part(PT_PRIMARY, G, 4 * kMiB, 2)}),
       {{12, 36, 823, 84}, {835, 36, 165, 84}}},
      {"an extended partition counts its drives, not its length, and takes a 10-px reserve",
       LaidOut({Part(PT_PRIMARY, 0, G, 1), Part(PT_EXTENDED, G, T, 2, {Part(PT_LOGICAL, G + kMiB, G, 5)})}),
       {{12, 36, 489, 84}, {501, 31, 499, 93}, {506, 36, 489, 84}}},
      {"tiny and zero-length partitions keep a sliver beside a huge one",
       LaidOut({Part(PT_PRIMARY, 0, 0, 1), Part(PT_PRIMARY, 0, 512, 2), Part(PT_PRIMARY, kMiB, T, 3)}),
       {{12, 36, 45, 84}, {57, 36, 45, 84}, {102, 36, 898, 84}}},
      {"partitions of the top of the address space",
       LaidOut({Part(PT_PRIMARY, 0, ~UINT64{0} >> 1, 1), Part(PT_PRIMARY, ~UINT64{0} >> 1, ~UINT64{0} >> 1, 2)}),
       {{12, 36, 494, 84}, {506, 36, 494, 84}}},
      {"an extended partition without drives is its frame alone and no share is NaN",
       LaidOut({Part(PT_EXTENDED, kMiB, G, 1)}), {{12, 31, 10, 93}}},
      {"a bar narrower than its margins gives empty boxes", LaidOut({Part(PT_PRIMARY, 0, G, 1)}, 8),
       {{10, 36, 0, 84}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares position as well as size. For the bar of 8 px the margins exceed the width, and the
    // box collapses to width 0 at x 10, the bar's middle, instead of getting a negative width.
    EXPECT_EQ(Rects(c.laid.model.Partitions), c.expected);
    // Every box that shares the bar has a finite share, and the shares
    // add up to the whole bar.
    double sum = 0;
    size_t boxes = 0;
    for (const PartitionViewItem& item : c.laid.model.Partitions) {
      EXPECT_TRUE(std::isfinite(item.Weight));
      // Only top-level items are added: an extended partition's weight already stands for its
      // drives, and adding those too would count them twice.
      sum += item.Weight;
      // Counts the boxes that take a share. An extended partition counts through its drives, so
      // one without drives adds 0.
      boxes += item.RealPartition.Type == PT_EXTENDED ? item.Children.size() : 1;
    }
    // With nothing to share the bar the weights cannot add up to 1; this is the lone empty
    // extended partition, for which only finiteness is checked.
    if (boxes != 0) {
      EXPECT_NEAR(sum, 1.0, 1e-9);
    }
  }
}

// Checks the relations between the boxes instead of fixed coordinates, so it keeps its meaning if
// the bar's margins change.
TEST(DiskMapModelTest, AnExtendedBoxIsTenPixelsWiderAndNineTallerThanItsOnlyDrive) {
  LaidOut laid({Part(PT_PRIMARY, 0, 100 * kMiB, 1),
                Part(PT_EXTENDED, 100 * kMiB, 300 * kMiB, 2, {Part(PT_LOGICAL, 101 * kMiB, 200 * kMiB, 5)})});
  const PartitionViewItem& primary = laid.model.Partitions[0];
  const PartitionViewItem& extended = laid.model.Partitions[1];
  const PartitionViewItem& drive = extended.Children[0];
  EXPECT_EQ(extended.Rect.width, drive.Rect.width + 10);
  EXPECT_EQ(extended.Rect.height, primary.Rect.height + 9);
  EXPECT_EQ(extended.Rect.y, primary.Rect.y - 5);
  // The 9 extra pixels are split unevenly, 5 above and 4 below the other boxes.
  EXPECT_EQ(extended.Rect.GetBottom(), primary.Rect.GetBottom() + 4);
  EXPECT_EQ(drive.Rect.x, extended.Rect.x + 5);
  EXPECT_EQ(drive.Rect.y, primary.Rect.y);
  // GetRight() is the last column that belongs to the box, so + 1 means the boxes touch without a
  // free column or an overlap.
  EXPECT_EQ(extended.Rect.x, primary.Rect.GetRight() + 1);
  // The frame's 10 px are a fixed reserve and no part of the weight, which is why the weights are
  // equal though the widths differ.
  EXPECT_DOUBLE_EQ(extended.Weight, drive.Weight);
}

// The width available is 1012 - 12 = 1000 px for the heaviest disk. 1 TiB weighs 20 and 1 GiB 10,
// so the second bar gets 500; the largest size weighs 44 and 2 GiB 11, so that one gets 250. Disks
// at the floor all weigh 1 and are equally wide, even one of zero bytes.
TEST(DiskMapModelTest, EveryDisksBarIsAsWideAsItsLogSizeAgainstTheLargest) {
  const struct {
    const char* name;
    std::vector<UINT64> lengths;
    std::vector<int> widths;
  } cases[] = {
      {"the largest spans the width less 12 px, half the log-size gets half",
       {UINT64{1} << 40, UINT64{1} << 30}, {1000, 500}},
      {"disks of 1 MiB or less all weigh the floor, none divides by zero", {kMiB, 0, 512}, {1000, 1000, 1000}},
      {"a huge disk beside a small one", {~UINT64{0}, UINT64{1} << 31}, {1000, 250}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The models are put in by hand instead of through Rebuild, so the lengths come from the table
    // alone.
    CDiskMap map;
    for (UINT64 length : c.lengths) {
      DiskViewModel model;
      ASSERT_EQ(BuildDiskViewModel(model, Disk(length, 2, {}), 0), 0u);
      map.Models.push_back(std::move(model));
    }
    // All models have to be in the map before this call, since each width depends on the largest
    // disk among them.
    map.Layout(wxRect(0, 0, 1012, 300));
    for (size_t i = 0; i < c.widths.size(); ++i) {
      const DiskViewModel& m = map.Models[i];
      // Rows are 126 px apart: a bar of 120 and 6 px of space. The header shares the bar's corner
      // and width and takes its top 24 px.
      EXPECT_EQ(m.BarRect, wxRect(6, 6 + 126 * static_cast<int>(i), c.widths[i], 120)) << i;
      EXPECT_EQ(m.HeaderRect, wxRect(6, 6 + 126 * static_cast<int>(i), c.widths[i], 24)) << i;
      EXPECT_TRUE(std::isfinite(m.Weight));
    }
    EXPECT_EQ(map.LastRect, wxRect(0, 0, 1012, 300));
  }
}

// One call has no width and the other no height; either alone is enough for Layout to keep the
// earlier result. The bar stays at 412 - 12 = 400 px, and LastRect still names the rectangle the
// boxes were really laid out for.
TEST(DiskMapModelTest, AnEmptyRectangleLeavesTheLayoutAsItWas) {
  CDiskMap map;
  DiskViewModel model;
  ASSERT_EQ(BuildDiskViewModel(model, Disk(UINT64{1} << 30, 2, {}), 0), 0u);
  map.Models.push_back(std::move(model));
  map.Layout(wxRect(0, 0, 412, 200));
  map.Layout(wxRect(0, 0, 0, 200));
  map.Layout(wxRect(0, 0, 900, 0));
  EXPECT_EQ(map.LastRect, wxRect(0, 0, 412, 200));
  EXPECT_EQ(map.Models[0].BarRect, wxRect(6, 6, 400, 120));
}

// A view that keeps pointers to items can store the generation beside them and drop them when the
// number differs. Only inequality is checked, so nothing may rely on the numbers' order or on the
// step between them.
TEST(DiskMapModelTest, RebuildAndClearTellViewsTheirPointersAreGone) {
  CDiskMap map;
  const unsigned before = map.Generation();
  map.Clear();
  const unsigned cleared = map.Generation();
  EXPECT_NE(cleared, before);
  map.Rebuild();
  EXPECT_NE(map.Generation(), cleared);
  // A view may be switched from one map to another, so the numbers of two maps are compared too.
  CDiskMap other;
  other.Clear();
  EXPECT_NE(other.Generation(), map.Generation());
}

// What the boxes say, from the snapshot's volume at each partition's start.
TEST(DiskMapModelTest, LabelsAndUsedSpaceComeFromTheVolumeAtThePartitionsStart) {
  CStorageSnapshot snapshot;
  // The extents are given as disk number, start and length. Their start is what ties a volume to a
  // partition in the cases below.
  auto volume = [&](const wchar_t* label, const wchar_t* mount, DWORD kind, UINT64 used,
                    std::vector<VolumeExtent> extents) {
    VolumeDesc v;
    v.Label = label;
    v.MountPath = mount;
    v.FileSystemKind = kind;
    v.UsedBytes = used;
    v.Extents = std::move(extents);
    snapshot.volumes.push_back(v);
  };
  // 8 MiB used of a 32 MiB partition gives the ratio 0.25 expected below. Kind 3 appears as FAT32,
  // 4 as NTFS and 2 as FAT.
  volume(L"DATA", L"D:\\", 3, 8 * kMiB, {{0, INT64{kMiB}, INT64{32 * kMiB}}});
  // 99 MiB used in a partition of 8 MiB would give a ratio above 12, which has to be cut to 1.
  // Without a mount path the label keeps the blank that would stand before it.
  volume(L"FULL", L"", 4, 99 * kMiB, {{0, INT64{33 * kMiB}, INT64{8 * kMiB}}});
  volume(L"", L"", 2, 5, {{0, INT64{41 * kMiB}, 0}});
  // Its first extent starts exactly where partition 6 does, yet that partition must stay without
  // label, file system and fill because a second extent lies elsewhere.
  volume(L"SPAN", L"S:\\", 4, kMiB, {{0, INT64{57 * kMiB}, INT64{kMiB}}, {1, 0, INT64{kMiB}}});
  // Starts at the same offset as partition 3 but on disk 1, so it would be picked wrongly if only
  // offsets were compared.
  volume(L"ELSEWHERE", L"E:\\", 4, kMiB, {{1, INT64{41 * kMiB}, INT64{8 * kMiB}}});
  // Has to be set before the models are built: the labels and the used space are filled in by
  // BuildDiskViewModel.
  g_StorageSnapshot = &snapshot;

  // No volume starts at 49 MiB, so this box has to take its text from the partition itself: the
  // word "Hidden" and its own file system name.
  PartitionDesc hidden = Part(PT_PRIMARY, 49 * kMiB, 8 * kMiB, 4);
  hidden.Hidden = 1;
  hidden.FileSystem = L"NTFS";
  PartitionDesc plain = Part(PT_LOGICAL, 58 * kMiB, 4 * kMiB, 7);
  // A file system named "Unknown" is left out of the text, so the row is the bare size.
  plain.FileSystem = L"Unknown";
  // The extended partition and its first drive both start at 57 MiB, which is also where the
  // two-extent volume begins; the extended one must stay without texts.
  const DiskDesc live = Disk(128 * kMiB, 1,
                             {Part(PT_PRIMARY, kMiB, 32 * kMiB, 1), Part(PT_PRIMARY, 33 * kMiB, 8 * kMiB, 2),
                              Part(PT_PRIMARY, 41 * kMiB, 0, 3), hidden,
                              Part(PT_EXTENDED, 57 * kMiB, 8 * kMiB, 5, {Part(PT_LOGICAL, 57 * kMiB, kMiB, 6), plain})});
  const struct {
    // Selects the run a row belongs to: 0 for the live disk, -1 for the one described by an image.
    int disk;
    DWORD index;
    const char* row0;
    const char* row1;
    double used;
  } cases[] = {
      {0, 1, "DATA (D:)", "32 MB FAT32", 0.25},
      {0, 2, "FULL ", "8 MB NTFS", 1.0},  // more used than the partition holds
      {0, 3, " ", "0 Bytes FAT", 0.0},    // a zero length gives no ratio
      {0, 4, "Hidden", "8 MB NTFS", 0.0},
      {0, 6, "", "1 MB", 0.0},  // a volume of two extents belongs to no partition
      {0, 7, "", "4 MB", 0.0},
      // A disk described by an image: numbers, never a live volume.
      {-1, 1, "Partition 1", "32 MB", 0.0},
      {-1, 4, "Partition 4", "8 MB", 0.0},
  };
  // The same partitions are shown twice, and only the disk's number differs. Under -1 the offsets
  // still match the volumes, but the boxes must show neither their labels nor their used space,
  // and a hidden partition is named by its number.
  for (int number : {0, -1}) {
    DiskDesc disk;
    // Each run changes the number on its own copy, so `live` stays as it was for the next one.
    ASSERT_EQ(disk.Assign(live), 0u);
    disk.Number = number;
    DiskViewModel model;
    ASSERT_EQ(BuildDiskViewModel(model, disk, 0), 0u);
    const PartitionViewItem* extended = FindExtendedItem(model.Partitions);
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(extended->Labels[0].Text, "");
    EXPECT_EQ(extended->Labels[1].Text, "");
    for (const auto& c : cases) {
      if (c.disk != number) continue;
      SCOPED_TRACE(testing::Message() << "disk " << number << " partition " << c.index);
      const PartitionViewItem* found = nullptr;
      for (const PartitionViewItem& item : model.Partitions) {
        // The extended partition is skipped here because its texts were checked above; its drives
        // are searched in the inner loop.
        if (item.RealPartition.Index == c.index && item.RealPartition.Type != PT_EXTENDED) found = &item;
        for (const PartitionViewItem& child : item.Children)
          if (child.RealPartition.Index == c.index) found = &child;
      }
      // The pointer is used right below, so a missing partition has to end the test here.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Labels[0].Text, c.row0);
      EXPECT_EQ(found->Labels[1].Text, c.row1);
      EXPECT_EQ(found->Labels[2].Text, "");
      EXPECT_DOUBLE_EQ(found->UsedRatio, c.used);
      EXPECT_EQ(found->DiskNumber, number);
    }
  }
  g_StorageSnapshot = nullptr;
}

}  // namespace
