// CBarNotebook: dragging and splitting pages of the plain page list. A row of
// a catalog is in no plain page list, so dragging a row moves nothing.
#include "ui/controls/bar_notebook.h"

#include <wx/utils.h>

#include "ui/controls/bar_frame.h"
#include "ui/controls/bar_styles.h"
#include "ui/controls/bar_tab_ctrl.h"

namespace {

// Climbs from the window under the pointer through its parents, so a hit on a child of a bar still
// finds the bar. The result may belong to a different notebook; callers compare its parent. Null
// means no bar is there.
CBarTabCtrl* BarAtScreenPoint(const wxPoint& screenPt) {
  for (wxWindow* window = wxFindWindowAtPoint(screenPt); window; window = window->GetParent()) {
    if (auto* bar = dynamic_cast<CBarTabCtrl*>(window)) {
      return bar;
    }
  }
  return nullptr;
}

// Where in the bar a page dropped at the screen point goes: before the
// plain page under the pointer, else at the end.
size_t DropIndex(CBarTabCtrl* bar, const wxPoint& screenPt) {
  const wxPoint pt = bar->ScreenToClient(screenPt);
  wxWindow* over = nullptr;
  if (bar->TabHitTest(pt.x, pt.y, &over)) {
    const int index = bar->GetIdxFromWindow(over);
    // The hit window may have no index in the plain page list, as with a catalog row; the drop
    // then goes to the end.
    if (index >= 0) {
      return static_cast<size_t>(index);
    }
  }
  return bar->GetPageCount();
}

}  // namespace

// Moves the page's record between two bars only; the master list in m_tabs keeps its order and is
// not touched.
void CBarNotebook::MovePlainPage(CBarTabCtrl* source, CBarTabCtrl* dest, wxWindow* page, size_t destIndex) {
  const int index = source->GetIdxFromWindow(page);
  if (index < 0) {
    return;
  }
  // A copy, not a reference, because RemovePage takes the record out of the source's list.
  CBarNotebookPage record = *source->GetPage(static_cast<size_t>(index));
  record.active = false;
  source->RemovePage(page);
  source->Refresh();
  dest->InsertPage(page, record, destIndex);
  // Checked only after the insert: a bar fresh from AddSplitBar is empty until then and would
  // count as an empty frame too.
  if (source->GetPageCount() == 0) {
    RemoveEmptyTabFrames();
  }
}

// Returns a bar without pages, so the caller has to move one in before empty frames are next
// removed.
CBarTabCtrl* CBarNotebook::AddSplitBar(const wxAuiPaneInfo& info, const wxPoint& dropAt, const wxSize& size) {
  auto* frame = new wxBarFrame;
  frame->m_rect = wxRect(wxPoint(0, 0), size);
  CBarTabCtrl* bar = NewTabCtrl(frame);
  m_mgr.AddPane(frame, info, dropAt);
  // The manager lays out the added pane only on Update.
  m_mgr.Update();
  return bar;
}

void CBarNotebook::Split(size_t index, int direction) {
  if (GetPageCount() < 2 || index >= GetPageCount()) {
    return;
  }
  // The index counts in the master list, while the bar has its own numbering, so the window links
  // the two.
  wxWindow* page = m_tabs.GetWindowFromIdx(index);
  CBarTabCtrl* source = nullptr;
  int sourceIndex = -1;
  if (!FindPlainTab(page, &source, &sourceIndex)) {
    return;
  }
  const wxSize client = GetClientSize();
  // Two pages share the area equally; more take the usual split size.
  const wxSize size = GetPageCount() > 2 ? CalculateNewSplitSize() : wxSize(client.x / 2, client.y / 2);
  wxAuiPaneInfo info = wxAuiPaneInfo().Bottom().CaptionVisible(false);
  // The drop point is the middle of the chosen edge, with the bottom as default. For an 800 by 600
  // client area, wxRIGHT gives (800, 300).
  wxPoint dropAt(client.x / 2, client.y);
  switch (direction) {
    case wxLEFT:
      info.Left();
      dropAt = wxPoint(0, client.y / 2);
      break;
    case wxRIGHT:
      info.Right();
      dropAt = wxPoint(client.x, client.y / 2);
      break;
    case wxTOP:
      info.Top();
      dropAt = wxPoint(client.x / 2, 0);
      break;
    default:
      break;
  }
  CBarTabCtrl* dest = AddSplitBar(info, dropAt, size);
  MovePlainPage(source, dest, page, 0);
  DoSizing();
  dest->Refresh();
  UpdateHintWindowSize();
}

// Starting from 0, a first motion to the left only records its position, while one to the right
// can move the page at once.
void CBarNotebook::OnTabBeginDrag(CBarNotebookEvent&) { m_lastDragX = 0; }

void CBarNotebook::OnTabDragMotion(CBarNotebookEvent& event) {
  auto* source = dynamic_cast<CBarTabCtrl*>(event.GetEventObject());
  // A dragged catalog row carries -1 and stops here.
  if (!source || event.GetSelection() < 0) {
    return;
  }
  const wxPoint screenPt = wxGetMousePosition();
  const wxPoint clientPt = ScreenToClient(screenPt);
  CBarTabCtrl* dest = GetTabCtrlFromPoint(clientPt);

  if (dest == source) {
    // Reordering inside the bar: no hint, the page follows the pointer.
    source->SetCursor(wxCursor(wxCURSOR_ARROW));
    m_mgr.HideHint();
    if (!(m_flags & BAR_NB_TAB_MOVE)) {
      return;
    }
    const wxPoint pt = dest->ScreenToClient(screenPt);
    wxWindow* over = nullptr;
    if (!dest->TabHitTest(pt.x, pt.y, &over)) {
      return;
    }
    const int from = event.GetSelection();
    const int to = dest->GetIdxFromWindow(over);
    // Move only once the pointer went past the target in the direction of
    // the move, so two pages of different widths do not swap back and forth.
    const bool stay = to == -1 || from == to || (from > to && m_lastDragX <= pt.x) ||
                      (from < to && m_lastDragX >= pt.x);
    // Stored even when the page stays, so the next motion is compared with this position. Dragging
    // page 2 over page 1 with the last x at 120 moves it at x 110, but not at 125.
    m_lastDragX = pt.x;
    if (stay) {
      return;
    }
    wxWindow* moved = dest->GetWindowFromIdx(static_cast<size_t>(from));
    // The target's place in the master list can differ from its place in the bar, so it is looked
    // up separately by window.
    const int masterTo = m_tabs.GetIdxFromWindow(over);
    dest->MovePage(moved, static_cast<size_t>(to));
    if (masterTo >= 0) {
      m_tabs.MovePage(moved, static_cast<size_t>(masterTo));
    }
    dest->Refresh();
    return;
  }

  if (m_flags & BAR_NB_TAB_EXTERNAL_MOVE) {
    CBarTabCtrl* other = BarAtScreenPoint(screenPt);
    if (other && other->GetParent() != this) {
      wxRect hint = other->GetClientRect();
      other->ClientToScreen(&hint.x, &hint.y);
      m_mgr.ShowHint(hint);
      return;
    }
    // Over no window of this application, the hint and cursor stay as the last motion left them.
    if (!other && !dest && !wxFindWindowAtPoint(screenPt)) {
      return;
    }
  }

  if (m_tabs.GetPageCount() < 2 || !(m_flags & BAR_NB_TAB_SPLIT)) {
    return;
  }
  source->SetCursor(wxCursor(wxCURSOR_SIZING));
  if (dest) {
    // GetRect is relative to the notebook, hence the notebook's own ClientToScreen for the hint.
    wxRect hint = dest->GetRect();
    ClientToScreen(&hint.x, &hint.y);
    m_mgr.ShowHint(hint);
  } else {
    // No frame exists yet for the new split, so the hidden dummy pane stands in while the manager
    // works out where a pane would dock.
    m_mgr.DrawHintRect(m_dummyWnd, clientPt, wxPoint(0, 0));
  }
}

bool CBarNotebook::MovePageToNotebook(CBarNotebook* target, wxWindow* page, int selection) {
  CBarNotebookEvent allow(EVT_BARNOTEBOOK_ALLOW_DND, GetId());
  allow.SetSelection(selection);
  allow.SetOldSelection(selection);
  allow.SetEventObject(this);
  allow.SetDragSource(this);
  // The target's owner has to allow the drop explicitly.
  allow.Veto();
  target->GetEventHandler()->ProcessEvent(allow);
  if (!allow.IsAllowed()) {
    return false;
  }
  const int mainIndex = m_tabs.GetIdxFromWindow(page);
  wxCHECK_MSG(mainIndex != -1, false, "no source page?");
  const CBarNotebookPage record = m_tabs.GetPages()[static_cast<size_t>(mainIndex)];
  // Taken out before it is added, so the page is never listed in both notebooks.
  RemovePage(static_cast<size_t>(mainIndex));
  target->AddPage(page, record.caption, false, record.bitmap);

  CBarNotebookEvent done(EVT_BARNOTEBOOK_DRAG_DONE, target->GetId());
  // The page was appended, so it is the last one: index 3 when the target now has four pages.
  done.SetSelection(static_cast<int>(target->GetPageCount()) - 1);
  done.SetOldSelection(selection);
  done.SetEventObject(target);
  target->GetEventHandler()->ProcessEvent(done);
  return true;
}

void CBarNotebook::OnTabEndDrag(CBarNotebookEvent& event) {
  auto* source = dynamic_cast<CBarTabCtrl*>(event.GetEventObject());
  wxCHECK_RET(source, "no source object?");
  m_mgr.HideHint();
  source->SetCursor(wxCursor(wxCURSOR_ARROW));

  const int selection = event.GetSelection();
  wxWindow* page = selection >= 0 ? source->GetWindowFromIdx(static_cast<size_t>(selection)) : nullptr;
  if (!page) {
    return;
  }
  const wxPoint screenPt = wxGetMousePosition();
  const wxPoint clientPt = ScreenToClient(screenPt);

  if (m_flags & BAR_NB_TAB_EXTERNAL_MOVE) {
    CBarTabCtrl* other = BarAtScreenPoint(screenPt);
    auto* target = other ? dynamic_cast<CBarNotebook*>(other->GetParent()) : nullptr;
    if (target && target != this) {
      // A refused drop ends here as well and does not turn into a split of this notebook.
      MovePageToNotebook(target, page, selection);
      return;
    }
  }

  CBarTabCtrl* dest = GetTabCtrlFromPoint(clientPt);
  // Inside its own bar the page was already moved while dragging.
  if (dest == source || !(m_flags & BAR_NB_TAB_SPLIT) || m_tabs.GetPageCount() < 2) {
    return;
  }
  size_t at = 0;
  if (dest) {
    // Source and dest differ here, so taking the page out of the source cannot shift this index.
    at = DropIndex(dest, screenPt);
  } else {
    dest = AddSplitBar(wxAuiPaneInfo().Bottom().CaptionVisible(false), clientPt, CalculateNewSplitSize());
  }
  MovePlainPage(source, dest, page, at);
  DoSizing();
  dest->Refresh();
  UpdateHintWindowSize();

  CBarNotebookEvent done(EVT_BARNOTEBOOK_DRAG_DONE, GetId());
  // The new selection is a master list index, the old one the index in the source bar.
  done.SetSelection(m_tabs.GetIdxFromWindow(page));
  done.SetOldSelection(selection);
  SendNotebookEvent(done);
}

// Clears only the hint and the cursor; any reordering already done by OnTabDragMotion stays.
void CBarNotebook::OnTabCancelDrag(CBarNotebookEvent& event) {
  auto* source = dynamic_cast<CBarTabCtrl*>(event.GetEventObject());
  wxCHECK_RET(source, "no source object?");
  m_mgr.HideHint();
  source->SetCursor(wxCursor(wxCURSOR_ARROW));
}
