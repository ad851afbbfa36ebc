// Clearing unchanged clusters with the driver's change bits, by byte ranges.
#include <gtest/gtest.h>

#include <vector>

#include "storage/fs_probe.h"

namespace {

CStorageBitmap Full(uint32_t bits) {
  CStorageBitmap b;
  b.Allocate(bits);
  SetAllBits(&b);
  return b;
}

TEST(UsedBlocksChangeTest, ClustersClearedOnlyWhenEveryUnitTheyTouchIsUnchanged) {
  // 4096-byte clusters, 65536-byte change units: 16 clusters per unit.
  {
    CStorageBitmap b = Full(64);
    BYTE change[1] = {0x05};  // units 0 and 2 changed, 1 and 3 not
    ClearUnchangedClusters(change, 4, 65536, &b, 4096);
    EXPECT_EQ(b.CountSetBits(), 32u);
    EXPECT_TRUE(b.TestBit(0) && b.TestBit(15) && !b.TestBit(16) && !b.TestBit(31) && b.TestBit(32));
  }
  // 3072-byte clusters straddle 4096-byte units: cluster 1 (3072..6143)
  // touches units 0 and 1 and stays when either changed.
  {
    CStorageBitmap b = Full(4);
    BYTE change[1] = {0x01};  // unit 0 changed
    ClearUnchangedClusters(change, 3, 4096, &b, 3072);
    EXPECT_TRUE(b.TestBit(0));
    EXPECT_TRUE(b.TestBit(1));
    EXPECT_FALSE(b.TestBit(2));  // 6144..9215 lies in units 1 and 2
    EXPECT_FALSE(b.TestBit(3));  // 9216..12287 lies in unit 2
  }
  // Bytes beyond the change bits count as changed.
  {
    CStorageBitmap b = Full(4);
    BYTE change[1] = {0x00};
    ClearUnchangedClusters(change, 2, 4096, &b, 3072);
    EXPECT_FALSE(b.TestBit(0));
    EXPECT_FALSE(b.TestBit(1));
    EXPECT_TRUE(b.TestBit(2));
    EXPECT_TRUE(b.TestBit(3));
  }
  // No unit size: nothing is cleared.
  {
    CStorageBitmap b = Full(8);
    BYTE change[1] = {0};
    ClearUnchangedClusters(change, 8, 0, &b, 4096);
    EXPECT_EQ(b.CountSetBits(), 8u);
  }
}

TEST(UsedBlocksChangeTest, SetAllBitsLeavesTheTailClear) {
  CStorageBitmap b = Full(13);
  EXPECT_EQ(b.CountSetBits(), 13u);
  EXPECT_EQ(b.bits[1], 0x1F);
}

}  // namespace
