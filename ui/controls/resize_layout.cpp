#include "ui/controls/resize_layout.h"

#include <algorithm>

namespace {

constexpr int kMargin = 10;
constexpr int kMarkerHeight = 68;

int RoundedWidth(int32_t value, double scale) { return static_cast<int>(value / scale + 0.5); }

// MiB that a pixel distance stands for, truncated toward zero.
int32_t Amount(int pixels, double scale) { return static_cast<int32_t>(pixels * scale); }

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
  switch (mode) {
    case kMove: {
      int32_t d = Amount(x - lastX, m_scale);
      if (d <= 0 && m_before + d < 0) d = -m_before;
      if (d >= 1 && d > m_after) d = m_after;
      if (d == 0) return false;
      m_before += d;
      m_after -= d;
      return true;
    }
    case kLeftEdge: {
      int32_t e = Amount(x - m_partitionRect.x, m_scale);
      if (e <= 0 && m_before + e < 0) e = -m_before;
      // A size already below the minimum is not shrunk further; growing it
      // never takes more free space than there is.
      if (e >= 1 && m_size - e < m_minimumSize) e = std::max(0, m_size - m_minimumSize);
      if (e == 0) return false;
      m_before += e;
      m_size -= e;
      return true;
    }
    case kRightEdge: {
      int32_t d = Amount(x - m_afterRect.x, m_scale);
      if (d <= 0 && m_size + d < m_minimumSize) d = std::min(0, m_minimumSize - m_size);
      if (d >= 1 && d > m_after) d = m_after;
      if (d == 0) return false;
      m_size += d;
      m_after -= d;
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
