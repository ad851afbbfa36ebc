// Alignment kinds of drive layouts, including geometries and records that a
// damaged image could carry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/layout_alignment.h"

namespace {

constexpr LONGLONG kMiB = 0x100000;
// One track of 63 sectors of 512 bytes is 32256 bytes, and the 255 tracks of a cylinder come to
// 8225280. Both match the `classic` geometry below.
constexpr LONGLONG kTrack = 63 * 512;
constexpr LONGLONG kCylinder = 255 * kTrack;

struct Extent {
  LONGLONG start;
  LONGLONG length;
};

// The record lives inside the returned vector, so a pointer cast from its data holds only while
// that vector does. The vector starts zeroed, so fields not set here read as 0.
std::vector<BYTE> MakeLayout(const std::vector<Extent>& extents) {
  std::vector<BYTE> bytes(DriveLayoutSize(extents.size()));
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data());
  layout->PartitionStyle = PARTITION_STYLE_MBR;
  layout->PartitionCount = static_cast<DWORD>(extents.size());
  for (size_t i = 0; i < extents.size(); ++i) {
    layout->PartitionEntry[i].StartingOffset.QuadPart = extents[i].start;
    layout->PartitionEntry[i].PartitionLength.QuadPart = extents[i].length;
    layout->PartitionEntry[i].PartitionNumber = static_cast<DWORD>(i + 1);
  }
  return bytes;
}

// `expected` is 0 for track or cylinder alignment, 1 for MiB alignment and 2 when nothing decides.
struct AlignmentCase {
  const char* name;
  std::vector<Extent> extents;
  LayoutGeometry geometry;
  int expected;
};

TEST(LayoutAlignment, KindsByTable) {
  const LayoutGeometry classic{255, 63, 512};
  const LayoutGeometry zero{0, 0, 0};
  const LayoutGeometry noTracks{0, 63, 512};
  // The cylinder case starts at 64512, two tracks in, and its length brings the end to exactly
  // 8225280, so the end alone decides. With no tracks per cylinder a track still has a size, 63 *
  // 512, so a start at 32256 still gives 0; an all-zero geometry leaves no track to compare with.
  const std::vector<AlignmentCase> cases = {
      {"first partition one track in", {{kTrack, 100 * kMiB}}, classic, 0},
      {"ends on a cylinder", {{2 * kTrack, kCylinder - 2 * kTrack}}, classic, 0},
      {"one MiB start and end", {{kMiB, 200 * kMiB}}, classic, 1},
      {"empty layout", {}, classic, 2},
      {"no entry decides", {{3 * 512, 7 * 512}}, classic, 2},
      {"unused entries are skipped", {{0, 0}, {kMiB, 0}, {kMiB, 64 * kMiB}}, classic, 1},
      {"zero geometry, track-style start", {{kTrack, 100 * kMiB + 512}}, zero, 2},
      {"zero geometry, MiB layout", {{kMiB, 64 * kMiB}}, zero, 1},
      {"zero tracks per cylinder", {{kTrack, 100 * kMiB}}, noTracks, 0},
      {"negative extents skipped", {{-kMiB, 2 * kMiB}, {kMiB, -kMiB}}, classic, 2},
  };
  for (const AlignmentCase& c : cases) {
    std::vector<BYTE> bytes = MakeLayout(c.extents);
    EXPECT_EQ(GetLayoutAlignment(reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data()), bytes.size(),
                                 c.geometry),
              c.expected)
        << c.name;
  }
}

TEST(LayoutAlignment, RecordShorterThanItsCountIsUndecided) {
  std::vector<BYTE> bytes = MakeLayout({{kMiB, kMiB}});
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data());
  // The buffer still has room for one entry only, so the size passed beside the pointer must limit
  // the count.
  layout->PartitionCount = 1000;  // says far more than the buffer holds
  EXPECT_EQ(GetLayoutAlignment(layout, bytes.size(), LayoutGeometry{255, 63, 512}), 2);
  EXPECT_EQ(GetLayoutAlignment(nullptr, 0, LayoutGeometry{255, 63, 512}), 2);
  // 20 bytes end inside the record's fixed header, before the first entry.
  EXPECT_EQ(GetLayoutAlignment(layout, 20, LayoutGeometry{255, 63, 512}), 2);
}

TEST(LayoutAlignment, HugeGeometryDoesNotWrapIntoADivisor) {
  // 0x10000 x 0x10000 x 0x10000 wraps to 0 in 32 bits; in 64 bits it is a
  // real (if absurd) cylinder that no partition ends on.
  std::vector<BYTE> bytes = MakeLayout({{3 * 512, 5 * 512}});
  // The track size, 0x10000 * 0x10000, also wraps to 0 in 32 bits. The partition runs from 1536 to
  // 4096, on no MiB boundary either, so the answer is 2.
  EXPECT_EQ(GetLayoutAlignment(reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data()), bytes.size(),
                               LayoutGeometry{0x10000, 0x10000, 0x10000}),
            2);
}

}  // namespace
