#include "ui/controls/resize_layout.h"

#include <algorithm>

namespace {

constexpr int kMargin = 10;
constexpr int kMarkerHeight = 68;

int RoundedWidth(int32_t value, double scale) { return static_cast<int>(value / scale + 0.5); }

// MiB that a pixel distance stands for, truncated toward zero. Kept in 64
// bits: with values near the 32-bit range a sum with it could wrap.
int64_t Amount(int pixels, double scale) { return static_cast<int64_t>(pixels * scale); }

}  // namespace

void CResizeLayout::UpdateScale() {
  const int64_t total = int64_t{m_initialBefore} + m_initialSize + m_initialAfter;
  if (m_clientRect.width >= 23 && total > 0) m_scale = static_cast<double>(total) / (m_clientRect.width - 22);
}

void CResizeLayout::UpdateLayout() {
  UpdateScale();
  const wxRect area = wxRect(m_clientRect).Deflate(1);
  int c = m_before <= 0 ? 0 : RoundedWidth(m_before, m_scale);
  int d = RoundedWidth(m_size, m_scale);
  int f = m_after <= 0 ? 0 : RoundedWidth(m_after, m_scale);
  int forced = 0;
  if (m_before > 0 && c <= 0) c = 1, ++forced;
  if (d <= 0) d = 1, ++forced;
  if (m_after > 0 && f <= 0) f = 1, ++forced;
  // Every forced pixel comes off the widest part, so the row keeps the width
  // of the rounded values.
  for (; forced > 0; --forced) {
    int* widest = c >= d ? &c : &d;
    if (f >= *widest) widest = &f;
    if (*widest > 1) --*widest;
  }
  const int x = area.x, y = area.y, h = area.height;
  const int m = (y + h - kMarkerHeight) / 2;
  m_beforeRect = wxRect(x + kMargin, y, c, h);
  m_partitionRect = wxRect(x + kMargin + c, y, d, h);
  m_afterRect = wxRect(x + kMargin + c + d, y, f, h);
  m_leftMarkerRect = wxRect(x + c, m, kMargin, kMarkerHeight);
  m_rightMarkerRect = wxRect(x + kMargin + c + d, m, kMargin, kMarkerHeight);
}

bool CResizeLayout::Drag(Mode mode, int x, int lastX) {
  // A free space is never driven below 0, nor the size below the minimum by
  // a drag; a size already below the minimum is not shrunk further.
  const int64_t before = std::max<int32_t>(m_before, 0), after = std::max<int32_t>(m_after, 0);
  switch (mode) {
    case kMove: {
      int64_t d = Amount(x - lastX, m_scale);
      if (d <= 0 && before + d < 0) d = -before;
      if (d >= 1 && d > after) d = after;
      if (d == 0) return false;
      m_before += static_cast<int32_t>(d);
      m_after -= static_cast<int32_t>(d);
      return true;
    }
    case kLeftEdge: {
      int64_t e = Amount(x - m_partitionRect.x, m_scale);
      if (e <= 0 && before + e < 0) e = -before;
      if (e >= 1 && m_size - e < m_minimumSize) e = std::max<int64_t>(0, int64_t{m_size} - m_minimumSize);
      if (e == 0) return false;
      m_before += static_cast<int32_t>(e);
      m_size -= static_cast<int32_t>(e);
      return true;
    }
    case kRightEdge: {
      int64_t d = Amount(x - m_afterRect.x, m_scale);
      if (d <= 0 && m_size + d < m_minimumSize) d = std::min<int64_t>(0, int64_t{m_minimumSize} - m_size);
      if (d >= 1 && d > after) d = after;
      if (d == 0) return false;
      m_size += static_cast<int32_t>(d);
      m_after -= static_cast<int32_t>(d);
      return true;
    }
    default:
      return false;
  }
}

CResizeLayout::Mode CResizeLayout::HitTest(const wxPoint& point) const {
  if (m_leftMarkerRect.Contains(point)) return kLeftEdge;
  if (m_rightMarkerRect.Contains(point)) return kRightEdge;
  if (m_partitionRect.Contains(point)) return kMove;
  return kNone;
}
