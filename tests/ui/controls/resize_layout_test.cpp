// The resize control's arithmetic: widths to scale, and drags that keep the
// sum of the three parts, the minimum size and free spaces that never go
// below zero.
#include <gtest/gtest.h>

#include "ui/controls/resize_layout.h"

namespace {

// A control whose row is `width` px wide, opened on the given values.
CResizeLayout Opened(int width, int32_t before, int32_t size, int32_t after, int32_t minimum = 0) {
  CResizeLayout layout;
  layout.m_clientRect = wxRect(0, 0, width + 22, 80);
  layout.m_initialBefore = layout.m_before = before;
  layout.m_initialSize = layout.m_size = size;
  layout.m_initialAfter = layout.m_after = after;
  layout.m_minimumSize = minimum;
  layout.UpdateLayout();
  return layout;
}

TEST(ResizeLayout, WidthsToScale) {
  struct Case {
    int width;
    int32_t before, size, after;
    int c, d, f;
  } cases[] = {
      {100, 0, 100, 0, 0, 100, 0},     // only the partition
      {278, 1, 10000, 1, 1, 276, 1},   // the free spaces' pixels come off the partition
      {100, 25, 50, 25, 25, 50, 25},
      {100, 50, 50, 0, 50, 50, 0},
      {100, 0, 0, 0, 0, 1, 0},         // nothing to show: no division by zero
  };
  for (const Case& k : cases) {
    const CResizeLayout l = Opened(k.width, k.before, k.size, k.after);
    SCOPED_TRACE(testing::Message() << k.before << "/" << k.size << "/" << k.after);
    EXPECT_EQ(l.m_beforeRect.width, k.c);
    EXPECT_EQ(l.m_partitionRect.width, k.d);
    EXPECT_EQ(l.m_afterRect.width, k.f);
    EXPECT_GT(l.m_scale, 0.0);
    // One row: the markers sit just outside the partition, 68 px high.
    EXPECT_EQ(l.m_beforeRect.x, 11);
    EXPECT_EQ(l.m_partitionRect.x, 11 + k.c);
    EXPECT_EQ(l.m_afterRect.x, 11 + k.c + k.d);
    EXPECT_EQ(l.m_leftMarkerRect, wxRect(1 + k.c, (1 + 78 - 68) / 2, 10, 68));
    EXPECT_EQ(l.m_rightMarkerRect, wxRect(11 + k.c + k.d, (1 + 78 - 68) / 2, 10, 68));
  }
}

TEST(ResizeLayout, ScaleFollowsValuesSetAfterTheSize) {
  // Sized while empty, as the owner creates it, then given its values.
  CResizeLayout l;
  l.m_clientRect = wxRect(0, 0, 222, 80);
  l.UpdateLayout();
  EXPECT_EQ(l.m_scale, 1.0);
  l.m_initialBefore = l.m_before = 100;
  l.m_initialSize = l.m_size = 200;
  l.m_initialAfter = l.m_after = 100;
  l.UpdateLayout();
  EXPECT_DOUBLE_EQ(l.m_scale, 2.0);
  EXPECT_EQ(l.m_partitionRect.width, 100);

  // Too narrow to show anything: the scale stays.
  l.m_clientRect = wxRect(0, 0, 22, 80);
  l.UpdateLayout();
  EXPECT_DOUBLE_EQ(l.m_scale, 2.0);
}

TEST(ResizeLayout, DragTables) {
  using M = CResizeLayout::Mode;
  struct Case {
    const char* what;
    int32_t before, size, after, minimum;
    M mode;
    int x, lastX;  // lastX only counts for a move
    bool changed;
    int32_t wantBefore, wantSize, wantAfter;
  } cases[] = {
      // Row 100 px wide over 100 MiB: one MiB per pixel; the partition box
      // starts at 11 + before, the after box at 11 + before + size.
      {"left edge to the far left", 20, 50, 30, 10, M::kLeftEdge, 0, 0, true, 0, 70, 30},
      {"left edge right stops at the minimum", 20, 50, 30, 10, M::kLeftEdge, 200, 0, true, 60, 10, 30},
      {"left edge by 5", 20, 50, 30, 10, M::kLeftEdge, 36, 0, true, 25, 45, 30},
      {"right edge past the end", 20, 50, 30, 10, M::kRightEdge, 500, 0, true, 20, 80, 0},
      {"right edge left stops at the minimum", 20, 50, 30, 10, M::kRightEdge, 0, 0, true, 20, 10, 70},
      {"move right", 20, 50, 30, 10, M::kMove, 50, 40, true, 30, 50, 20},
      {"move past the end", 20, 50, 30, 10, M::kMove, 500, 0, true, 50, 50, 0},
      {"move past the start", 20, 50, 30, 10, M::kMove, 0, 500, true, 0, 50, 50},
      {"no mode", 20, 50, 30, 10, M::kNone, 90, 0, false, 20, 50, 30},
      // Below the minimum already: an edge never pushes a free space below 0.
      {"left edge on a size below the minimum", 2, 5, 93, 10, M::kLeftEdge, 60, 0, false, 2, 5, 93},
      {"right edge on a size below the minimum", 93, 5, 2, 10, M::kRightEdge, 0, 0, false, 93, 5, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CResizeLayout l = Opened(100, k.before, k.size, k.after, k.minimum);
    EXPECT_EQ(l.Drag(k.mode, k.x, k.lastX), k.changed);
    EXPECT_EQ(l.m_before, k.wantBefore);
    EXPECT_EQ(l.m_size, k.wantSize);
    EXPECT_EQ(l.m_after, k.wantAfter);
    EXPECT_EQ(l.m_before + l.m_size + l.m_after, k.before + k.size + k.after);
  }
}

TEST(ResizeLayout, MoveFollowsTheMouseInWholeMiB) {
  // Two pixels per MiB: a one-pixel step moves nothing and is not carried.
  CResizeLayout l = Opened(100, 10, 20, 20);
  EXPECT_DOUBLE_EQ(l.m_scale, 0.5);
  EXPECT_FALSE(l.Drag(CResizeLayout::kMove, 41, 40));
  EXPECT_FALSE(l.Drag(CResizeLayout::kMove, 42, 41));
  EXPECT_TRUE(l.Drag(CResizeLayout::kMove, 44, 42));
  EXPECT_EQ(l.m_before, 11);
  EXPECT_EQ(l.m_after, 19);
}

TEST(ResizeLayout, TotalOfZeroDrawsAndDragsNothing) {
  CResizeLayout l = Opened(278, 0, 0, 0);
  EXPECT_EQ(l.m_scale, 1.0);
  for (auto mode : {CResizeLayout::kMove, CResizeLayout::kLeftEdge, CResizeLayout::kRightEdge}) {
    EXPECT_FALSE(l.Drag(mode, 300, 0));
  }
  EXPECT_EQ(l.m_before + l.m_size + l.m_after, 0);
}

TEST(ResizeLayout, HitTestPrefersTheMarkers) {
  const CResizeLayout l = Opened(100, 20, 50, 30);
  EXPECT_EQ(l.HitTest({25, 40}), CResizeLayout::kLeftEdge);
  EXPECT_EQ(l.HitTest({85, 40}), CResizeLayout::kRightEdge);
  EXPECT_EQ(l.HitTest({50, 40}), CResizeLayout::kMove);
  EXPECT_EQ(l.HitTest({15, 40}), CResizeLayout::kNone);
}

}  // namespace

namespace {

// Values near the 32-bit range: the drag amounts are summed without wrapping.
TEST(ResizeLayout, LargeValuesDragWithoutWrapping) {
  CResizeLayout l;
  l.m_clientRect = wxRect(0, 0, 122, 80);
  l.m_initialBefore = l.m_before = 0;
  l.m_initialSize = l.m_size = 1000;
  l.m_initialAfter = l.m_after = 2000000000;
  l.UpdateLayout();
  EXPECT_TRUE(l.Drag(CResizeLayout::kMove, 150, 0));
  EXPECT_EQ(l.m_before, 2000000000);
  EXPECT_EQ(l.m_after, 0);
  EXPECT_TRUE(l.Drag(CResizeLayout::kMove, 0, 150));
  EXPECT_EQ(l.m_before, 0);
  EXPECT_EQ(l.m_size, 1000);
}

}  // namespace
