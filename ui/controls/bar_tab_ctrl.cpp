/*
 * Puts the container on screen as a control and turns mouse and keyboard input into notebook
 * events. It does not change the selection itself: a press or key sends a page-changing event
 * naming the wanted page id, and selecting is left to whoever handles it. A left press stores the
 * point, window, glyph or button it hit, and motion and release read that state to tell clicks,
 * toggles and drags apart. Handlers run inside SendTabEvent and may destroy the control, so after
 * a false result no member may be touched.
 */
#include "ui/controls/bar_tab_ctrl.h"

#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/weakref.h>

#include <cstdlib>
#include <vector>

#include "ui/controls/bar_notebook.h"
#include "ui/controls/bar_styles.h"

wxIMPLEMENT_CLASS(CBarTabCtrl, wxControl);

// clang-format off
wxBEGIN_EVENT_TABLE(CBarTabCtrl, wxControl)
  EVT_PAINT(CBarTabCtrl::OnPaint)
  EVT_ERASE_BACKGROUND(CBarTabCtrl::OnEraseBackground)
  EVT_SIZE(CBarTabCtrl::OnSize)
  EVT_LEFT_DOWN(CBarTabCtrl::OnLeftDown)
  EVT_LEFT_DCLICK(CBarTabCtrl::OnLeftDClick)
  EVT_LEFT_UP(CBarTabCtrl::OnLeftUp)
  EVT_MIDDLE_DOWN(CBarTabCtrl::OnMiddleDown)
  EVT_MIDDLE_UP(CBarTabCtrl::OnMiddleUp)
  EVT_RIGHT_DOWN(CBarTabCtrl::OnRightDown)
  EVT_RIGHT_UP(CBarTabCtrl::OnRightUp)
  EVT_MOTION(CBarTabCtrl::OnMotion)
  EVT_LEAVE_WINDOW(CBarTabCtrl::OnLeaveWindow)
  EVT_BARNOTEBOOK(EVT_BARNOTEBOOK_BUTTON, wxID_ANY, CBarTabCtrl::OnButton)
  EVT_SET_FOCUS(CBarTabCtrl::OnFocusChange)
  EVT_KILL_FOCUS(CBarTabCtrl::OnFocusChange)
  EVT_CHAR(CBarTabCtrl::OnChar)
  EVT_MOUSE_CAPTURE_LOST(CBarTabCtrl::OnCaptureLost)
wxEND_EVENT_TABLE()
// clang-format on

CBarTabCtrl::CBarTabCtrl(wxWindow* parent, wxWindowID id)
    : wxControl(parent, id, wxDefaultPosition, wxDefaultSize, wxNO_BORDER | wxWANTS_CHARS, wxDefaultValidator,
                "control"),
      m_clickPt(wxDefaultPosition) {
  SetName("CBarTabCtrl");
  // The bar paints every pixel itself, from an off-screen bitmap.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  LoadButtonImages();
}

// A handler may destroy the control between press and release, and a window must not go away
// holding the mouse capture.
CBarTabCtrl::~CBarTabCtrl() {
  if (HasCapture()) {
    ReleaseMouse();
  }
}

void CBarTabCtrl::OnButtonRemoved(CBarTabContainerButton* button) {
  if (m_hoverButton == button) {
    m_hoverButton = nullptr;
  }
  if (m_pressedButton == button) {
    m_pressedButton = nullptr;
  }
}

// Update asks for the paint now instead of later, and with it the row and glyph rectangles that
// Render records for the hit tests.
void CBarTabCtrl::RefreshNow() {
  Refresh();
  Update();
}

bool CBarTabCtrl::SendTabEvent(wxEventType type, int selection, int oldSelection, int integer) {
  CBarNotebookEvent event(type, GetId());
  event.SetSelection(selection);
  event.SetOldSelection(oldSelection);
  event.SetInt(integer);
  event.SetEventObject(this);
  // The weak reference turns null if a handler destroys the control. The result says just that,
  // and nothing about whether the event was handled or vetoed.
  wxWeakRef<wxWindow> self(this);
  GetEventHandler()->ProcessEvent(event);
  return self.get() != nullptr;
}

void CBarTabCtrl::OnPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.SetFont(GetFont());
  Render(&dc, this);
}

void CBarTabCtrl::OnEraseBackground(wxEraseEvent&) {}

void CBarTabCtrl::OnSize(wxSizeEvent& event) {
  const wxSize size = GetClientSize();
  SetContainerRect(wxRect(0, 0, size.x, size.y));
  if (m_art) {
    m_art->SetSizingInfo(size, GetPageCount());
  }
  DoLayout();
  Refresh();
}

void CBarTabCtrl::OnLeftDown(wxMouseEvent& event) {
  const wxPoint point = event.GetPosition();
  // With the capture, motion and the release arrive even when the mouse has left the bar.
  CaptureMouse();
  m_clickPt = wxDefaultPosition;
  m_isDragging = false;
  m_clickTab = nullptr;
  m_pressedButton = nullptr;
  m_pressedCatalog = nullptr;

  CBarCatalog* catalog = nullptr;
  if (CatalogHitTest(point.x, point.y, &catalog)) {
    m_pressedCatalog = catalog;
  }

  wxWindow* row = nullptr;
  if (m_rect.Contains(point) && TabHitTest(point.x, point.y, &row)) {
    const int id = GetIdFromWindow(row);
    // A notebook parent hears about a press on the selected row too: it
    // moves the focus back to the bar.
    const bool toNotebook = dynamic_cast<CBarNotebook*>(GetParent()) != nullptr;
    // When the mouse is over a button, the press belongs to that button and no page change is
    // asked for.
    if ((id != GetActivePage() || toNotebook) && !m_hoverButton) {
      if (!SendTabEvent(EVT_BARNOTEBOOK_PAGE_CHANGING, id, GetActivePage())) {
        return;
      }
    }
    // Arms a drag: OnMotion starts none while m_clickPt has its default value, as after a press
    // that hit no row.
    m_clickPt = point;
    m_clickTab = row;
  }

  if (m_hoverButton) {
    // The button comes from the hover state, not from a hit test, so OnMotion has to have marked
    // it first.
    m_pressedButton = m_hoverButton;
    m_pressedButton->curState = BAR_BUTTON_STATE_PRESSED;
    RefreshNow();
  }
}

void CBarTabCtrl::OnLeftUp(wxMouseEvent& event) {
  const wxPoint point = event.GetPosition();
  // Released before any event goes out, so a handler that opens a window or destroys the control
  // does not find the mouse captured.
  if (HasCapture()) {
    ReleaseMouse();
  }

  if (m_isDragging) {
    m_isDragging = false;
    // Drag and row click events carry a place in the plain page list, not a page id as
    // page-changing events do; it is -1 for a window that list does not have.
    const int index = GetIdxFromWindow(m_clickTab);
    SendTabEvent(EVT_BARNOTEBOOK_END_DRAG, index, index);
    return;
  }

  CBarCatalog* catalog = nullptr;
  if (m_pressedCatalog && CatalogHitTest(point.x, point.y, &catalog)) {
    // Only a press and release on the same glyph toggles its catalog.
    if (catalog == m_pressedCatalog) {
      catalog->collapsed = !catalog->collapsed;
      // The collapsed state changes this catalog's height and so the place of the ones below it;
      // the paint then records the new rectangles.
      DoLayout();
      RefreshNow();
    }
    m_pressedCatalog = nullptr;
  } else if (m_pressedButton) {
    CBarTabContainerButton* button = nullptr;
    if (!m_rect.Contains(point) || !ButtonHitTest(point.x, point.y, &button) ||
        (button->curState & BAR_BUTTON_STATE_DISABLED)) {
      return;
    }
    if (button != m_pressedButton) {
      m_pressedButton = nullptr;
      return;
    }
    RefreshNow();
    // The id is read before the event goes out, because a handler may remove the button, and
    // OnButtonRemoved then clears m_pressedButton.
    if (!SendTabEvent(EVT_BARNOTEBOOK_BUTTON, GetIdxFromWindow(m_clickTab), -1, m_pressedButton->id)) {
      return;
    }
    m_pressedButton = nullptr;
  }

  m_clickPt = wxDefaultPosition;
  m_isDragging = false;
  m_clickTab = nullptr;
}

void CBarTabCtrl::SendRowClickEvent(wxEventType type, const wxPoint& point) {
  wxWindow* row = nullptr;
  if (m_rect.Contains(point) && TabHitTest(point.x, point.y, &row)) {
    const int index = GetIdxFromWindow(row);
    SendTabEvent(type, index, -1);
  }
}

void CBarTabCtrl::OnMiddleDown(wxMouseEvent& event) {
  SendRowClickEvent(EVT_BARNOTEBOOK_TAB_MIDDLE_DOWN, event.GetPosition());
}

void CBarTabCtrl::OnMiddleUp(wxMouseEvent& event) {
  SendRowClickEvent(EVT_BARNOTEBOOK_TAB_MIDDLE_UP, event.GetPosition());
}

void CBarTabCtrl::OnRightDown(wxMouseEvent& event) {
  SendRowClickEvent(EVT_BARNOTEBOOK_TAB_RIGHT_DOWN, event.GetPosition());
}

void CBarTabCtrl::OnRightUp(wxMouseEvent& event) {
  SendRowClickEvent(EVT_BARNOTEBOOK_TAB_RIGHT_UP, event.GetPosition());
}

void CBarTabCtrl::OnLeftDClick(wxMouseEvent& event) {
  const wxPoint point = event.GetPosition();
  wxWindow* row = nullptr;
  CBarTabContainerButton* button = nullptr;
  // Rows and buttons are what is ruled out, so a double click on a header band counts as one on
  // the background.
  if (m_rect.Contains(point) && !TabHitTest(point.x, point.y, &row) && !ButtonHitTest(point.x, point.y, &button)) {
    SendTabEvent(EVT_BARNOTEBOOK_BG_DCLICK, -1, -1);
  }
}

namespace {

// Moves the hover mark from the record it is on to the one under the mouse
// (either may be none); true when it moved.
template <class Record>
bool MoveHover(Record*& current, Record* hit) {
  // Motion events come in streams; an unchanged target returns false so that OnMotion does not
  // repaint for each.
  if (hit == current) {
    return false;
  }
  if (current) {
    current->hover = false;
  }
  if (hit) {
    hit->hover = true;
  }
  current = hit;
  return true;
}

}  // namespace

void CBarTabCtrl::OnMotion(wxMouseEvent& event) {
  const wxPoint point = event.GetPosition();

  CBarCatalog* catalog = nullptr;
  CatalogHitTest(point.x, point.y, &catalog);
  if (MoveHover(m_hoverCatalog, catalog)) {
    RefreshNow();
  }

  CBarNotebookPage* page = nullptr;
  if (m_rect.Contains(point)) {
    PageHitTest(point.x, point.y, &page);
  }
  if (MoveHover(m_hoverPage, page)) {
    RefreshNow();
  }

  CBarTabContainerButton* button = nullptr;
  if (ButtonHitTest(point.x, point.y, &button) && !(button->curState & BAR_BUTTON_STATE_DISABLED)) {
    if (m_hoverButton && button != m_hoverButton) {
      m_hoverButton->curState = BAR_BUTTON_STATE_NORMAL;
      m_hoverButton = nullptr;
      RefreshNow();
    }
    // Entering a button ends the handling here, so the tooltip and drag steps wait for the next
    // motion, when the state is already hover.
    if (button->curState != BAR_BUTTON_STATE_HOVER) {
      button->curState = BAR_BUTTON_STATE_HOVER;
      RefreshNow();
      m_hoverButton = button;
      return;
    }
  } else if (m_hoverButton) {
    m_hoverButton->curState = BAR_BUTTON_STATE_NORMAL;
    m_hoverButton = nullptr;
    RefreshNow();
  }

  wxWindow* row = nullptr;
  if (!event.ButtonIsDown(wxMOUSE_BTN_ANY) && TabHitTest(point.x, point.y, &row)) {
    const CBarNotebookPage* hit = FindPage(row);
    const wxString tip = hit ? hit->tooltip : wxString();
    // Compared first, so that motion inside one row does not set the same tip again and again.
    if (tip != GetToolTipText()) {
      SetToolTip(tip);
    }
  } else {
    UnsetToolTip();
  }

  if (!event.LeftIsDown() || m_clickPt == wxDefaultPosition) {
    return;
  }
  const int index = GetIdxFromWindow(m_clickTab);
  if (m_isDragging) {
    SendTabEvent(EVT_BARNOTEBOOK_DRAG_MOTION, index, index);
    return;
  }
  int dragX = wxSystemSettings::GetMetric(wxSYS_DRAG_X, this);
  int dragY = wxSystemSettings::GetMetric(wxSYS_DRAG_Y, this);
  // GetMetric gives -1 where the platform has no such value. With 3, a press at x 50 starts a drag
  // at 54, not at 53; either axis is enough.
  dragX = dragX > 0 ? dragX : 3;
  dragY = dragY > 0 ? dragY : 3;
  if (std::abs(point.x - m_clickPt.x) > dragX || std::abs(point.y - m_clickPt.y) > dragY) {
    if (SendTabEvent(EVT_BARNOTEBOOK_BEGIN_DRAG, index, index)) {
      m_isDragging = true;
    }
  }
}

void CBarTabCtrl::OnLeaveWindow(wxMouseEvent&) {
  if (m_hoverButton) {
    m_hoverButton->curState = BAR_BUTTON_STATE_NORMAL;
    m_hoverButton = nullptr;
    RefreshNow();
  }
}

// The system has taken the capture away, so there is nothing to release here, and the button
// release that would end the drag may never arrive; the drag is reported as cancelled instead.
void CBarTabCtrl::OnCaptureLost(wxMouseCaptureLostEvent&) {
  if (m_isDragging) {
    m_isDragging = false;
    const int index = GetIdxFromWindow(m_clickTab);
    SendTabEvent(EVT_BARNOTEBOOK_CANCEL_DRAG, index, index);
  }
}

void CBarTabCtrl::OnButton(CBarNotebookEvent& event) {
  switch (event.GetInt()) {
    case BAR_BUTTON_LEFT:
      // m_tabOffset is unsigned: going below 0 would wrap to a huge offset.
      if (m_tabOffset > 0) {
        --m_tabOffset;
      }
      RefreshNow();
      break;
    case BAR_BUTTON_RIGHT:
      ++m_tabOffset;
      RefreshNow();
      break;
    case BAR_BUTTON_WINDOWLIST: {
      const int chosen = m_art ? m_art->ShowDropDown(this, m_pages, GetActivePage()) : -1;
      if (chosen != -1) {
        // The notebook selects by page id, so the event names the chosen
        // record's id rather than its place in the list.
        SendTabEvent(EVT_BARNOTEBOOK_PAGE_CHANGING, m_pages[static_cast<size_t>(chosen)].id, GetActivePage());
      }
      break;
    }
    default:
      event.Skip();
      break;
  }
}

void CBarTabCtrl::OnFocusChange(wxFocusEvent& event) {
  Refresh();
  event.Skip();
}

// Gives null for a key it does not use and for a move that changes nothing. The ends do not wrap:
// on the last of five rows Down gives min(4 + 1, 4) = 4, the current row, so null. Left and right
// swap in right-to-left layouts.
const CBarNotebookPage* CBarTabCtrl::RowForKey(int key) const {
  // The rows the user can see, in display order.
  std::vector<const CBarNotebookPage*> rows;
  int current = -1;
  for (const CBarCatalog& catalog : m_catalogs) {
    if (catalog.collapsed) {
      continue;
    }
    for (const CBarNotebookPage& page : catalog.pages) {
      if (page.active && current == -1) {
        current = static_cast<int>(rows.size());
      }
      rows.push_back(&page);
    }
  }
  if (rows.empty()) {
    return nullptr;
  }
  const bool rtl = GetLayoutDirection() == wxLayout_RightToLeft;
  const int forward = rtl ? WXK_LEFT : WXK_RIGHT;
  const int backward = rtl ? WXK_RIGHT : WXK_LEFT;
  const int last = static_cast<int>(rows.size()) - 1;
  int target = -1;
  if (key == WXK_HOME) {
    target = 0;
  } else if (key == WXK_END) {
    target = last;
  } else if (key == WXK_DOWN || key == forward) {
    // current is -1 when nothing is selected or the selected row is in a collapsed catalog; Down
    // then starts at the first row and Up at the last.
    target = current == -1 ? 0 : std::min(current + 1, last);
  } else if (key == WXK_UP || key == backward) {
    target = current == -1 ? last : std::max(current - 1, 0);
  }
  if (target == -1 || target == current) {
    return nullptr;
  }
  return rows[static_cast<size_t>(target)];
}

void CBarTabCtrl::OnChar(wxKeyEvent& event) {
  int key = event.GetKeyCode();
  switch (key) {
    case WXK_NUMPAD_PAGEUP:
      key = WXK_PAGEUP;
      break;
    case WXK_NUMPAD_PAGEDOWN:
      key = WXK_PAGEDOWN;
      break;
    case WXK_NUMPAD_HOME:
      key = WXK_HOME;
      break;
    case WXK_NUMPAD_END:
      key = WXK_END;
      break;
    case WXK_NUMPAD_LEFT:
      key = WXK_LEFT;
      break;
    case WXK_NUMPAD_RIGHT:
      key = WXK_RIGHT;
      break;
    case WXK_NUMPAD_UP:
      key = WXK_UP;
      break;
    case WXK_NUMPAD_DOWN:
      key = WXK_DOWN;
      break;
    default:
      break;
  }

  if (key == WXK_TAB || key == WXK_PAGEUP || key == WXK_PAGEDOWN) {
    if (GetActivePage() == -1) {
      event.Skip();
      return;
    }
    auto* notebook = dynamic_cast<CBarNotebook*>(GetParent());
    if (!notebook) {
      event.Skip();
      return;
    }
    wxNavigationKeyEvent navigation;
    // Tab and Page Down go forward, Shift+Tab and Page Up back. The page keys and Ctrl+Tab also
    // ask for a change of page, where plain Tab just moves the focus.
    navigation.SetDirection((key == WXK_TAB && !event.ShiftDown()) || key == WXK_PAGEDOWN);
    navigation.SetWindowChange(key == WXK_PAGEUP || key == WXK_PAGEDOWN || event.ControlDown());
    navigation.SetFromTab(key == WXK_TAB);
    navigation.SetEventObject(notebook);
    if (!notebook->GetEventHandler()->ProcessEvent(navigation)) {
      // Nobody moved the focus: it goes into the selected page.
      if (wxWindow* page = GetWindowFromId(GetActivePage())) {
        page->SetFocus();
      }
    }
    return;
  }

  // The keyboard walks the visible rows, and the event names the row's page
  // id as a press on it does.
  const CBarNotebookPage* row = RowForKey(key);
  if (!row) {
    event.Skip();
    return;
  }
  SendTabEvent(EVT_BARNOTEBOOK_PAGE_CHANGING, row->id, GetActivePage());
}
