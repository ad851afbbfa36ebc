/*
 * Keeps a master list of catalogs and plain pages in m_tabs and repeats each change in the bar
 * that shows them, which sits in a wxBarFrame docked by the aui manager. Selection goes by page id
 * through DoModifySelection, which sends the events, marks the row in both lists, then places the
 * windows and moves the focus. The two lists are matched by window, since their indexes may
 * differ. Emptied frames are detached at once but deleted later, from a queued call.
 */
#include "ui/controls/bar_notebook.h"

#include <wx/aui/tabmdi.h>
#include <wx/imaglist.h>

#include "ui/controls/bar_frame.h"
#include "ui/controls/bar_generic_tab_art.h"
#include "ui/controls/bar_styles.h"
#include "ui/controls/bar_tab_ctrl.h"

wxIMPLEMENT_CLASS(CBarNotebook, wxControl);

// Events of the bars, whose window ids start at BarBaseTabCtrlId.
#define FROM_BARS(type, fn) EVT_BARNOTEBOOK_RANGE(type, BarBaseTabCtrlId, BarLastTabCtrlId, fn)

// clang-format off
wxBEGIN_EVENT_TABLE(CBarNotebook, wxBookCtrlBase)
  EVT_SIZE(CBarNotebook::OnSize)
  EVT_CHILD_FOCUS(CBarNotebook::OnChildFocusNotebook)
  FROM_BARS(EVT_BARNOTEBOOK_PAGE_CHANGING, CBarNotebook::OnTabClicked)
  FROM_BARS(EVT_BARNOTEBOOK_BEGIN_DRAG, CBarNotebook::OnTabBeginDrag)
  FROM_BARS(EVT_BARNOTEBOOK_END_DRAG, CBarNotebook::OnTabEndDrag)
  FROM_BARS(EVT_BARNOTEBOOK_CANCEL_DRAG, CBarNotebook::OnTabCancelDrag)
  FROM_BARS(EVT_BARNOTEBOOK_DRAG_MOTION, CBarNotebook::OnTabDragMotion)
  FROM_BARS(EVT_BARNOTEBOOK_BUTTON, CBarNotebook::OnTabButton)
  FROM_BARS(EVT_BARNOTEBOOK_TAB_MIDDLE_DOWN, CBarNotebook::OnTabMiddleDown)
  FROM_BARS(EVT_BARNOTEBOOK_TAB_MIDDLE_UP, CBarNotebook::OnTabMiddleUp)
  FROM_BARS(EVT_BARNOTEBOOK_TAB_RIGHT_DOWN, CBarNotebook::OnTabRightDown)
  FROM_BARS(EVT_BARNOTEBOOK_TAB_RIGHT_UP, CBarNotebook::OnTabRightUp)
  FROM_BARS(EVT_BARNOTEBOOK_BG_DCLICK, CBarNotebook::OnTabBgDClick)
  EVT_NAVIGATION_KEY(CBarNotebook::OnNavigationKeyNotebook)
wxEND_EVENT_TABLE()

// clang-format on
#undef FROM_BARS

namespace {

// TabFrames skips the pane of this name, and UpdateHintWindowSize finds it by the name.
const char kDummyPane[] = "dummy";

wxBitmap ImageFromList(const wxImageList* list, int index) {
  // A missing list or an index out of range gives the null bitmap, so -1 can be passed for a row
  // without an icon.
  if (!list || index < 0 || index >= list->GetImageCount()) {
    return wxNullBitmap;
  }
  return list->GetBitmap(index);
}

}  // namespace

CBarNotebook::CBarNotebook(wxWindow* parent) {
  // InitNotebook creates a child window and hands this one to the aui manager, so it may run only
  // once the window exists.
  if (Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, BAR_NB_DEFAULT_STYLE)) {
    InitNotebook();
  }
}

CBarNotebook::~CBarNotebook() {
  // Sent first, while the bars and pages still exist for whoever handles the event.
  SendDestroyEvent();
  // Everything goes: frames with catalogs too, and with them their bars.
  for (wxBarFrame* frame : TabFrames()) {
    // The pane goes before the frame, so the manager isn't left with a pointer to a deleted
    // window.
    m_mgr.DetachPane(frame);
    delete frame;
  }
  // The queued call may not run any more once the notebook is going away, so frames still waiting
  // are deleted here.
  DeleteRetiredFrames();
  // The aui manager must let go of its managed window before that window is destroyed.
  m_mgr.UnInit();
}

bool CBarNotebook::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style) {
  return wxBookCtrlBase::Create(parent, id, pos, size, style, "control");
}

void CBarNotebook::InitNotebook() {
  SetName("CBarNotebook");
  m_curPage = -1;
  m_tabIdCounter = BarBaseTabCtrlId;
  m_flags = BAR_NB_DEFAULT_STYLE;
  m_tabCtrlHeight = BarWidth;
  m_normalFont = *wxNORMAL_FONT;
  m_selectedFont = *wxNORMAL_FONT;

  // The master art has to be in place before the first bar is made, because NewTabCtrl clones it.
  SetArtProvider(new CBarGenericTabArt);

  m_dummyWnd = new wxWindow(this, wxID_ANY, wxPoint(0, 0), wxSize(0, 0), 0, "panel");
  m_dummyWnd->SetSize(200, 200);
  m_dummyWnd->Show(false);

  m_mgr.SetManagedWindow(this);
  m_mgr.SetFlags(wxAUI_MGR_DEFAULT);
  // Lets a dock take the whole width or height; by default the aui manager holds it to a fraction
  // of the window.
  m_mgr.SetDockSizeConstraint(1.0, 1.0);
  m_mgr.AddPane(m_dummyWnd, wxAuiPaneInfo().Name(kDummyPane).Bottom().CaptionVisible(false).Show(false));
  m_mgr.Update();
}

// Returns a snapshot, so callers can detach or delete frames while they walk through it. Retired
// frames are not in it, as their panes are already detached.
std::vector<wxBarFrame*> CBarNotebook::TabFrames() {
  std::vector<wxBarFrame*> frames;
  wxAuiPaneInfoArray& panes = m_mgr.GetAllPanes();
  for (size_t i = 0; i < panes.GetCount(); ++i) {
    if (panes[i].name == kDummyPane) {
      continue;
    }
    if (auto* frame = dynamic_cast<wxBarFrame*>(panes[i].window)) {
      frames.push_back(frame);
    }
  }
  return frames;
}

wxBarFrame* CBarNotebook::GetTabFrameFromTabCtrl(wxWindow* tabCtrl) {
  for (wxBarFrame* frame : TabFrames()) {
    if (frame->m_tabs == tabCtrl) {
      return frame;
    }
  }
  return nullptr;
}

// Bar ids count up from BarBaseTabCtrlId because the event table catches the bars by that id
// range. Each bar gets its own clone of the art, which lets the selected font differ from bar to
// bar. The frame deletes the bar in its destructor.
CBarTabCtrl* CBarNotebook::NewTabCtrl(wxBarFrame* frame) {
  frame->m_tabCtrlHeight = m_tabCtrlHeight;
  frame->m_tabs = new CBarTabCtrl(this, m_tabIdCounter++);
  frame->m_tabs->SetFlags(m_flags);
  frame->m_tabs->SetArtProvider(m_tabs.GetArtProvider()->Clone());
  return frame->m_tabs;
}

// Doesn't return null: without a selected row it falls back to the first frame's bar, and without
// a frame it makes one and docks it in the centre.
CBarTabCtrl* CBarNotebook::GetActiveTabCtrl() {
  // The selection is a page id: the bar that holds the selected row.
  if (wxWindow* selected = GetCurrentPage()) {
    CBarTabCtrl* ctrl = nullptr;
    int pageId = -1;
    if (FindTab(selected, &ctrl, &pageId)) {
      return ctrl;
    }
  }
  const std::vector<wxBarFrame*> frames = TabFrames();
  if (!frames.empty()) {
    return frames.front()->m_tabs;
  }
  auto* frame = new wxBarFrame;
  // The bar is made before the manager's update, since a frame without a bar skips its sizing.
  CBarTabCtrl* ctrl = NewTabCtrl(frame);
  m_mgr.AddPane(frame, wxAuiPaneInfo().Centre().CaptionVisible(false));
  m_mgr.Update();
  return ctrl;
}

bool CBarNotebook::FindTab(wxWindow* page, CBarTabCtrl** ctrl, int* pageId) {
  for (wxBarFrame* frame : TabFrames()) {
    if (const CBarNotebookPage* record = frame->m_tabs->FindPage(page)) {
      *ctrl = frame->m_tabs;
      *pageId = record->id;
      return true;
    }
  }
  return false;
}

// The index found counts within the bar's own list and need not match the one in m_tabs. Both
// results are left untouched when no bar has the page.
bool CBarNotebook::FindPlainTab(wxWindow* page, CBarTabCtrl** ctrl, int* index) {
  for (wxBarFrame* frame : TabFrames()) {
    const int found = frame->m_tabs->GetIdxFromWindow(page);
    if (found != -1) {
      *ctrl = frame->m_tabs;
      *index = found;
      return true;
    }
  }
  return false;
}

// The point is in the notebook's client coordinates, like the m_tab_rect it is compared with.
CBarTabCtrl* CBarNotebook::GetTabCtrlFromPoint(const wxPoint& pt) {
  for (wxBarFrame* frame : TabFrames()) {
    if (frame->m_tab_rect.Contains(pt)) {
      return frame->m_tabs;
    }
  }
  return nullptr;
}

void CBarNotebook::DoSizing() {
  for (wxBarFrame* frame : TabFrames()) {
    frame->DoSizing();
  }
}

void CBarNotebook::DoThaw() {
  // The frames ignored sizing while frozen. The freeze count is already zero when wxWidgets calls
  // this, so the placement now takes effect.
  DoSizing();
  wxBookCtrlBase::DoThaw();
}

// The bar may still be handling the event that led here, so it is only hidden and put on a list.
// One call per batch is enough: it is queued when the list goes from empty to one frame, and it
// deletes those added until it runs.
void CBarNotebook::DeleteTabFrame(wxBarFrame* frame) {
  m_mgr.DetachPane(frame);
  frame->m_tabs->Hide();
  if (m_retiredFrames.empty()) {
    CallAfter(&CBarNotebook::DeleteRetiredFrames);
  }
  m_retiredFrames.push_back(frame);
}

void CBarNotebook::DeleteRetiredFrames() {
  for (wxBarFrame* frame : m_retiredFrames) {
    delete frame;
  }
  m_retiredFrames.clear();
}

void CBarNotebook::RemoveEmptyTabFrames() {
  // A bar with catalogs is never empty, even with no plain page.
  for (wxBarFrame* frame : TabFrames()) {
    if (frame->m_tabs->GetPageCount() == 0 && frame->m_tabs->GetCatalogCount() == 0) {
      DeleteTabFrame(frame);
    }
  }
  // Listed again, because the loop above may have taken frames away. If the centre pane was among
  // them, the first frame left moves there and fills the freed space.
  const std::vector<wxBarFrame*> frames = TabFrames();
  bool haveCentre = false;
  for (wxBarFrame* frame : frames) {
    haveCentre = haveCentre || m_mgr.GetPane(frame).dock_direction == wxAUI_DOCK_CENTRE;
  }
  if (!haveCentre && !frames.empty()) {
    m_mgr.GetPane(frames.front()).Centre();
  }
  m_mgr.Update();
}

void CBarNotebook::UpdateHintWindowSize() {
  const wxSize size = CalculateNewSplitSize();
  wxAuiPaneInfo& info = m_mgr.GetPane(kDummyPane);
  // For an unknown name GetPane returns a shared null pane, which must not be written to.
  if (info.IsOk()) {
    info.MinSize(size);
    info.BestSize(size);
    m_dummyWnd->SetSize(size);
  }
}

// With one frame the size is half the client area, so 800 x 600 gives 400 x 300; from two frames
// on it is 180 x 180.
wxSize CBarNotebook::CalculateNewSplitSize() {
  if (TabFrames().size() >= 2) {
    return wxSize(180, 180);
  }
  wxSize size = GetClientSize();
  size.x /= 2;
  size.y /= 2;
  return size;
}

// Returning false makes SetArtProvider hand the new art to the bars itself.
bool CBarNotebook::UpdateTabCtrlHeight() { return false; }

int CBarNotebook::CalculateTabCtrlHeight() {
  if (m_requestedTabCtrlHeight != -1) {
    return m_requestedTabCtrlHeight;
  }
  return m_tabs.GetArtProvider()->GetBestTabCtrlSize(this, m_tabs.GetPages(), m_requestedBmpSize);
}

void CBarNotebook::SetUniformBitmapSize(const wxSize& size) { m_requestedBmpSize = size; }

void CBarNotebook::SetTabCtrlHeight(int height) { m_requestedTabCtrlHeight = height; }

void CBarNotebook::SetArtProvider(CBarTabArt* art) {
  m_tabs.SetArtProvider(art);
  if (!UpdateTabCtrlHeight()) {
    for (wxBarFrame* frame : TabFrames()) {
      // The bars get clones, and the art passed in stays with m_tabs as the master for bars made
      // later.
      frame->m_tabs->SetArtProvider(art->Clone());
      frame->m_tabs->DoLayout();
      frame->m_tabs->Refresh();
    }
  }
}

void CBarNotebook::SetWindowStyleFlag(long style) {
  wxBookCtrlBase::SetWindowStyleFlag(style);
  m_flags = static_cast<unsigned int>(style);
  // Before InitNotebook has set the managed window there are no bars to update, and storing the
  // flags is enough.
  if (m_mgr.GetManagedWindow() != this) {
    return;
  }
  for (wxBarFrame* frame : TabFrames()) {
    // The flags go first because the frame's DoSizing reads from them which side the bar is on.
    frame->m_tabs->SetFlags(m_flags);
    frame->DoSizing();
    frame->m_tabs->Refresh();
    frame->m_tabs->Update();
  }
}

bool CBarNotebook::SetFont(const wxFont& font) {
  const bool result = wxBookCtrlBase::SetFont(font);
  m_normalFont = font;
  m_selectedFont = font.Bold();
  m_tabs.GetArtProvider()->SetNormalFont(m_normalFont);
  m_tabs.GetArtProvider()->SetSelectedFont(m_selectedFont);
  // Rows are measured in bold, normally the wider face, so a row has room for its caption when it
  // becomes selected.
  m_tabs.GetArtProvider()->SetMeasuringFont(m_selectedFont);
  // The bars draw with clones of the master art: they take the fonts too,
  // and lay their rows out again at the new font's height.
  CBarTabCtrl* selectedCtrl = nullptr;
  int pageId = -1;
  if (wxWindow* selected = GetCurrentPage()) {
    FindTab(selected, &selectedCtrl, &pageId);
  }
  for (wxBarFrame* frame : TabFrames()) {
    CBarTabArt* art = frame->m_tabs->GetArtProvider();
    art->SetNormalFont(m_normalFont);
    // Only the bar with the selected row gets the bold font, the same rule DoModifySelection
    // applies after a change.
    art->SetSelectedFont(frame->m_tabs == selectedCtrl ? m_selectedFont : m_normalFont);
    art->SetMeasuringFont(m_selectedFont);
    frame->m_tabs->DoLayout();
    frame->m_tabs->Refresh();
  }
  return result;
}

bool CBarNotebook::AddCatalog(size_t index, const wxString& caption, const wxBitmap& bitmap,
                              wxImageList* imageList) {
  CBarCatalog catalog;
  catalog.caption = caption;
  catalog.bitmap = bitmap;
  // Only the pointer is kept, and AddCatalogPageByImage reads it later, so the list must still
  // exist by then.
  catalog.imageList = imageList;
  m_tabs.AddCatalog(catalog, index);
  GetActiveTabCtrl()->AddCatalog(catalog, index);
  UpdateTabCtrlHeight();
  DoSizing();
  return true;
}

bool CBarNotebook::AddCatalogPage(size_t catalogIndex, int pageId, wxWindow* page, const wxString& caption,
                                  const wxBitmap& bitmap) {
  wxCHECK_MSG(page, false, "page pointer must be non-NULL");
  // Without a catalog the page would be kept nowhere.
  if (m_tabs.GetCatalogCount() == 0) {
    return false;
  }
  page->Reparent(this);

  CBarNotebookPage info;
  // The id comes from the caller and must be unique, because selection looks the window up by id
  // alone. It can't be -1, which stands for no selection.
  info.id = pageId;
  info.window = page;
  info.caption = caption;
  info.bitmap = bitmap;
  m_tabs.AddCatalogPage(catalogIndex, info);
  GetActiveTabCtrl()->AddCatalogPage(catalogIndex, info);

  // A new row isn't selected, so its window stays hidden until a selection brings it up.
  page->Hide();
  UpdateTabCtrlHeight();
  DoSizing();
  return true;
}

bool CBarNotebook::AddCatalogPageByImage(size_t catalogIndex, int pageId, wxWindow* page, const wxString& caption,
                                         int imageIndex) {
  // Checked before the catalog is read, not after.
  wxCHECK_MSG(catalogIndex < m_tabs.GetCatalogCount(), false, "Invalid catalog index");
  const CBarCatalog* catalog = m_tabs.GetCatalog(catalogIndex);
  return AddCatalogPage(catalogIndex, pageId, page, caption, ImageFromList(catalog->imageList, imageIndex));
}

// Takes the id given to AddCatalogPage, not an index, and asks the event handlers first;
// ChangeSelection does the same without events.
int CBarNotebook::SetSelection(size_t pageId) { return DoModifySelection(static_cast<int>(pageId), true); }

int CBarNotebook::ChangeSelection(size_t pageId) { return DoModifySelection(static_cast<int>(pageId), false); }

wxWindow* CBarNotebook::GetCurrentPage() const {
  return m_curPage == -1 ? nullptr : m_tabs.GetWindowFromId(m_curPage);
}

void CBarNotebook::SetSelectionToWindow(wxWindow* window) {
  const int id = m_tabs.GetIdFromWindow(window);
  wxCHECK_RET(id != -1, "invalid notebook page");
  // The parent hears about the focus before the selection changes, so it can take note of this
  // notebook first.
  if (GetParent()) {
    wxChildFocusEvent focus(this);
    GetParent()->GetEventHandler()->ProcessEvent(focus);
  }
  DoModifySelection(id, true);
}

void CBarNotebook::SendNotebookEvent(CBarNotebookEvent& event) {
  event.SetEventObject(this);
  GetEventHandler()->ProcessEvent(event);
}

// Returns the id selected before, or the current one when nothing changes: an unknown id, the same
// page or a veto. With 3 selected, asking for 7 gives 3 whether the change goes through or is
// vetoed, so the result doesn't tell the two apart.
int CBarNotebook::DoModifySelection(int pageId, bool events) {
  wxWindow* window = m_tabs.GetWindowFromId(pageId);
  if (!window) {
    return m_curPage;
  }

  CBarTabCtrl* ctrl = nullptr;
  int ctrlPageId = -1;
  if (pageId == m_curPage) {
    // Pressing the selected row again only gives the bar the focus.
    if (FindTab(window, &ctrl, &ctrlPageId) && FindFocus() != ctrl) {
      ctrl->SetFocus();
    }
    return m_curPage;
  }

  CBarNotebookEvent event(EVT_BARNOTEBOOK_PAGE_CHANGING, GetId());
  event.SetSelection(pageId);
  event.SetOldSelection(m_curPage);
  if (events) {
    SendNotebookEvent(event);
    if (!event.IsAllowed()) {
      return m_curPage;
    }
  }

  const int old = m_curPage;
  // Set before the changed event goes out, so a handler that calls GetCurrentPage gets the new
  // page. The bar's own row is marked only afterwards.
  m_curPage = pageId;
  if (events) {
    // The same event object is sent again, so it still carries the new and the old id.
    event.SetEventType(EVT_BARNOTEBOOK_PAGE_CHANGED);
    SendNotebookEvent(event);
  }

  if (!FindTab(window, &ctrl, &ctrlPageId)) {
    return m_curPage;
  }
  m_tabs.SetActivePage(window);
  ctrl->SetActivePage(ctrl->GetWindowFromId(ctrlPageId));
  // Pages are placed before DoShowHide, so the new one already has its final size and position.
  DoSizing();
  ctrl->DoShowHide();
  ctrl->MakeTabVisible(ctrl->GetIdxFromWindow(window), ctrl);
  for (wxBarFrame* frame : TabFrames()) {
    frame->m_tabs->GetArtProvider()->SetSelectedFont(frame->m_tabs == ctrl ? m_selectedFont : m_normalFont);
    frame->m_tabs->Refresh();
  }
  // The focus goes to the page unless the bar has it, so someone moving through the rows by
  // keyboard stays in the bar. A page not visible on screen gets no focus.
  if (window->IsShownOnScreen() && FindFocus() != ctrl) {
    window->SetFocus();
  }
  return old;
}

bool CBarNotebook::AddPage(wxWindow* page, const wxString& caption, bool select, const wxBitmap& bitmap) {
  return InsertPage(GetPageCount(), page, caption, select, bitmap);
}

bool CBarNotebook::AddPage(wxWindow* page, const wxString& text, bool select, int imageId) {
  return InsertPage(GetPageCount(), page, text, select, imageId);
}

bool CBarNotebook::InsertPage(size_t index, wxWindow* page, const wxString& text, bool select, int imageId) {
  return InsertPage(index, page, text, select, ImageFromList(GetImageList(), imageId));
}

bool CBarNotebook::InsertPage(size_t index, wxWindow* page, const wxString& caption, bool, const wxBitmap& bitmap) {
  wxCHECK_MSG(page, false, "page pointer must be non-NULL");
  page->Reparent(this);

  CBarNotebookPage info;
  info.window = page;
  info.caption = caption;
  info.bitmap = bitmap;
  m_tabs.InsertPage(page, info, index);
  CBarTabCtrl* active = GetActiveTabCtrl();
  // The bar's list can be shorter than the master list, so an index past its end means appending.
  if (index >= active->GetPageCount()) {
    active->AddPage(page, info);
  } else {
    active->InsertPage(page, info, index);
  }

  // The bar draws catalogs only: a plain page has no row, is never
  // selected, and stays hidden.
  page->Hide();
  UpdateTabCtrlHeight();
  DoSizing();
  return true;
}

bool CBarNotebook::RemovePage(size_t index) {
  if (index >= m_tabs.GetPageCount()) {
    return false;
  }
  wxWindow* window = m_tabs.GetWindowFromIdx(index);
  CBarTabCtrl* ctrl = nullptr;
  int ctrlIndex = -1;
  if (!FindPlainTab(window, &ctrl, &ctrlIndex)) {
    return false;
  }
  // The selection is a page id: the page removed was the selected one only
  // when its window is the selected window, whatever its index.
  const bool wasSelected = window == GetCurrentPage();
  // Both removals come after the test above, since GetCurrentPage resolves the selected id through
  // m_tabs.
  ctrl->RemovePage(window);
  m_tabs.RemovePage(window);
  RemoveEmptyTabFrames();

  if (wasSelected) {
    // Also serves as the loop's stop sign: a row that gets selected changes it and ends the
    // search, while a vetoed one leaves it at -1 and the next row is tried.
    m_curPage = -1;
    for (const CBarCatalog& catalog : m_tabs.GetCatalogs()) {
      for (const CBarNotebookPage& row : catalog.pages) {
        if (m_curPage == -1 && row.window && row.window != window) {
          SetSelectionToWindow(row.window);
        }
      }
    }
  }
  DoSizing();
  return true;
}

bool CBarNotebook::DeletePage(size_t index) {
  if (index >= m_tabs.GetPageCount()) {
    return false;
  }
  wxWindow* window = m_tabs.GetWindowFromIdx(index);
  window->Show(false);
  if (!RemovePage(index)) {
    return false;
  }
  // An aui MDI child goes on the pending list, which wxWidgets empties in idle time, so it
  // outlives the current event.
  if (dynamic_cast<wxAuiMDIChildFrame*>(window)) {
    wxPendingDelete.Append(window);
  } else {
    window->Destroy();
  }
  return true;
}

bool CBarNotebook::DeleteAllPages() {
  while (GetPageCount() > 0) {
    // Removes plain pages only and leaves the catalog rows. Stopping at the first failure keeps
    // the loop from running forever on a page that won't go.
    if (!DeletePage(0)) {
      return false;
    }
  }
  return true;
}

size_t CBarNotebook::GetPageCount() const { return m_tabs.GetPageCount(); }

wxWindow* CBarNotebook::GetPage(size_t index) const {
  wxCHECK_MSG(index < m_tabs.GetPageCount(), nullptr, "page_idx < m_tabs.GetPageCount()");
  return m_tabs.GetWindowFromIdx(index);
}

bool CBarNotebook::UpdatePlainPage(size_t index, const std::function<void(CBarNotebookPage&)>& change) {
  if (index >= m_tabs.GetPageCount()) {
    return false;
  }
  // The master record and the bar's copy of it.
  CBarNotebookPage* page = m_tabs.GetPage(index);
  // The change is applied twice, once to each record, so the function passed in must do the same
  // on both calls and not use up what it captured.
  change(*page);
  CBarTabCtrl* ctrl = nullptr;
  int ctrlIndex = -1;
  // Looked up by window, as the bar may hold the page at another index. If no bar has it, the
  // master record alone changes and the result is still true.
  if (FindPlainTab(page->window, &ctrl, &ctrlIndex)) {
    change(*ctrl->GetPage(static_cast<size_t>(ctrlIndex)));
    ctrl->Refresh();
    ctrl->Update();
  }
  return true;
}

bool CBarNotebook::SetPageText(size_t index, const wxString& text) {
  return UpdatePlainPage(index, [&](CBarNotebookPage& page) { page.caption = text; });
}

wxString CBarNotebook::GetPageText(size_t index) const {
  if (index >= m_tabs.GetPageCount()) {
    return wxString();
  }
  return m_tabs.GetPages()[index].caption;
}

bool CBarNotebook::SetPageBitmap(size_t index, const wxBitmap& bitmap) {
  return UpdatePlainPage(index, [&](CBarNotebookPage& page) { page.bitmap = bitmap; });
}

bool CBarNotebook::SetPageImage(size_t index, int imageId) {
  // An image id outside the list clears the page's bitmap.
  return SetPageBitmap(index, ImageFromList(GetImageList(), imageId));
}

int CBarNotebook::GetPageImage(size_t) const {
  wxFAIL_MSG("Not implemented for CBarNotebook");
  return -1;
}

void CBarNotebook::SetPageSize(const wxSize&) { wxFAIL_MSG("Not implemented for CBarNotebook"); }

int CBarNotebook::HitTest(const wxPoint&, long*) const {
  wxFAIL_MSG("Not implemented for CBarNotebook");
  return -1;
}
