// Runlists of the raw NTFS path clear only clusters the file system counts,
// from cluster 1 on; a run that a broken file record gives is left alone.
#include <gtest/gtest.h>

#include <vector>

#include "storage/ntfs_raw.h"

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

}  // namespace
