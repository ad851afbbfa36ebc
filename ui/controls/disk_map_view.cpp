/*
 * Draws the disks of the shared g_DiskMap as rows in a scrolled window and turns mouse input into
 * a selection, label tips and right-click notices. The paint, size and mouse paths that read the
 * map go through FollowDiskMap first, because a rebuild replaces the objects m_selectedItem points
 * into. Client points gain the scroll offset before they are compared with the map's rectangles,
 * and lose it again when a tip is placed on the screen.
 */
#include "ui/controls/disk_map_view.h"

#include <wx/dcbuffer.h>
#include <wx/settings.h>

#include "ui/controls/disk_tip.h"

namespace {

constexpr int kLabelTipWidth = 100;

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(CDiskVisualPanelEvent, wxNotifyEvent);
wxDEFINE_EVENT(EVT_DISKVISUALPANEL_RCLICK, CDiskVisualPanelEvent);

wxBEGIN_EVENT_TABLE(CDiskVisualPanelImpl, wxScrolledWindow)
  EVT_SIZE(CDiskVisualPanelImpl::OnSize)
  EVT_ERASE_BACKGROUND(CDiskVisualPanelImpl::OnEraseBackground)
  EVT_PAINT(CDiskVisualPanelImpl::OnPaint)
  EVT_LEFT_DOWN(CDiskVisualPanelImpl::OnLeftDown)
  EVT_LEFT_DCLICK(CDiskVisualPanelImpl::OnIgnoredMouse)
  EVT_LEFT_UP(CDiskVisualPanelImpl::OnIgnoredMouse)
  EVT_RIGHT_DOWN(CDiskVisualPanelImpl::OnRightDown)
  EVT_RIGHT_UP(CDiskVisualPanelImpl::OnRightUp)
  EVT_MOTION(CDiskVisualPanelImpl::OnMotion)
  EVT_LEAVE_WINDOW(CDiskVisualPanelImpl::OnLeaveWindow)
  EVT_SCROLLWIN(CDiskVisualPanelImpl::OnScroll)
wxEND_EVENT_TABLE()

CDiskVisualPanelImpl::CDiskVisualPanelImpl(wxWindow* parent)
    : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHSCROLL | wxVSCROLL, "panel") {
  m_backgroundBrush = new wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_3DFACE), wxBRUSHSTYLE_SOLID);
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetScrollRate(0, m_scrollUnit);
  FollowDiskMap();
}

CDiskVisualPanelImpl::~CDiskVisualPanelImpl() {
  CloseDiskTip(&m_tipWindow);
  delete m_backgroundBrush;
}

void CDiskVisualPanelImpl::FollowDiskMap() {
  const unsigned generation = g_DiskMap != nullptr ? g_DiskMap->Generation() : 0;
  const int models = g_DiskMap != nullptr ? static_cast<int>(g_DiskMap->Models.size()) : 0;
  if (generation != m_mapGeneration) {
    m_mapGeneration = generation;
    // Only the pointer is dropped: the old item went with the replaced models, so its Highlighted
    // flag must not be touched.
    m_selectedItem = nullptr;
    CloseDiskTip(&m_tipWindow);
    m_lastTipText.clear();
    // A map that was empty at the last size change has no rectangle to be
    // laid out again with: give it this window's.
    if (models != 0 && g_DiskMap->LastRect.IsEmpty()) g_DiskMap->Layout(wxRect(GetClientAreaOrigin(), GetClientSize()));
  }
  // A refresh that finds more disks than start-up did must let the user
  // scroll to them.
  if (models != m_modelCount) {
    // The count starts at -1, so the constructor's call sets the virtual height even when there
    // are no disks.
    m_modelCount = models;
    SetVirtualSize(wxDefaultCoord, models * m_scrollUnit);
  }
}

PartitionViewItem* CDiskVisualPanelImpl::GetSelectedItem() {
  FollowDiskMap();
  return m_selectedItem;
}

// GetViewStart counts scroll units, not pixels: a view start of 2 is an offset of two row pitches.
int CDiskVisualPanelImpl::ScrollOffset() const { return m_scrollUnit * GetViewStart().y; }

PartitionViewItem* CDiskVisualPanelImpl::HitTest(int x, int y) {
  if (g_DiskMap == nullptr) return nullptr;
  y += ScrollOffset();
  for (DiskViewModel& model : g_DiskMap->Models) {
    for (PartitionViewItem& item : model.Partitions) {
      // An extended partition answers only through its children, so a point in its box but outside
      // all of them hits nothing.
      if (item.RealPartition.Type == PT_EXTENDED) {
        for (PartitionViewItem& child : item.Children)
          if (child.Rect.Contains(x, y)) return &child;
      } else if (item.Rect.Contains(x, y)) {
        return &item;
      }
    }
  }
  return nullptr;
}

void CDiskVisualPanelImpl::Select(const wxPoint& at) {
  // Must come before m_selectedItem is compared or dereferenced, since a rebuild may have replaced
  // the item it points to.
  FollowDiskMap();
  PartitionViewItem* item = HitTest(at.x, at.y);
  if (item == m_selectedItem) return;
  if (m_selectedItem != nullptr) m_selectedItem->Highlighted = false;
  // No item counts as PT_EXTENDED, a type the next line does not accept, so a click on blank space
  // clears the selection.
  const int type = item != nullptr ? item->RealPartition.Type : PT_EXTENDED;
  m_selectedItem = type == PT_UNALLOCATED || type == PT_PRIMARY || type == PT_LOGICAL ? item : nullptr;
  if (m_selectedItem != nullptr) m_selectedItem->Highlighted = true;
  Refresh();
}

void CDiskVisualPanelImpl::OnSize(wxSizeEvent& event) {
  FollowDiskMap();
  if (g_DiskMap != nullptr && !g_DiskMap->Models.empty())
    g_DiskMap->Layout(wxRect(GetClientAreaOrigin(), GetClientSize()));
  Refresh();
}

void CDiskVisualPanelImpl::OnPaint(wxPaintEvent& event) {
  FollowDiskMap();
  wxBufferedPaintDC dc(this);
  // Moves the origin by the scroll position, so the models draw at the same unscrolled coordinates
  // HitTest uses.
  DoPrepareDC(dc);
  dc.SetBackground(*m_backgroundBrush);
  // The erase handler does nothing, so the background has to be filled here.
  dc.Clear();
  if (g_DiskMap == nullptr) return;
  dc.SetFont(GetFont());
  dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
  for (DiskViewModel& model : g_DiskMap->Models) DrawDiskViewModel(dc, model);
}

void CDiskVisualPanelImpl::OnLeftDown(wxMouseEvent& event) { Select(event.GetPosition()); }

void CDiskVisualPanelImpl::OnRightDown(wxMouseEvent& event) { m_rightPressed = true; }

void CDiskVisualPanelImpl::OnRightUp(wxMouseEvent& event) {
  // A release counts only if the button went down in this window and the pointer has not left it
  // since.
  if (!m_rightPressed) return;
  m_rightPressed = false;
  Select(event.GetPosition());
  if (m_selectedItem == nullptr) return;
  CDiskVisualPanelEvent notice(EVT_DISKVISUALPANEL_RCLICK, GetId());
  notice.SetEventObject(this);
  notice.X = event.GetX();
  notice.Y = event.GetY();
  // Runs the handlers before returning, so the notice can live on the stack; the item is already
  // selected when they ask for it.
  GetEventHandler()->ProcessEvent(notice);
}

void CDiskVisualPanelImpl::OnLeaveWindow(wxMouseEvent& event) { m_rightPressed = false; }

void CDiskVisualPanelImpl::OnMotion(wxMouseEvent& event) {
  FollowDiskMap();
  const wxPoint at = event.GetPosition();
  PartitionViewItem* item = HitTest(at.x, at.y);
  if (item == nullptr) {
    CloseDiskTip(&m_tipWindow);
    m_lastTipText.clear();
    return;
  }
  const int offset = ScrollOffset();
  const PartitionLabel* label = FindCutLabel(*item, wxPoint(at.x, at.y + offset));
  if (label == nullptr) {
    // Off the row: the tip goes; the pointer back on it opens a new one.
    CloseDiskTip(&m_tipWindow);
    return;
  }
  if (label->Text != m_lastTipText) CloseDiskTip(&m_tipWindow);
  // A tip with the same text stays as it is. A changed text or a tip that closed itself has left
  // the pointer null, and a new tip opens.
  if (m_tipWindow != nullptr) return;
  // Label rectangles are in map coordinates: at an offset of 100, a label at y 250 lies at client
  // y 150.
  const wxPoint screen = ClientToScreen(label->Rect.GetTopLeft() - wxPoint(0, offset));
  OpenDiskTip(this, label->Text, kLabelTipWidth, screen, wxRect(screen, label->Rect.GetSize()), &m_tipWindow);
  m_lastTipText = label->Text;
}

void CDiskVisualPanelImpl::OnScroll(wxScrollWinEvent& event) {
  Refresh(true);
  // Lets wxScrolledWindow go on to do the scrolling itself.
  event.Skip();
}
