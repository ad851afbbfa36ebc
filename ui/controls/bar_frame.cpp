/*
 * Turns one stored rectangle into the placement of a bar and of the windows behind its rows. Size
 * requests end in DoSizing, which lays out and repaints the bar first and then gives the page
 * windows the area beside it, whether they are shown or not. Size queries are answered from the
 * same rectangle, as there is no native window to ask.
 */
#include "ui/controls/bar_frame.h"

#include <algorithm>

#include "ui/controls/bar_styles.h"
#include "ui/controls/bar_tab_ctrl.h"

wxBarFrame::~wxBarFrame() { delete m_tabs; }

void wxBarFrame::DoSetSize(int x, int y, int width, int height, int) {
  m_rect = wxRect(x, y, width, height);
  DoSizing();
}

void wxBarFrame::DoSetClientSize(int width, int height) { DoSetSize(m_rect.x, m_rect.y, width, height, 0); }

void wxBarFrame::DoGetSize(int* width, int* height) const {
  if (width) {
    *width = m_rect.width;
  }
  if (height) {
    *height = m_rect.height;
  }
}

void wxBarFrame::DoGetClientSize(int* width, int* height) const { DoGetSize(width, height); }

void wxBarFrame::DoSizing() {
  // Nothing is remembered for later when the bar or its parent is frozen; CBarNotebook::DoThaw
  // calls this again.
  if (!m_tabs || m_tabs->IsFrozen() || (m_tabs->GetParent() && m_tabs->GetParent()->IsFrozen())) {
    return;
  }
  const bool atRight = (m_tabs->GetFlags() & BAR_NB_RIGHT) != 0;
  m_tab_rect = wxRect(atRight ? m_rect.x + m_rect.width - m_tabCtrlHeight : m_rect.x, m_rect.y, m_tabCtrlHeight,
                      m_rect.height);
  m_tabs->SetSize(m_tab_rect);
  m_tabs->SetContainerRect(wxRect(0, 0, m_tabCtrlHeight, m_rect.height));
  if (CBarTabArt* art = m_tabs->GetArtProvider()) {
    art->SetSizingInfo(wxSize(m_tabCtrlHeight, m_rect.height), m_tabs->GetPageCount());
  }
  // Catalogs and rows added to a bar already on screen show at once.
  m_tabs->DoLayout();
  m_tabs->Refresh();
  m_tabs->Update();

  CBarTabArt* art = m_tabs->GetArtProvider();
  for (size_t c = 0; c < m_tabs->GetCatalogCount(); ++c) {
    for (CBarNotebookPage& page : m_tabs->GetCatalog(c)->pages) {
      if (!page.window) {
        continue;
      }
      const int border = art ? art->GetAdditionalBorderSpace(page.window) : 0;
      // With an 800-pixel frame at x 0, a 200-pixel bar and no border, pages are 600 wide and
      // start at 200, or at 0 when the bar is at the right.
      const int x = atRight ? m_rect.x + border : m_rect.x + m_tabCtrlHeight + border;
      // An aui MDI child is a panel in this toolkit and is sized like one.
      page.window->SetSize(x, m_rect.y + border, std::max(0, m_rect.width - m_tabCtrlHeight - border),
                           m_rect.height - 2 * border);
    }
  }
}
