// CBarTabCtrl: the window of a bar. Draws its container and turns mouse and
// keys into bar notebook events: a press on a row asks for that page, a
// click on a catalog's glyph collapses or expands the catalog.
#pragma once

#include <wx/control.h>

#include "ui/controls/bar_notebook_event.h"
#include "ui/controls/bar_tab_container.h"

class CBarTabCtrl : public wxControl, public CBarTabContainer {
 public:
  CBarTabCtrl(wxWindow* parent, wxWindowID id = wxID_ANY);
  ~CBarTabCtrl() override;

  bool IsDragging() const { return m_isDragging; }

 protected:
  wxBorder GetDefaultBorder() const override { return wxBORDER_NONE; }
  void OnButtonRemoved(CBarTabContainerButton* button) override;

 private:
  void OnPaint(wxPaintEvent& event);
  void OnEraseBackground(wxEraseEvent& event);
  void OnSize(wxSizeEvent& event);
  void OnLeftDown(wxMouseEvent& event);
  void OnLeftDClick(wxMouseEvent& event);
  void OnLeftUp(wxMouseEvent& event);
  void OnMiddleDown(wxMouseEvent& event);
  void OnMiddleUp(wxMouseEvent& event);
  void OnRightDown(wxMouseEvent& event);
  void OnRightUp(wxMouseEvent& event);
  void OnMotion(wxMouseEvent& event);
  void OnLeaveWindow(wxMouseEvent& event);
  void OnButton(CBarNotebookEvent& event);
  void OnFocusChange(wxFocusEvent& event);
  void OnChar(wxKeyEvent& event);
  void OnCaptureLost(wxMouseCaptureLostEvent& event);

  // Sends a bar event from this control; false when handling it destroyed
  // the control, which must then not be touched.
  bool SendTabEvent(wxEventType type, int selection, int oldSelection, int integer = 0);
  void SendRowClickEvent(wxEventType type, const wxPoint& point);
  // The row the keyboard moves to from the selected one, or null.
  const CBarNotebookPage* RowForKey(int key) const;
  void RefreshNow();

  wxPoint m_clickPt;
  wxWindow* m_clickTab = nullptr;
  bool m_isDragging = false;
  CBarCatalog* m_hoverCatalog = nullptr;
  CBarNotebookPage* m_hoverPage = nullptr;
  CBarCatalog* m_pressedCatalog = nullptr;
  CBarTabContainerButton* m_hoverButton = nullptr;
  CBarTabContainerButton* m_pressedButton = nullptr;

  wxDECLARE_CLASS(CBarTabCtrl);
  wxDECLARE_EVENT_TABLE();
};
