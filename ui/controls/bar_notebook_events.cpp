// CBarNotebook: what it does with the events of its bars, focus changes and
// navigation keys.
#include "ui/controls/bar_notebook.h"

#include <wx/aui/tabmdi.h>

#include "ui/controls/bar_frame.h"
#include "ui/controls/bar_styles.h"
#include "ui/controls/bar_tab_ctrl.h"

void CBarNotebook::OnTabClicked(CBarNotebookEvent& event) {
  // Only a bar's events carry its page ids; anything else is not ours.
  auto* ctrl = dynamic_cast<CBarTabCtrl*>(event.GetEventObject());
  wxCHECK_RET(ctrl, "page change from something other than a bar");
  wxWindow* window = ctrl->GetWindowFromId(event.GetSelection());
  wxCHECK_RET(window, "no page with that id");
  SetSelectionToWindow(window);
}

void CBarNotebook::OnTabBgDClick(CBarNotebookEvent& event) {
  if (auto* ctrl = dynamic_cast<CBarTabCtrl*>(event.GetEventObject())) {
    const int active = ctrl->GetActivePage();
    if (active != -1) {
      if (wxWindow* window = ctrl->GetWindowFromId(active)) {
        SetSelectionToWindow(window);
      }
    }
  }
  CBarNotebookEvent notice(EVT_BARNOTEBOOK_BG_DCLICK, GetId());
  SendNotebookEvent(notice);
}

void CBarNotebook::OnChildFocusNotebook(wxChildFocusEvent& event) {
  event.Skip();
  for (wxBarFrame* frame : TabFrames()) {
    if (frame->m_tabs->IsDragging()) {
      return;
    }
  }
  // The focus went into one of our pages: select it by its page id.
  wxWindow* child = event.GetWindow() ? event.GetWindow() : FindFocus();
  while (child && child->GetParent() != this) {
    child = child->GetParent();
  }
  if (!child) {
    return;
  }
  const int id = m_tabs.GetIdFromWindow(child);
  if (id != -1 && id != m_curPage) {
    SetSelection(static_cast<size_t>(id));
  }
}

void CBarNotebook::OnSize(wxSizeEvent& event) {
  UpdateHintWindowSize();
  event.Skip();
}

void CBarNotebook::OnTabButton(CBarNotebookEvent& event) {
  auto* ctrl = dynamic_cast<CBarTabCtrl*>(event.GetEventObject());
  if (!ctrl || event.GetInt() != BAR_BUTTON_CLOSE) {
    event.Skip();
    return;
  }
  // An index of the bar's plain page list, or none: then the selected row,
  // which is known by its page id.
  const int selection = event.GetSelection();
  wxWindow* window = selection == -1 ? ctrl->GetWindowFromId(ctrl->GetActivePage())
                                     : ctrl->GetWindowFromIdx(static_cast<size_t>(selection));
  if (!window) {
    return;
  }
  const int mainIndex = m_tabs.GetIdxFromWindow(window);

  CBarNotebookEvent close(EVT_BARNOTEBOOK_PAGE_CLOSE, GetId());
  close.SetSelection(mainIndex);
  close.SetOldSelection(selection);
  SendNotebookEvent(close);
  if (!close.IsAllowed()) {
    return;
  }
  if (auto* child = dynamic_cast<wxAuiMDIChildFrame*>(window)) {
    child->Close();
  } else {
    wxCHECK_RET(mainIndex != -1, "no page to delete?");
    DeletePage(static_cast<size_t>(mainIndex));
  }
  CBarNotebookEvent closed(EVT_BARNOTEBOOK_PAGE_CLOSED, GetId());
  closed.SetSelection(mainIndex);
  SendNotebookEvent(closed);
}

bool CBarNotebook::ResendFromNotebook(const CBarNotebookEvent& event, bool* allowed) {
  // The bar's index becomes the master list's.
  auto* ctrl = dynamic_cast<CBarTabCtrl*>(event.GetEventObject());
  wxWindow* window = nullptr;
  if (ctrl && event.GetSelection() >= 0) {
    window = ctrl->GetWindowFromIdx(static_cast<size_t>(event.GetSelection()));
  }
  CBarNotebookEvent again(event.GetEventType(), GetId());
  again.SetSelection(window ? m_tabs.GetIdxFromWindow(window) : -1);
  again.SetEventObject(this);
  const bool handled = GetEventHandler()->ProcessEvent(again);
  if (allowed) {
    *allowed = again.IsAllowed();
  }
  return handled;
}

void CBarNotebook::OnTabMiddleDown(CBarNotebookEvent& event) { ResendFromNotebook(event); }

void CBarNotebook::OnTabMiddleUp(CBarNotebookEvent& event) {
  bool allowed = true;
  if (ResendFromNotebook(event, &allowed) || !allowed) {
    return;
  }
  // Unhandled and not vetoed: a middle click closes the page when asked to.
  if (m_flags & BAR_NB_MIDDLE_CLICK_CLOSE) {
    CBarNotebookEvent press(EVT_BARNOTEBOOK_BUTTON, event.GetId());
    press.SetSelection(event.GetSelection());
    press.SetInt(BAR_BUTTON_CLOSE);
    press.SetEventObject(event.GetEventObject());
    OnTabButton(press);
  }
}

void CBarNotebook::OnTabRightDown(CBarNotebookEvent& event) { ResendFromNotebook(event); }

void CBarNotebook::OnTabRightUp(CBarNotebookEvent& event) { ResendFromNotebook(event); }

void CBarNotebook::AdvanceCatalogSelection(bool forward) {
  std::vector<int> ids;
  int current = -1;
  for (const CBarCatalog& catalog : m_tabs.GetCatalogs()) {
    for (const CBarNotebookPage& page : catalog.pages) {
      if (page.id == m_curPage && current == -1) {
        current = static_cast<int>(ids.size());
      }
      ids.push_back(page.id);
    }
  }
  if (ids.empty() || current == -1) {
    return;
  }
  const int count = static_cast<int>(ids.size());
  const int next = (current + (forward ? 1 : count - 1)) % count;
  SetSelection(static_cast<size_t>(ids[static_cast<size_t>(next)]));
}

void CBarNotebook::OnNavigationKeyNotebook(wxNavigationKeyEvent& event) {
  // Ctrl+Tab, Page Up and Page Down walk the pages in the bar's order.
  if (event.IsWindowChange()) {
    AdvanceCatalogSelection(event.GetDirection());
    return;
  }

  wxWindow* parent = GetParent();
  const bool forward = event.GetDirection();
  const bool fromParent = event.GetEventObject() == parent;
  const bool fromBar = event.GetEventObject() == this;

  if (fromBar && !forward) {
    // Shift+Tab on the bar leaves the notebook backwards.
    if (parent) {
      event.SetCurrentFocus(this);
      parent->HandleWindowEvent(event);
    }
    return;
  }
  if (fromParent || fromBar) {
    // Coming in: Tab from the bar, or Shift+Tab from outside, enters the
    // selected page; otherwise the notebook itself takes the focus.
    wxWindow* page = GetCurrentPage();
    if (page && (fromBar || !forward)) {
      event.SetEventObject(this);
      if (!page->HandleWindowEvent(event)) {
        page->SetFocus();
      }
    } else {
      SetFocus();
    }
    return;
  }
  // Leaving one of our pages: forwards goes on past the notebook, backwards
  // back to the notebook, which comes first.
  if (!forward) {
    SetFocus();
  } else if (parent) {
    event.SetCurrentFocus(this);
    parent->HandleWindowEvent(event);
  }
}
