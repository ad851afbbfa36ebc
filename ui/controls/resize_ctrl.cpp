/*
 * Turns mouse input into edits of m_layout and paints the result. Motion outside a drag hit-tests
 * the pointer and keeps the answer in m_hoverMode; a press on a part of the bar freezes that mode,
 * and later motion hands it to CResizeLayout::Drag. A step that changes a value rebuilds the
 * rectangles, requests a repaint and then notifies the owner. Painting and hit-testing read the
 * same rectangles, so they must be rebuilt before either runs again.
 */
#include "ui/controls/resize_ctrl.h"

#include <wx/dcbuffer.h>
#include <wx/settings.h>

#include "ui/controls/bevel_rect.h"
#include "ui/controls/resource_images.h"

namespace {

// Has to equal the constant of the same name in resize_layout.cpp, which sizes the marker
// rectangles. Arrows are centred with it: (68 - 20) / 2 = 24 px below the marker's top.
constexpr int kMarkerHeight = 68;
constexpr int kArrowHeight = 20;
// Two outlines of 5 px leave a box of 11 px just 1 px of fill; anything narrower would have none.
constexpr int kNarrowPartition = 11;  // narrower boxes get no outline
constexpr int kOutline = 5;

void DrawArrow(wxDC& dc, const wxPoint (&corners)[3], const wxPoint& at) {
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(*wxBLACK_BRUSH);
  dc.DrawPolygon(3, corners, at.x, at.y);
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(CResizeCtrlEvent, wxNotifyEvent);
wxDEFINE_EVENT(EVT_RESIZECTRL_CHANGED, CResizeCtrlEvent);

wxIMPLEMENT_DYNAMIC_CLASS(CResizeCtrl, wxWindow);

// The empty handlers end processing because they do not call Skip. The second press of a double
// click arrives as EVT_LEFT_DCLICK, so it starts no drag.
wxBEGIN_EVENT_TABLE(CResizeCtrl, wxWindow)
  EVT_SIZE(CResizeCtrl::OnSize)
  EVT_ERASE_BACKGROUND(CResizeCtrl::OnEraseBackground)
  EVT_LEFT_DCLICK(CResizeCtrl::OnIgnoredMouse)
  EVT_RIGHT_DOWN(CResizeCtrl::OnIgnoredMouse)
  EVT_RIGHT_UP(CResizeCtrl::OnIgnoredMouse)
  EVT_PAINT(CResizeCtrl::OnPaint)
  EVT_LEFT_DOWN(CResizeCtrl::OnLeftDown)
  EVT_LEFT_UP(CResizeCtrl::OnLeftUp)
  EVT_MOTION(CResizeCtrl::OnMotion)
  EVT_LEAVE_WINDOW(CResizeCtrl::OnLeaveWindow)
  EVT_MOUSE_CAPTURE_LOST(CResizeCtrl::OnCaptureLost)
wxEND_EVENT_TABLE()

CResizeCtrl::CResizeCtrl(wxWindow* parent, const wxString& name) { Create(parent, name); }

// An object that was never created still has null pointers here, which delete accepts. The capture
// has to go first, as a window must not be destroyed while holding it.
CResizeCtrl::~CResizeCtrl() {
  if (HasCapture()) ReleaseMouse();
  delete m_backgroundBrush;
  delete m_partitionBrush;
  delete m_freeSpaceBrush;
  delete m_partitionPen;
  delete m_narrowPartitionBrush;
}

bool CResizeCtrl::Create(wxWindow* parent, const wxString& name) {
  if (!wxWindow::Create(parent, ID_RESIZECTRL, wxDefaultPosition, wxDefaultSize, 0, name)) return false;
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  m_backgroundBrush = new wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE), wxBRUSHSTYLE_SOLID);
  m_partitionBrush = new wxBrush(wxColour(0, 128, 255), wxBRUSHSTYLE_SOLID);
  m_freeSpaceBrush = new wxBrush(wxColour(64, 192, 64), wxBRUSHSTYLE_SOLID);
  m_partitionPen = new wxPen(wxColour(112, 146, 190), kOutline, wxPENSTYLE_SOLID);
  m_narrowPartitionBrush = new wxBrush(wxColour(112, 146, 190), wxBRUSHSTYLE_SOLID);
  m_defaultCursor = GetCursor();
  m_moveCursor = wxCursor(wxCURSOR_HAND);
  m_edgeCursor = TrxLoadCursor("CURSOR_DBLARROW", 15, 15);
  return true;
}

void CResizeCtrl::OnSize(wxSizeEvent& event) {
  m_layout.m_clientRect = wxRect(GetClientAreaOrigin(), GetClientSize());
  // With no width the previous rectangles stay until a usable size arrives.
  if (m_layout.m_clientRect.width == 0) return;
  m_layout.UpdateLayout();
  Refresh();
}

void CResizeCtrl::OnPaint(wxPaintEvent& event) {
  wxBufferedPaintDC dc(this);
  if (m_layout.m_size == 0) return;
  dc.SetBackground(*m_backgroundBrush);
  dc.Clear();
  const CResizeLayout& l = m_layout;
  DrawBevelRect(dc, l.m_clientRect, wxColour(128, 128, 128), wxColour(255, 255, 255));
  if (l.m_beforeRect.width > 0) FillPixelRect(dc, l.m_beforeRect, *m_freeSpaceBrush);
  const wxPoint left[3] = {{0, 10}, {10, 20}, {10, 0}};
  // GetRight() is the last pixel inside the rectangle, hence the + 1: a marker at x = 1, 10 px
  // wide, gives 10 + 1 - 10 = 1, so the arrow's base touches the partition.
  DrawArrow(dc, left,
            wxPoint(l.m_leftMarkerRect.GetRight() + 1 - 10, l.m_leftMarkerRect.y + (kMarkerHeight - kArrowHeight) / 2));
  if (l.m_partitionRect.width < kNarrowPartition) {
    FillPixelRect(dc, l.m_partitionRect, *m_narrowPartitionBrush);
  } else {
    // The 5-px pen around the box shrunk by 2 px covers its outer 5 px;
    // painted as rectangles so the box keeps its exact pixels under cairo.
    FillFrame(dc, l.m_partitionRect, kOutline, wxBrush(m_partitionPen->GetColour()));
    FillPixelRect(dc, wxRect(l.m_partitionRect).Deflate(kOutline), *m_partitionBrush);
  }
  if (l.m_afterRect.width > 0) FillPixelRect(dc, l.m_afterRect, *m_freeSpaceBrush);
  const wxPoint right[3] = {{0, 0}, {0, 20}, {10, 10}};
  DrawArrow(dc, right, wxPoint(l.m_rightMarkerRect.x, l.m_rightMarkerRect.y + (kMarkerHeight - kArrowHeight) / 2));
}

void CResizeCtrl::OnLeftDown(wxMouseEvent& event) {
  // The mode comes from the last motion, not from the position of this press.
  if (m_hoverMode == CResizeLayout::kNone) return;
  m_dragging = true;
  m_lastX = event.GetX();
  m_lastY = event.GetY();
  if (!HasCapture()) CaptureMouse();
}

void CResizeCtrl::OnLeftUp(wxMouseEvent& event) {
  if (!m_dragging) return;
  if (HasCapture()) ReleaseMouse();
  m_dragging = false;
  m_lastX = m_lastY = 0;
}

// The capture is already gone, so it is not released here. Changes made by earlier steps of the
// drag stay.
void CResizeCtrl::OnCaptureLost(wxMouseCaptureLostEvent& event) {
  m_dragging = false;
  m_lastX = m_lastY = 0;
}

void CResizeCtrl::OnMotion(wxMouseEvent& event) {
  if (!m_dragging) {
    SetHoverMode(m_layout.HitTest(event.GetPosition()));
    return;
  }
  // A move is measured from m_lastX, an edge from its current rectangle, so UpdateLayout must
  // follow each change or the next edge step would count the same distance again. At 10 MiB per
  // pixel, moving 3 px right adds 30 MiB before and takes 30 from after, if that much is free.
  if (m_layout.Drag(m_hoverMode, event.GetX(), m_lastX)) {
    m_layout.UpdateLayout();
    Refresh();
    CResizeCtrlEvent changed(EVT_RESIZECTRL_CHANGED, GetId());
    changed.SetEventObject(this);
    changed.before = m_layout.m_before;
    changed.size = m_layout.m_size;
    changed.after = m_layout.m_after;
    GetEventHandler()->ProcessEvent(changed);
  }
  m_lastX = event.GetX();
  m_lastY = event.GetY();
}

void CResizeCtrl::OnLeaveWindow(wxMouseEvent& event) {
  // During a drag the captured mouse still reports motion from outside, so the mode must survive
  // leaving.
  if (!m_dragging) SetHoverMode(CResizeLayout::kNone);
}

void CResizeCtrl::SetHoverMode(CResizeLayout::Mode mode) {
  if (mode == m_hoverMode) return;
  m_hoverMode = mode;
  switch (mode) {
    case CResizeLayout::kLeftEdge:
    case CResizeLayout::kRightEdge:
      SetCursor(m_edgeCursor);
      break;
    case CResizeLayout::kMove:
      SetCursor(m_moveCursor);
      break;
    default:
      SetCursor(m_defaultCursor);
      break;
  }
}
