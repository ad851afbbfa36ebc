/*
 * Keeps one bar's catalogs and their rows, stacks them from top to bottom, draws them and answers
 * which one lies under a point. Data flows one way: DoLayout turns the container rectangle into
 * each catalog's bands, Render draws from those bands and records where the rows and glyphs
 * landed, and the hit tests read what Render last recorded. After a change of size, rows or
 * collapsed state the order is therefore layout, paint, then hit testing. The selection lives in
 * the catalogs' rows and goes by page id, while m_pages is a separate plain list addressed by
 * index.
 */
#include "ui/controls/bar_tab_container.h"

#include <wx/dcmemory.h>
#include <wx/window.h>

#include <algorithm>

#include "ui/controls/bar_generic_tab_art.h"
#include "ui/controls/bar_styles.h"
#include "ui/controls/resource_images.h"

namespace {

// Header band and gaps of the layout: a catalog is 60 pixels high collapsed,
// 64 expanded without rows, and 62 plus one pitch a row with rows.
constexpr int kLayoutTop = 2;
constexpr int kCatalogMargin = 10;
constexpr int kCatalogHeight = 60;
// Header offset plus header height gives the collapsed height, 12 + 48 = 60; change one and the
// others have to follow.
constexpr int kHeaderOffset = 12;
constexpr int kHeaderHeight = 48;
constexpr int kEmptyCatalogHeight = 64;
// Has to equal the first row's place in Render, header bottom plus 2 (12 + 48 + 2), or rows can be
// drawn outside the height reserved for them.
constexpr int kRowsOffset = 62;
constexpr int kCatalogGap = 4;

}  // namespace

// Starts with all four buttons although m_flags is 0; the first SetFlags replaces them with the
// ones its bits ask for.
CBarTabContainer::CBarTabContainer() : m_art(new CBarGenericTabArt) {
  AddButton(BAR_BUTTON_LEFT, wxLEFT);
  AddButton(BAR_BUTTON_RIGHT, wxRIGHT);
  AddButton(BAR_BUTTON_WINDOWLIST, wxRIGHT);
  AddButton(BAR_BUTTON_CLOSE, wxRIGHT);
}

CBarTabContainer::~CBarTabContainer() { delete m_art; }

// Null is accepted: the methods here that use the art test it first. The flags are passed on
// because a new art has not seen the earlier SetFlags.
void CBarTabContainer::SetArtProvider(CBarTabArt* art) {
  delete m_art;
  m_art = art;
  if (m_art) {
    m_art->SetFlags(m_flags);
  }
}

void CBarTabContainer::LoadButtonImages() {
  m_bmpCollapsed = TrxLoadBitmap("BAR_GLYPH_COLLAPSED");
  m_bmpCollapsedHover = TrxLoadBitmap("BAR_GLYPH_COLLAPSED_HOVER");
  m_bmpExpanded = TrxLoadBitmap("BAR_GLYPH_EXPANDED");
  m_bmpExpandedHover = TrxLoadBitmap("BAR_GLYPH_EXPANDED_HOVER");
}

void CBarTabContainer::SetFlags(unsigned int flags) {
  m_flags = flags;
  RemoveButton(BAR_BUTTON_LEFT);
  RemoveButton(BAR_BUTTON_RIGHT);
  RemoveButton(BAR_BUTTON_WINDOWLIST);
  RemoveButton(BAR_BUTTON_CLOSE);
  if (flags & BAR_NB_SCROLL_BUTTONS) {
    AddButton(BAR_BUTTON_LEFT, wxLEFT);
    AddButton(BAR_BUTTON_RIGHT, wxRIGHT);
  }
  if (flags & BAR_NB_WINDOWLIST_BUTTON) {
    AddButton(BAR_BUTTON_WINDOWLIST, wxRIGHT);
  }
  if (flags & BAR_NB_CLOSE_BUTTON) {
    AddButton(BAR_BUTTON_CLOSE, wxRIGHT);
  }
  if (m_art) {
    m_art->SetFlags(flags);
  }
}

void CBarTabContainer::AddButton(int id, int location) {
  CBarTabContainerButton button;
  button.id = id;
  button.location = location;
  m_buttons.Add(button);
}

void CBarTabContainer::RemoveButton(int id) {
  for (size_t i = 0; i < m_buttons.GetCount(); ++i) {
    if (m_buttons[i].id == id) {
      // Comes before the removal: RemoveAt deletes the record, and the tab control compares this
      // pointer with the ones it keeps.
      OnButtonRemoved(&m_buttons[i]);
      m_buttons.RemoveAt(i);
      return;
    }
  }
}

bool CBarTabContainer::AddCatalog(const CBarCatalog& catalog, size_t index) {
  m_catalogs.Insert(catalog, index);
  return true;
}

CBarCatalog* CBarTabContainer::GetCatalog(size_t index) {
  wxCHECK_MSG(index < m_catalogs.GetCount(), nullptr, "Invalid catalog index");
  return &m_catalogs[index];
}

const CBarCatalog* CBarTabContainer::GetCatalog(size_t index) const {
  wxCHECK_MSG(index < m_catalogs.GetCount(), nullptr, "Invalid catalog index");
  return &m_catalogs[index];
}

bool CBarTabContainer::AddCatalogPage(size_t catalogIndex, const CBarNotebookPage& page) {
  if (m_catalogs.IsEmpty()) {
    return false;
  }
  // The empty case had to leave above, since 0 - 1 in size_t would wrap to a huge index. With
  // three catalogs, index 7 becomes 2, the last.
  const size_t index = std::min(catalogIndex, m_catalogs.GetCount() - 1);
  m_catalogs[index].pages.Add(page);
  return true;
}

// Goes through every row instead of stopping at the match, since the old selection has to be
// cleared too. A window that no row has leaves nothing selected and gives false. DoShowHide shows
// and hides the windows afterwards.
bool CBarTabContainer::SetActivePage(wxWindow* window) {
  bool found = false;
  for (CBarCatalog& catalog : m_catalogs) {
    for (CBarNotebookPage& page : catalog.pages) {
      page.active = page.window == window;
      found = found || page.active;
    }
  }
  return found;
}

int CBarTabContainer::GetActivePage() const {
  for (const CBarCatalog& catalog : m_catalogs) {
    for (const CBarNotebookPage& page : catalog.pages) {
      if (page.active) {
        return page.id;
      }
    }
  }
  return -1;
}

wxWindow* CBarTabContainer::GetWindowFromId(int id) const {
  for (const CBarCatalog& catalog : m_catalogs) {
    for (const CBarNotebookPage& page : catalog.pages) {
      if (page.id == id) {
        return page.window;
      }
    }
  }
  return nullptr;
}

int CBarTabContainer::GetIdFromWindow(const wxWindow* window) const {
  for (const CBarCatalog& catalog : m_catalogs) {
    for (const CBarNotebookPage& page : catalog.pages) {
      if (page.window == window) {
        return page.id;
      }
    }
  }
  return -1;
}

CBarNotebookPage* CBarTabContainer::FindPage(const wxWindow* window) {
  for (CBarCatalog& catalog : m_catalogs) {
    for (CBarNotebookPage& page : catalog.pages) {
      if (page.window == window) {
        return &page;
      }
    }
  }
  return nullptr;
}

bool CBarTabContainer::AddPage(wxWindow* window, const CBarNotebookPage& info) {
  return InsertPage(window, info, m_pages.GetCount());
}

bool CBarTabContainer::InsertPage(wxWindow* window, const CBarNotebookPage& info, size_t index) {
  CBarNotebookPage page = info;
  page.window = window;
  m_pages.Insert(page, index);
  if (m_art) {
    m_art->SetSizingInfo(m_rect.GetSize(), m_pages.GetCount());
  }
  return true;
}

// newIndex counts in the list without the page: in A, B, C, moving A to 1 gives B, A, C, and 2 or
// more puts it last.
bool CBarTabContainer::MovePage(wxWindow* window, size_t newIndex) {
  const int index = GetIdxFromWindow(window);
  if (index == -1) {
    return false;
  }
  // A copy, because RemoveAt deletes the record; the insert makes a new one, so pointers to the
  // old record are no longer valid.
  const CBarNotebookPage page = m_pages[static_cast<size_t>(index)];
  m_pages.RemoveAt(static_cast<size_t>(index));
  m_pages.Insert(page, newIndex);
  return true;
}

bool CBarTabContainer::RemovePage(wxWindow* window) {
  const int index = GetIdxFromWindow(window);
  if (index == -1) {
    return false;
  }
  m_pages.RemoveAt(static_cast<size_t>(index));
  if (m_art) {
    m_art->SetSizingInfo(m_rect.GetSize(), m_pages.GetCount());
  }
  return true;
}

CBarNotebookPage* CBarTabContainer::GetPage(size_t index) {
  wxCHECK_MSG(index < m_pages.GetCount(), nullptr, "Invalid Page index");
  return &m_pages[index];
}

wxWindow* CBarTabContainer::GetWindowFromIdx(size_t index) const {
  return index < m_pages.GetCount() ? m_pages[index].window : nullptr;
}

int CBarTabContainer::GetIdxFromWindow(const wxWindow* window) const {
  for (size_t i = 0; i < m_pages.GetCount(); ++i) {
    if (m_pages[i].window == window) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool CBarTabContainer::HasScrollButtons() const {
  for (const CBarTabContainerButton& button : m_buttons) {
    if (button.id == BAR_BUTTON_LEFT || button.id == BAR_BUTTON_RIGHT) {
      return true;
    }
  }
  return false;
}

bool CBarTabContainer::IsTabVisible(int tabPage, int tabOffset, wxDC* dc, wxWindow* wnd) {
  if (!dc || !dc->IsOk() || !m_art) {
    return false;
  }
  if (tabPage < 0 || static_cast<size_t>(tabPage) >= m_pages.GetCount()) {
    return false;
  }
  if (!HasScrollButtons()) {
    return true;
  }
  if (tabPage < tabOffset) {
    return false;
  }
  // Widths come with each page's close-button record; a container without
  // them (the bar never keeps any) has nothing to scroll.
  if (m_tabCloseButtons.GetCount() < m_pages.GetCount()) {
    return true;
  }
  int available = m_rect.width;
  for (const CBarTabContainerButton& button : m_buttons) {
    if (!(button.curState & BAR_BUTTON_STATE_HIDDEN)) {
      available -= button.rect.width;
    }
  }
  int used = m_art->GetIndentSize();
  for (int i = tabOffset; i <= tabPage; ++i) {
    const CBarNotebookPage& page = m_pages[static_cast<size_t>(i)];
    int extent = 0;
    used += m_art->GetTabSize(*dc, wnd, page.caption, page.bitmap, page.active,
                              m_tabCloseButtons[static_cast<size_t>(i)].curState, &extent)
                .x;
  }
  return used <= available;
}

void CBarTabContainer::MakeTabVisible(int tabPage, wxWindow* wnd) {
  if (!wnd || tabPage < 0 || static_cast<size_t>(tabPage) >= m_pages.GetCount()) {
    return;
  }
  wxBitmap probe(1, 1);
  wxMemoryDC dc(probe);
  if (IsTabVisible(tabPage, static_cast<int>(m_tabOffset), &dc, wnd)) {
    return;
  }
  // Moves the offset back from the page itself until the page no longer fits; the offset after
  // that one is kept. If page 5 fits from 5, 4 and 3 but not from 2, the offset becomes 3.
  for (int offset = tabPage; offset >= 0; --offset) {
    if (!IsTabVisible(tabPage, offset, &dc, wnd)) {
      m_tabOffset = static_cast<size_t>(offset + 1);
      wnd->Refresh();
      return;
    }
  }
}

int CBarTabContainer::RowPitch(int extent) { return std::max(extent, BarRowHeight) + BarRowGap; }

int CBarTabContainer::MeasureRowExtent(wxDC& dc, const CBarNotebookPage& page) {
  int extent = BarRowHeight;
  if (m_art) {
    m_art->GetTabSize(dc, nullptr, page.caption, page.bitmap, page.active, BAR_BUTTON_STATE_HIDDEN, &extent);
  }
  return extent;
}

void CBarTabContainer::DoLayout() {
  // Rows take the height the art measures them at, so the layout reserves
  // what the drawing will use whatever the font.
  wxBitmap probe(1, 1);
  wxMemoryDC dc(probe);
  const int width = m_rect.width - 2 * kCatalogMargin;
  int y = kLayoutTop;
  for (CBarCatalog& catalog : m_catalogs) {
    int height = kCatalogHeight;
    if (!catalog.collapsed) {
      if (catalog.pages.IsEmpty()) {
        height = kEmptyCatalogHeight;
      } else {
        height = kRowsOffset;
        for (const CBarNotebookPage& page : catalog.pages) {
          height += RowPitch(MeasureRowExtent(dc, page));
        }
      }
    }
    // With three rows of 24 in the first catalog, the height is 62 + 3 * 26 = 140, the header
    // starts at 14 and the next catalog at 2 + 140 + 4 = 146.
    catalog.rect = wxRect(kCatalogMargin, y, width, height);
    catalog.headerRect = wxRect(kCatalogMargin, y + kHeaderOffset, width, kHeaderHeight);
    y += height + kCatalogGap;
  }
}

const wxBitmap& CBarTabContainer::GlyphFor(const CBarCatalog& catalog) const {
  if (catalog.collapsed) {
    return catalog.hover ? m_bmpCollapsedHover : m_bmpCollapsed;
  }
  return catalog.hover ? m_bmpExpandedHover : m_bmpExpanded;
}

void CBarTabContainer::Render(wxDC* rawDC, wxWindow* wnd) {
  if (!rawDC || !rawDC->IsOk() || !m_art) {
    return;
  }
  if (m_rect.width <= 0 || m_rect.height <= 0) {
    return;
  }
  // Everything is drawn off screen and copied in one go, so no half-painted bar is seen. The
  // layout direction is taken from the target so that right-to-left drawing matches it.
  wxMemoryDC dc;
  dc.SetLayoutDirection(rawDC->GetLayoutDirection());
  wxBitmap bmp;
  bmp.Create(m_rect.width, m_rect.height, *rawDC);
  dc.SelectObject(bmp);
  if (!dc.IsOk()) {
    return;
  }

  m_art->DrawBackground(dc, wnd, m_rect);
  for (CBarCatalog& catalog : m_catalogs) {
    m_art->DrawCatalog(dc, wnd, catalog, GlyphFor(catalog), &catalog.buttonRect);
    // The rows of a collapsed catalog keep the rectangles of their last drawing, which is why the
    // row hit tests skip collapsed catalogs.
    if (catalog.collapsed) {
      continue;
    }
    int top = catalog.headerRect.y + catalog.headerRect.height + 2;
    for (CBarNotebookPage& page : catalog.pages) {
      // The row is offered what is left of its catalog, less the 2-pixel gap after the last row.
      // In a catalog at y 2 and 140 high, rows of 24 start at 64, 90 and 116, and the heights
      // offered are 76, 50 and 24.
      const wxRect inRect(catalog.rect.x, top, catalog.rect.width, catalog.rect.GetBottom() + 1 - top - 2);
      wxRect closeRect;
      int extent = 0;
      m_art->DrawTab(dc, wnd, page, inRect, BAR_BUTTON_STATE_HIDDEN, &page.rect, &closeRect, &extent);
      top += RowPitch(extent);
    }
  }

  rawDC->Blit(m_rect.x, m_rect.y, m_rect.width, m_rect.height, &dc, 0, 0, wxCOPY, false);
  // bmp is declared after dc and so destroyed first; it has to be out of the context by then.
  dc.SelectObject(wxNullBitmap);
}

// Tests the glyphs, not the whole header band, and leaves hit alone on a miss, so callers set it
// to null beforehand.
bool CBarTabContainer::CatalogHitTest(int x, int y, CBarCatalog** hit) {
  for (CBarCatalog& catalog : m_catalogs) {
    if (catalog.buttonRect.Contains(x, y)) {
      if (hit) {
        *hit = &catalog;
      }
      return true;
    }
  }
  return false;
}

bool CBarTabContainer::PageHitTest(int x, int y, CBarNotebookPage** hit) {
  for (CBarCatalog& catalog : m_catalogs) {
    if (catalog.collapsed) {
      continue;
    }
    for (CBarNotebookPage& page : catalog.pages) {
      if (page.rect.Contains(x, y)) {
        if (hit) {
          *hit = &page;
        }
        return true;
      }
    }
  }
  return false;
}

// Unlike PageHitTest it gives the row's window, and a button that is not disabled wins the point
// over a row beneath it.
bool CBarTabContainer::TabHitTest(int x, int y, wxWindow** hit) const {
  if (m_rect.Contains(x, y)) {
    for (const CBarTabContainerButton& button : m_buttons) {
      if (button.rect.Contains(x, y) && !(button.curState & BAR_BUTTON_STATE_DISABLED)) {
        return false;
      }
    }
  }
  for (const CBarCatalog& catalog : m_catalogs) {
    if (catalog.collapsed) {
      continue;
    }
    for (const CBarNotebookPage& page : catalog.pages) {
      if (page.rect.Contains(x, y)) {
        if (hit) {
          *hit = page.window;
        }
        return true;
      }
    }
  }
  return false;
}

bool CBarTabContainer::ButtonHitTest(int x, int y, CBarTabContainerButton** hit) {
  if (!m_rect.Contains(x, y)) {
    return false;
  }
  for (CBarTabContainerButton& button : m_buttons) {
    // Disabled buttons are reported here, so OnLeftUp and OnMotion test for that bit themselves; a
    // page's close button is not reported when disabled.
    if (button.rect.Contains(x, y) && !(button.curState & BAR_BUTTON_STATE_HIDDEN)) {
      if (hit) {
        *hit = &button;
      }
      return true;
    }
  }
  for (CBarTabContainerButton& button : m_tabCloseButtons) {
    if (button.rect.Contains(x, y) &&
        !(button.curState & (BAR_BUTTON_STATE_HIDDEN | BAR_BUTTON_STATE_DISABLED))) {
      if (hit) {
        *hit = &button;
      }
      return true;
    }
  }
  return false;
}

// The first active row in display order decides what is shown; with no active row, the windows of
// all rows are hidden.
void CBarTabContainer::DoShowHide() {
  wxWindow* shown = nullptr;
  for (const CBarCatalog& catalog : m_catalogs) {
    for (const CBarNotebookPage& page : catalog.pages) {
      if (page.active && !shown) {
        shown = page.window;
      }
    }
  }
  // Show first, so the area never goes blank between two pages.
  if (shown) {
    shown->Show(true);
  }
  for (const CBarCatalog& catalog : m_catalogs) {
    for (const CBarNotebookPage& page : catalog.pages) {
      // The last test keeps the shown window up when an inactive row refers to the same one.
      if (!page.active && page.window && page.window != shown) {
        page.window->Show(false);
      }
    }
  }
}
