// The arithmetic of the resize control: the free space before a partition,
// the partition and the free space after it, in MiB, laid out to scale in one
// row of pixels, and what a drag of the partition or of either edge does to
// the three values. Plain data, so it is tested without a display.
#pragma once

#include <cstdint>

#include <wx/gdicmn.h>

class CResizeLayout {
 public:
  // What a drag moves: 1 the whole partition, 2 its left edge, 3 its right
  // edge; 0 nothing.
  enum Mode { kNone = 0, kMove = 1, kLeftEdge = 2, kRightEdge = 3 };

  // Fixes the scale from the initial values over the client width (the frame
  // and the margins take 22 px). Kept as it was for a control too narrow to
  // show anything or with nothing to show: a zero scale would divide by zero.
  void UpdateScale();
  // The five rectangles from the client rectangle, the scale and the values;
  // the scale first follows values the owner set since the last size.
  void UpdateLayout();
  // A drag step to mouse x; true when a value changed. `lastX` is where the
  // previous step of a move ended.
  bool Drag(Mode mode, int x, int lastX);
  // Which part lies under the point (the markers before the partition).
  Mode HitTest(const wxPoint& point) const;

  double m_scale = 1.0;  // MiB per pixel
  wxRect m_clientRect;
  wxRect m_beforeRect, m_leftMarkerRect, m_partitionRect, m_rightMarkerRect, m_afterRect;
  // The layout when the owner opened it; it fixes the scale.
  int32_t m_initialBefore = 0, m_initialSize = 0, m_initialAfter = 0;
  int32_t m_before = 0, m_size = 0, m_after = 0;
  // The smallest size a drag leaves.
  int32_t m_minimumSize = 0;
};
