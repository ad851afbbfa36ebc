// CBarNotebook: a book control whose pages stand as rows under catalogs in a
// vertical bar at its left. Pages are added to catalogs under page ids the
// caller chooses, and the selection is such a page id. Around the catalogs
// it keeps the aui notebook's design: tab frames laid out by an aui manager,
// a plain page list for the book-control interface (never drawn), buttons,
// drags and the same sixteen events.
#pragma once

#include <wx/aui/framemanager.h>
#include <wx/bookctrl.h>
#include <wx/containr.h>

#include <functional>
#include <vector>

#include "ui/controls/bar_notebook_event.h"
#include "ui/controls/bar_tab_container.h"

class CBarTabCtrl;
class wxBarFrame;
class wxImageList;

class CBarNotebook : public wxNavigationEnabled<wxBookCtrlBase> {
 public:
  explicit CBarNotebook(wxWindow* parent);
  ~CBarNotebook() override;

  bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style);

  // Catalogs and their pages.
  // Inserts at the index, or appends when it is not below the count.
  bool AddCatalog(size_t index, const wxString& caption, const wxBitmap& bitmap, wxImageList* imageList);
  size_t GetCatalogCount() const { return m_tabs.GetCatalogCount(); }
  bool AddCatalogPage(size_t catalogIndex, int pageId, wxWindow* page, const wxString& caption,
                      const wxBitmap& bitmap);
  bool AddCatalogPageByImage(size_t catalogIndex, int pageId, wxWindow* page, const wxString& caption,
                             int imageIndex);

  // Selection by page id. SetSelection sends the page-changing and
  // page-changed events, ChangeSelection none.
  int SetSelection(size_t pageId) override;
  int ChangeSelection(size_t pageId) override;
  int GetSelection() const override { return m_curPage; }
  // The selected page's window. The toolkit's own GetCurrentPage reads the
  // selection as an index of the plain page list, which it is not here.
  wxWindow* GetCurrentPage() const;
  void SetSelectionToWindow(wxWindow* window);

  // The plain page list of the book-control interface.
  bool AddPage(wxWindow* page, const wxString& caption, bool select = false,
               const wxBitmap& bitmap = wxNullBitmap);
  bool AddPage(wxWindow* page, const wxString& text, bool select, int imageId) override;
  bool InsertPage(size_t index, wxWindow* page, const wxString& caption, bool select = false,
                  const wxBitmap& bitmap = wxNullBitmap);
  bool InsertPage(size_t index, wxWindow* page, const wxString& text, bool select, int imageId) override;
  bool DeletePage(size_t index) override;
  bool RemovePage(size_t index) override;
  bool DeleteAllPages() override;
  size_t GetPageCount() const override;
  wxWindow* GetPage(size_t index) const override;
  bool SetPageText(size_t index, const wxString& text) override;
  wxString GetPageText(size_t index) const override;
  bool SetPageBitmap(size_t index, const wxBitmap& bitmap);
  bool SetPageImage(size_t index, int imageId) override;
  int GetPageImage(size_t index) const override;
  void SetPageSize(const wxSize& size) override;
  int HitTest(const wxPoint& pt, long* flags = nullptr) const override;
  virtual void Split(size_t index, int direction);

  void SetWindowStyleFlag(long style) override;
  bool SetFont(const wxFont& font) override;
  // Takes ownership.
  void SetArtProvider(CBarTabArt* art);
  CBarTabArt* GetArtProvider() const { return m_tabs.GetArtProvider(); }
  virtual void SetUniformBitmapSize(const wxSize& size);
  virtual void SetTabCtrlHeight(int height);

  CBarTabCtrl* GetActiveTabCtrl();
  // The tab control whose catalogs hold the window, and its page id there.
  bool FindTab(wxWindow* page, CBarTabCtrl** ctrl, int* pageId);
  CBarTabCtrl* GetTabCtrlFromPoint(const wxPoint& pt);

 protected:
  wxBorder GetDefaultBorder() const override { return wxBORDER_NONE; }
  void DoThaw() override;
  wxWindow* DoRemovePage(size_t) override { return nullptr; }

  virtual bool UpdateTabCtrlHeight();
  virtual int CalculateTabCtrlHeight();
  virtual wxSize CalculateNewSplitSize();
  virtual int DoModifySelection(int pageId, bool events);

  void InitNotebook();
  void DoSizing();
  void RemoveEmptyTabFrames();
  void UpdateHintWindowSize();

 private:
  // Every tab frame other than the hidden "dummy" pane.
  std::vector<wxBarFrame*> TabFrames();
  wxBarFrame* GetTabFrameFromTabCtrl(wxWindow* tabCtrl);
  // Applies the change to a plain page's record and to its bar's copy;
  // false beyond the count.
  bool UpdatePlainPage(size_t index, const std::function<void(CBarNotebookPage&)>& change);
  // The tab control whose plain page list holds the window, and the index.
  bool FindPlainTab(wxWindow* page, CBarTabCtrl** ctrl, int* index);
  CBarTabCtrl* NewTabCtrl(wxBarFrame* frame);
  void DeleteTabFrame(wxBarFrame* frame);
  void SendNotebookEvent(CBarNotebookEvent& event);
  // Sends a bar's event again from the notebook; true when someone handled
  // it, and whether it was left allowed.
  bool ResendFromNotebook(const CBarNotebookEvent& event, bool* allowed = nullptr);
  // The rows in display order, wrapping, for Ctrl+Tab and Page Up/Down.
  void AdvanceCatalogSelection(bool forward);

  void OnChildFocusNotebook(wxChildFocusEvent& event);
  void OnSize(wxSizeEvent& event);
  void OnTabClicked(CBarNotebookEvent& event);
  void OnTabBeginDrag(CBarNotebookEvent& event);
  void OnTabDragMotion(CBarNotebookEvent& event);
  void OnTabEndDrag(CBarNotebookEvent& event);
  void OnTabCancelDrag(CBarNotebookEvent& event);
  void OnTabButton(CBarNotebookEvent& event);
  void OnTabMiddleDown(CBarNotebookEvent& event);
  void OnTabMiddleUp(CBarNotebookEvent& event);
  void OnTabRightDown(CBarNotebookEvent& event);
  void OnTabRightUp(CBarNotebookEvent& event);
  void OnTabBgDClick(CBarNotebookEvent& event);
  void OnNavigationKeyNotebook(wxNavigationKeyEvent& event);

  // Moves a dragged plain page into another notebook; false when that
  // notebook's owner does not allow it.
  bool MovePageToNotebook(CBarNotebook* target, wxWindow* page, int selection);
  void MovePlainPage(CBarTabCtrl* source, CBarTabCtrl* dest, wxWindow* page, size_t destIndex);
  CBarTabCtrl* AddSplitBar(const wxAuiPaneInfo& info, const wxPoint& dropAt, const wxSize& size);
  void DeleteRetiredFrames();

  wxAuiManager m_mgr;
  CBarTabContainer m_tabs;
  int m_curPage = -1;
  int m_tabIdCounter = 0;
  wxWindow* m_dummyWnd = nullptr;
  wxSize m_requestedBmpSize = wxDefaultSize;
  int m_requestedTabCtrlHeight = -1;
  wxFont m_selectedFont;
  wxFont m_normalFont;
  int m_tabCtrlHeight = 200;
  int m_lastDragX = 0;
  unsigned int m_flags = 0;
  // Frames taken out of the layout; deleted once the event that emptied
  // them (which may come from their own bar) has been handled.
  std::vector<wxBarFrame*> m_retiredFrames;

  wxDECLARE_CLASS(CBarNotebook);
  wxDECLARE_EVENT_TABLE();
};
