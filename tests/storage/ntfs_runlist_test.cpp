// Runlists of the raw NTFS path clear only clusters the file system counts,
// from cluster 1 on; a run that a broken file record gives is left alone.
// Mapping pairs read raw cover exactly the VCNs their attribute gives, and
// any figure from the disk may be the largest one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "storage/ntfs_raw.h"
#include "storage/ntfs_record.h"

namespace {

TEST(NtfsRunlistTest, OnlyRunsInsideTheCountedClustersAreCleared) {
  constexpr UINT64 kClusters = 100;
  struct Case {
    const char* what;
    std::vector<NtfsRun> runs;
    uint32_t cleared;  // bits cleared of 104
  } cases[] = {
      {"two runs", {{0, 10, 5}, {5, 50, 10}}, 15},
      {"up to the last counted cluster", {{0, 90, 10}}, 10},
      {"a run at cluster 0", {{0, 0, 4}, {4, 20, 2}}, 2},
      {"a hole", {{0, -1, 8}, {8, 30, 1}}, 1},
      {"past the counted clusters", {{0, 95, 6}, {6, 100, 2}}, 0},
      {"a length that wraps", {{0, 10, static_cast<LONGLONG>(~0ull >> 1)}}, 0},
      {"ended by a run of no length", {{0, 10, 2}, {2, 0, 0}, {2, 40, 8}}, 2},
      {"ended by a negative length", {{0, 10, 2}, {2, 40, -8}, {2, 60, 8}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CStorageBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(104));
    for (uint32_t i = 0; i < 104; ++i) bitmap.SetBit(i);
    ClearRunlistClusters(&bitmap, c.runs, kClusters);
    EXPECT_EQ(bitmap.CountSetBits(), 104u - c.cleared);
    // The units past the counted clusters are never touched.
    for (uint32_t i = 100; i < 104; ++i) EXPECT_TRUE(bitmap.TestBit(i));
  }
}

// A non-resident attribute header of 0x48 bytes whose mapping pairs hold
// one run of 10 clusters from cluster 20, VCNs 0 to `last` claimed.
std::vector<BYTE> OneRunAttribute(INT64 last) {
  std::vector<BYTE> a(0x48, 0);
  a[8] = 1;
  std::memcpy(&a[0x18], &last, 8);
  a[0x20] = 0x40;
  const BYTE pairs[] = {0x11, 10, 20, 0};
  std::memcpy(&a[0x40], pairs, sizeof pairs);
  return a;
}

TEST(NtfsRunlistTest, MappingPairsMustEndOnTheLastVcnTheAttributeClaims) {
  const struct {
    const char* what;
    INT64 last;
    bool decodes;
  } cases[] = {
      {"the run's own last VCN", 9, true},
      {"one VCN more", 10, false},
      {"one VCN fewer", 8, false},
      {"the largest VCN there is", std::numeric_limits<INT64>::max(), false},
      {"a negative VCN", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<BYTE> a = OneRunAttribute(c.last);
    std::vector<NtfsExtent> runs;
    EXPECT_EQ(c.decodes, DecodeNtfsRuns(a.data(), a.size(), 100, &runs));
    if (c.decodes) {
      ASSERT_EQ(1u, runs.size());
      EXPECT_EQ(20, runs[0].lcn);
      EXPECT_EQ(10, runs[0].length);
    }
  }
}

}  // namespace
