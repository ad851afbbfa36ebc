// CBarTabContainer: the model and geometry of one bar: catalogs of page rows,
// the selected row (by page id), the aui-style plain page list and buttons,
// the vertical layout, hit testing and drawing through the art provider.
#pragma once

#include <wx/bitmap.h>
#include <wx/gdicmn.h>

#include "ui/controls/bar_records.h"
#include "ui/controls/bar_tab_art.h"

class wxDC;
class wxWindow;

class CBarTabContainer {
 public:
  CBarTabContainer();
  virtual ~CBarTabContainer();
  CBarTabContainer(const CBarTabContainer&) = delete;
  CBarTabContainer& operator=(const CBarTabContainer&) = delete;

  // Takes ownership; the previous art is deleted.
  void SetArtProvider(CBarTabArt* art);
  CBarTabArt* GetArtProvider() const { return m_art; }
  // Decodes the four expand/collapse glyphs from the program's pictures.
  void LoadButtonImages();

  void SetFlags(unsigned int flags);
  unsigned int GetFlags() const { return m_flags; }
  void AddButton(int id, int location);
  void RemoveButton(int id);

  // Catalogs, in display order.
  bool AddCatalog(const CBarCatalog& catalog, size_t index);
  size_t GetCatalogCount() const { return m_catalogs.GetCount(); }
  CBarCatalogArray& GetCatalogs() { return m_catalogs; }
  const CBarCatalogArray& GetCatalogs() const { return m_catalogs; }
  // Null (with an assertion) beyond the count.
  CBarCatalog* GetCatalog(size_t index);
  const CBarCatalog* GetCatalog(size_t index) const;
  // Appends the row to that catalog, or to the last one when the index is
  // beyond them; false when there is no catalog.
  bool AddCatalogPage(size_t catalogIndex, const CBarNotebookPage& page);

  // The selection over all catalogs. Lookups take the first match in
  // display order.
  bool SetActivePage(wxWindow* window);
  int GetActivePage() const;
  wxWindow* GetWindowFromId(int id) const;
  int GetIdFromWindow(const wxWindow* window) const;
  CBarNotebookPage* FindPage(const wxWindow* window);

  // The plain page list of the book-control interface; never drawn.
  bool AddPage(wxWindow* window, const CBarNotebookPage& info);
  bool InsertPage(wxWindow* window, const CBarNotebookPage& info, size_t index);
  bool MovePage(wxWindow* window, size_t newIndex);
  bool RemovePage(wxWindow* window);
  // Null (with an assertion) beyond the count.
  CBarNotebookPage* GetPage(size_t index);
  size_t GetPageCount() const { return m_pages.GetCount(); }
  CBarNotebookPageArray& GetPages() { return m_pages; }
  const CBarNotebookPageArray& GetPages() const { return m_pages; }
  wxWindow* GetWindowFromIdx(size_t index) const;
  int GetIdxFromWindow(const wxWindow* window) const;
  bool IsTabVisible(int tabPage, int tabOffset, wxDC* dc, wxWindow* wnd);
  void MakeTabVisible(int tabPage, wxWindow* wnd);
  size_t GetTabOffset() const { return m_tabOffset; }
  void SetTabOffset(size_t offset) { m_tabOffset = offset; }

  void SetContainerRect(const wxRect& rect) { m_rect = rect; }
  const wxRect& GetContainerRect() const { return m_rect; }

  virtual void DoLayout();
  virtual void Render(wxDC* rawDC, wxWindow* wnd);

  bool CatalogHitTest(int x, int y, CBarCatalog** hit);
  bool PageHitTest(int x, int y, CBarNotebookPage** hit);
  bool TabHitTest(int x, int y, wxWindow** hit) const;
  bool ButtonHitTest(int x, int y, CBarTabContainerButton** hit);

  // Shows the selected row's window and hides the other rows' windows.
  void DoShowHide();

  // The vertical step from one row's top to the next for a row of the given
  // extent: the fixed 26 pixels, or more when the font makes rows taller, so
  // rows never overlap.
  static int RowPitch(int extent);

 protected:
  // Called before a button record is deleted, for those who point at it.
  virtual void OnButtonRemoved(CBarTabContainerButton* button) {}

  CBarTabArt* m_art = nullptr;
  CBarNotebookPageArray m_pages;
  CBarTabContainerButtonArray m_buttons;
  CBarTabContainerButtonArray m_tabCloseButtons;
  CBarCatalogArray m_catalogs;
  wxRect m_rect;
  size_t m_tabOffset = 0;
  unsigned int m_flags = 0;
  wxBitmap m_bmpCollapsed;
  wxBitmap m_bmpCollapsedHover;
  wxBitmap m_bmpExpanded;
  wxBitmap m_bmpExpandedHover;

 private:
  bool HasScrollButtons() const;
  const wxBitmap& GlyphFor(const CBarCatalog& catalog) const;
  int MeasureRowExtent(wxDC& dc, const CBarNotebookPage& page);
};
