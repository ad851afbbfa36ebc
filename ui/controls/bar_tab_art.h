// CBarTabArt: what draws and measures the bar of a bar notebook. The aui tab
// art's operations, plus DrawCatalog for a catalog's header band.
#pragma once

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/font.h>
#include <wx/gdicmn.h>

#include "ui/controls/bar_records.h"

class wxDC;
class wxWindow;

class CBarTabArt {
 public:
  virtual ~CBarTabArt() = default;

  virtual CBarTabArt* Clone() = 0;
  virtual void SetFlags(unsigned int flags) = 0;
  virtual void SetSizingInfo(const wxSize& tabCtrlSize, size_t tabCount) = 0;
  virtual void SetNormalFont(const wxFont& font) = 0;
  virtual void SetSelectedFont(const wxFont& font) = 0;
  virtual void SetMeasuringFont(const wxFont& font) = 0;
  virtual void SetColour(const wxColour& colour) = 0;
  virtual void SetActiveColour(const wxColour& colour) = 0;

  virtual void DrawBorder(wxDC& dc, wxWindow* wnd, const wxRect& rect) = 0;
  virtual void DrawBackground(wxDC& dc, wxWindow* wnd, const wxRect& rect) = 0;
  // Writes the glyph's rectangle only when the catalog is drawn.
  virtual void DrawCatalog(wxDC& dc, wxWindow* wnd, const CBarCatalog& catalog, const wxBitmap& glyph,
                           wxRect* outGlyphRect) = 0;
  virtual void DrawTab(wxDC& dc, wxWindow* wnd, const CBarNotebookPage& page, const wxRect& inRect,
                       int closeButtonState, wxRect* outTabRect, wxRect* outButtonRect, int* extent) = 0;
  virtual void DrawButton(wxDC& dc, wxWindow* wnd, const wxRect& inRect, int bitmapId, int buttonState,
                          int orientation, wxRect* outRect) = 0;
  virtual wxSize GetTabSize(wxDC& dc, wxWindow* wnd, const wxString& caption, const wxBitmap& bitmap,
                            bool active, int closeButtonState, int* extent) = 0;
  // The chosen index, or -1 when nothing was chosen.
  virtual int ShowDropDown(wxWindow* wnd, const CBarNotebookPageArray& pages, int activeIdx) = 0;
  virtual int GetIndentSize() = 0;
  virtual int GetBorderWidth(wxWindow* wnd) = 0;
  virtual int GetAdditionalBorderSpace(wxWindow* wnd) = 0;
  virtual int GetBestTabCtrlSize(wxWindow* wnd, const CBarNotebookPageArray& pages,
                                 const wxSize& requiredBmpSize) = 0;
};
