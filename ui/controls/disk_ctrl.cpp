/*
 * Shows one disk as a bar of partition boxes with a legend below, and reports clicks on the boxes
 * as CDiskCtrlEvent. SetDisk builds a view model that the control owns; LayoutModel places its
 * boxes whenever the model or the size changes, and painting reads them. Mouse handlers look up
 * the box under the pointer with HitTest, mark it as selected and then send the event. Pointer
 * motion also opens, moves and closes a single tip window, which a one-second timer closes after
 * its second tick. The selected and extended items are pointers into the model, so they must be
 * reset whenever it is replaced.
 */
#include "ui/controls/disk_ctrl.h"

#include <climits>
#include <memory>
#include <new>

#include <wx/dcbuffer.h>
#include <wx/log.h>
#include <wx/settings.h>

#include "platform/errors.h"
#include "ui/controls/disk_tip.h"
#include "ui/controls/display_texts.h"

namespace {

constexpr int kMargin = 5;         // around the bar
constexpr int kBarHeight = 120;
constexpr int kHeaderHeight = 24;
constexpr int kLegendTop = 130;    // whatever the client origin
constexpr int kLegendHeight = 30;
constexpr int kExtendedFrame = 5;  // the extended box's band around its drives
constexpr int kLabelTipWidth = 100;
constexpr int kExtendedTipWidth = 200;
constexpr int kExtendedTipShift = 16;  // right of the pointer
constexpr int kExtendedTipBounds = 5;  // the square the pointer may move in

// The tips' debug lines carry the control's own source and function names.
#define DISKCTRL_LOG(func) wxLogger(wxLOG_Debug, "DiskCtrl", __LINE__, func, wxLOG_COMPONENT).Log

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(CDiskCtrlEvent, wxNotifyEvent);
wxDEFINE_EVENT(EVT_DISKCTRL_LCLICK, CDiskCtrlEvent);
wxDEFINE_EVENT(EVT_DISKCTRL_RCLICK, CDiskCtrlEvent);
wxDEFINE_EVENT(EVT_DISKCTRL_LDCLICK, CDiskCtrlEvent);

wxIMPLEMENT_DYNAMIC_CLASS(CDiskCtrl, wxWindow);

wxBEGIN_EVENT_TABLE(CDiskCtrl, wxWindow)
  EVT_SIZE(CDiskCtrl::OnSize)
  EVT_ERASE_BACKGROUND(CDiskCtrl::OnEraseBackground)
  EVT_PAINT(CDiskCtrl::OnPaint)
  EVT_LEFT_DOWN(CDiskCtrl::OnLeftDown)
  EVT_LEFT_DCLICK(CDiskCtrl::OnLeftDClick)
  EVT_LEFT_UP(CDiskCtrl::OnLeftUp)
  EVT_RIGHT_DOWN(CDiskCtrl::OnRightDown)
  EVT_RIGHT_UP(CDiskCtrl::OnRightUp)
  EVT_MOTION(CDiskCtrl::OnMotion)
  EVT_LEAVE_WINDOW(CDiskCtrl::OnLeaveWindow)
  EVT_TIMER(ID_DISKCTRL_TIMER, CDiskCtrl::OnTimer)
wxEND_EVENT_TABLE()

CDiskCtrl::CDiskCtrl() : m_tipTimer(this, ID_DISKCTRL_TIMER) {}

// Two-step creation is possible as well: the default constructor just ties the timer to this
// control, and Create makes the window, the brush and the running timer.
CDiskCtrl::CDiskCtrl(wxWindow* parent, wxWindowID id, const wxString& name) : m_tipTimer(this, ID_DISKCTRL_TIMER) {
  Create(parent, id, name);
}

CDiskCtrl::~CDiskCtrl() {
  CloseDiskTip(&m_tipWindow);
  delete m_model;
  delete m_backgroundBrush;
}

bool CDiskCtrl::Create(wxWindow* parent, wxWindowID id, const wxString& name) {
  if (!wxWindow::Create(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE, name)) return false;
  m_backgroundBrush = new wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_3DFACE), wxBRUSHSTYLE_SOLID);
  // One timer runs for the life of the control; opening a tip resets m_tickCount instead of
  // restarting the timer.
  m_tipTimer.Start(1000, wxTIMER_CONTINUOUS);
  return true;
}

// The height is the legend's top at 130, its 30 px and a 5 px margin. The legend's top in turn is
// the 5 px margin, the 120 px bar and another 5 px.
wxSize CDiskCtrl::DoGetBestSize() const { return wxSize(300, 165); }

void CDiskCtrl::LayoutModel() {
  // Before the first size event the control has no width: a bar laid out
  // then would have a negative width.
  if (m_model == nullptr || m_layoutRect.width <= 2 * kMargin) return;
  const int x = m_layoutRect.x + kMargin, y = m_layoutRect.y + kMargin, width = m_layoutRect.width - 2 * kMargin;
  // The header shares the bar's top edge and width: a client area 300 px wide at the origin gives
  // a bar of 290 x 120 at (5, 5) and a header of 290 x 24 at the same place.
  m_model->LayoutPartitions(wxRect(x, y, width, kBarHeight), wxRect(x, y, width, kHeaderHeight));
}

// Replaces the shown disk, or clears the control when disk is null. The selection and the tip are
// dropped in every case. Returns false if the new model cannot be built, and the previous model
// then stays in place.
bool CDiskCtrl::SetDisk(const DiskDesc* disk, UINT64 capacity) {
  // A tip of the old model's labels would stand over boxes that are gone.
  CloseDiskTip(&m_tipWindow);
  m_lastTipText.clear();
  // Done while the old model still exists, since the selected item lives inside it.
  if (m_selectedItem != nullptr) m_selectedItem->Highlighted = false;
  m_selectedItem = nullptr;
  if (disk != nullptr) {
    std::unique_ptr<DiskViewModel> model(new (std::nothrow) DiskViewModel);
    if (!model || BuildDiskViewModel(*model, *disk, capacity) != ERROR_SUCCESS) return false;
    model->Weight = 1.0;
    // The old model is deleted only after the new one has been built, and the extended item is
    // looked up again at once because its old pointer is no longer valid.
    delete m_model;
    m_model = model.release();
    m_extendedItem = FindExtendedItem(m_model->Partitions);
    // Formatted once here, so that pointer motion over the frame can compare and show it without
    // building it again.
    m_extendedText = m_extendedItem != nullptr ? FormatPartitionText(m_extendedItem->RealPartition) : wxString();
    LayoutModel();
  } else {
    if (m_model == nullptr) return true;
    delete m_model;
    m_model = nullptr;
    m_extendedItem = nullptr;
    m_extendedText.clear();
  }
  Refresh();
  return true;
}

bool CDiskCtrl::HitTestBorder(int x, int y) const {
  if (m_extendedItem == nullptr) return false;
  const wxRect& r = m_extendedItem->Rect;
  // True in the 5 px band just inside the extended box's edge. For a box 200 x 120 at (100, 5),
  // the point (102, 50) is on the band and (150, 50) is not.
  return r.Contains(x, y) && !wxRect(r).Deflate(kExtendedFrame).Contains(x, y);
}

// Finds the box at a client position. An extended partition is searched through its children and
// is itself returned only for its frame, and only when the caller asks for that. Free of any box,
// the result is null.
PartitionViewItem* CDiskCtrl::HitTest(int x, int y, bool includeExtendedBorder) {
  if (m_model == nullptr) return nullptr;
  for (PartitionViewItem& item : m_model->Partitions) {
    if (item.RealPartition.Type == PT_EXTENDED) {
      for (PartitionViewItem& child : item.Children)
        if (child.Rect.Contains(x, y)) return &child;
    } else if (item.Rect.Contains(x, y)) {
      return &item;
    }
  }
  return includeExtendedBorder && HitTestBorder(x, y) ? m_extendedItem : nullptr;
}

void CDiskCtrl::OnSize(wxSizeEvent& event) {
  // Remembered for SetDisk, which may bring a model long after the last size event.
  m_layoutRect = wxRect(GetClientAreaOrigin(), GetClientSize());
  if (m_layoutRect.width == 0) return;
  LayoutModel();
  Refresh();
}

void CDiskCtrl::OnPaint(wxPaintEvent& event) {
  wxBufferedPaintDC dc(this);
  if (m_backgroundBrush != nullptr) dc.SetBackground(*m_backgroundBrush);
  dc.Clear();
  if (m_model == nullptr) return;
  dc.SetFont(GetFont());
  dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
  DrawDiskViewModel(dc, *m_model);
  const wxPoint origin = GetClientAreaOrigin();
  DrawDiskLegend(dc, wxRect(origin.x + kMargin, kLegendTop, GetClientSize().x - 2 * kMargin, kLegendHeight), false);
}

void CDiskCtrl::Select(PartitionViewItem* item) {
  // Selecting the same box again costs no repaint, and null clears the selection.
  if (item == m_selectedItem) return;
  if (m_selectedItem != nullptr) m_selectedItem->Highlighted = false;
  m_selectedItem = item;
  if (item != nullptr) item->Highlighted = true;
  Refresh();
}

// Handlers run before this returns. Both click position and boxes are in client coordinates, and
// the selection is already updated by the callers.
void CDiskCtrl::SendClick(wxEventType type, const wxPoint& at) {
  CDiskCtrlEvent event(type, GetId());
  event.SetEventObject(this);
  event.X = at.x;
  event.Y = at.y;
  GetEventHandler()->ProcessEvent(event);
}

void CDiskCtrl::OnLeftDown(wxMouseEvent& event) {
  // A click beside the boxes clears the selection and sends nothing. In a double click, the first
  // press comes through here, so a handler sees LCLICK before LDCLICK.
  Select(HitTest(event.GetX(), event.GetY(), true));
  if (m_selectedItem != nullptr) SendClick(EVT_DISKCTRL_LCLICK, event.GetPosition());
}

void CDiskCtrl::OnLeftDClick(wxMouseEvent& event) {
  Select(HitTest(event.GetX(), event.GetY(), true));
  if (m_selectedItem != nullptr) SendClick(EVT_DISKCTRL_LDCLICK, event.GetPosition());
}

void CDiskCtrl::OnRightDown(wxMouseEvent& event) { m_rightPressed = true; }

void CDiskCtrl::OnRightUp(wxMouseEvent& event) {
  // A right click counts only if the button also went down here and the pointer did not leave in
  // between; OnLeaveWindow drops the press.
  if (!m_rightPressed) return;
  // Without the frame: the extended partition itself is never right-clicked.
  Select(HitTest(event.GetX(), event.GetY(), false));
  if (m_selectedItem != nullptr) SendClick(EVT_DISKCTRL_RCLICK, event.GetPosition());
  m_rightPressed = false;
}

void CDiskCtrl::OnLeaveWindow(wxMouseEvent& event) { m_rightPressed = false; }

// Shows the extended partition's text beside the pointer while it is on the frame. A tip with
// another text, left from a label, is closed first so that a new one can open.
void CDiskCtrl::ShowExtendedTip(const wxPoint& at) {
  DISKCTRL_LOG("CDiskCtrl::OnMotion")("Extended partition, current tip str %s, wnd: %p\n", m_lastTipText,
                                      static_cast<void*>(m_tipWindow));
  if (m_extendedText != m_lastTipText && m_tipWindow != nullptr) {
    CloseDiskTip(&m_tipWindow);
    DISKCTRL_LOG("CDiskCtrl::OnMotion")("Delete tip: %s\n", m_lastTipText);
  }
  const wxPoint screen = ClientToScreen(at);
  const wxPoint beside = screen + wxPoint(kExtendedTipShift, 0);
  const wxRect bounds(screen, wxSize(kExtendedTipBounds, kExtendedTipBounds));
  if (m_tipWindow == nullptr) {
    OpenDiskTip(this, m_extendedText, kExtendedTipWidth, beside, bounds, &m_tipWindow);
    m_lastTipText = m_extendedText;
    m_tickCount = 0;
    // An event that reports the same place does not reset the count, so a tip under a resting
    // pointer still expires.
    DISKCTRL_LOG("CDiskCtrl::OnMotion")("Create tip: %s\n", m_lastTipText);
  } else if (m_tipWindow->GetScreenPosition() != beside) {
    // The pointer moves on along the frame: the tip goes with it, and
    // stands as long as a tip opened here would.
    MoveDiskTip(m_tipWindow, beside, bounds);
    m_tickCount = 0;
  }
}

// Shows the full text of the label that FindCutLabel returns for this point. The tip is placed on
// the label itself, with the label's area as its bounds, so it does not follow the pointer.
void CDiskCtrl::ShowLabelTip(const PartitionViewItem& item, const wxPoint& at) {
  const PartitionLabel* label = FindCutLabel(item, at);
  if (label == nullptr) {
    // Off the row: the tip goes; the pointer back on it opens a new one.
    CloseDiskTip(&m_tipWindow);
    return;
  }
  // Moving straight from one label to another changes the text, so the old tip has to go before
  // the next can open. The same text keeps the open tip and its running count.
  if (label->Text != m_lastTipText && m_tipWindow != nullptr) {
    CloseDiskTip(&m_tipWindow);
    DISKCTRL_LOG("CDiskCtrl::OnMotion")("Delete tip: %s\n", m_lastTipText);
  }
  if (m_tipWindow == nullptr) {
    const wxPoint screen = ClientToScreen(label->Rect.GetTopLeft());
    OpenDiskTip(this, label->Text, kLabelTipWidth, screen, wxRect(screen, label->Rect.GetSize()), &m_tipWindow);
    m_lastTipText = label->Text;
    m_tickCount = 0;
  }
}

void CDiskCtrl::OnMotion(wxMouseEvent& event) {
  // After the timer has closed a tip, one motion event is swallowed; otherwise it could reopen the
  // tip at once with the pointer still on the same box.
  if (m_skipNextMotion != 0) {
    DISKCTRL_LOG("CDiskCtrl::OnMotion")("OnMotion skipped just after tip windows auto deleted\n");
    m_skipNextMotion = 0;
    return;
  }
  const wxPoint at = event.GetPosition();
  PartitionViewItem* item = HitTest(at.x, at.y, true);
  if (item == nullptr) {
    CloseDiskTip(&m_tipWindow);
    m_lastTipText.clear();
  } else if (item == m_extendedItem) {
    ShowExtendedTip(at);
  } else {
    ShowLabelTip(*item, at);
  }
}

void CDiskCtrl::OnTimer(wxTimerEvent& event) {
  const int before = m_tickCount;
  // The count goes on while no tip is open, so it stops at INT_MAX rather than overflow.
  if (m_tickCount < INT_MAX) ++m_tickCount;
  // The second tick after a tip opened: it has stood between one and two
  // seconds.
  if (before != 1 || m_tipWindow == nullptr) return;
  CloseDiskTip(&m_tipWindow);
  m_skipNextMotion = 1;
  DISKCTRL_LOG("CDiskCtrl::OnTimer")("Auto-delete tip: %s\n", m_lastTipText);
}
