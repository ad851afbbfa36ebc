// CBarGenericTabArt: the bar's one art provider. Catalog header bands with an
// icon, a caption and the expand/collapse glyph; rows stacked downwards with
// a rounded outline when hovered and a white-to-face gradient when selected;
// a vertical gradient behind everything.
#pragma once

#include <wx/brush.h>
#include <wx/pen.h>

#include "ui/controls/bar_tab_art.h"

// Holds the look of one bar and turns it into drawing and measuring. The setters come first, with
// the flags ahead of the sizing info that depends on them; the draw and measure calls then only
// read this state and return geometry through pointers that may be null. Copying the members is
// all a clone needs, so two bars can differ in fonts or flags.
class CBarGenericTabArt : public CBarTabArt {
 public:
  CBarGenericTabArt();
  ~CBarGenericTabArt() override = default;

  CBarTabArt* Clone() override;
  void SetFlags(unsigned int flags) override;
  void SetSizingInfo(const wxSize& tabCtrlSize, size_t tabCount) override;
  void SetNormalFont(const wxFont& font) override;
  void SetSelectedFont(const wxFont& font) override;
  void SetMeasuringFont(const wxFont& font) override;
  void SetColour(const wxColour& colour) override;
  void SetActiveColour(const wxColour& colour) override;

  void DrawBorder(wxDC& dc, wxWindow* wnd, const wxRect& rect) override;
  void DrawBackground(wxDC& dc, wxWindow* wnd, const wxRect& rect) override;
  void DrawCatalog(wxDC& dc, wxWindow* wnd, const CBarCatalog& catalog, const wxBitmap& glyph,
                   wxRect* outGlyphRect) override;
  void DrawTab(wxDC& dc, wxWindow* wnd, const CBarNotebookPage& page, const wxRect& inRect,
               int closeButtonState, wxRect* outTabRect, wxRect* outButtonRect, int* extent) override;
  void DrawButton(wxDC& dc, wxWindow* wnd, const wxRect& inRect, int bitmapId, int buttonState,
                  int orientation, wxRect* outRect) override;
  wxSize GetTabSize(wxDC& dc, wxWindow* wnd, const wxString& caption, const wxBitmap& bitmap, bool active,
                    int closeButtonState, int* extent) override;
  int ShowDropDown(wxWindow* wnd, const CBarNotebookPageArray& pages, int activeIdx) override;
  int GetIndentSize() override;
  int GetBorderWidth(wxWindow* wnd) override;
  int GetAdditionalBorderSpace(wxWindow* wnd) override;
  int GetBestTabCtrlSize(wxWindow* wnd, const CBarNotebookPageArray& pages,
                         const wxSize& requiredBmpSize) override;

 private:
  void DrawHoverOutline(wxDC& dc, int x, int y, int width, int height);

  wxFont m_catalogFont;
  wxFont m_normalFont;
  wxFont m_selectedFont;
  // Rows are measured in this font whether selected or not, so a change of selection doesn't
  // change their size.
  wxFont m_measuringFont;
  // Must stay declared before the pens, the brush and m_activeColour: members are initialized in
  // declaration order, and the constructor builds those from it.
  wxColour m_baseColour;
  wxPen m_baseColourPen;
  wxPen m_borderPen;
  wxBrush m_baseColourBrush;
  wxColour m_captionTextColour;
  wxColour m_hotTextColour;
  wxColour m_textColour;
  wxColour m_activeColour;
  // DrawTab uses this black picture for a hovered or pressed button and the grey one otherwise,
  // while DrawButton chooses by the disabled bit.
  wxBitmap m_activeCloseBmp;
  wxBitmap m_disabledCloseBmp;
  wxBitmap m_activeLeftBmp;
  wxBitmap m_disabledLeftBmp;
  wxBitmap m_activeRightBmp;
  wxBitmap m_disabledRightBmp;
  wxBitmap m_activeWindowListBmp;
  wxBitmap m_disabledWindowListBmp;
  // Set by SetSizingInfo and used only with BAR_NB_TAB_FIXED_WIDTH; in a narrow bar it can be less
  // than 100.
  int m_fixedTabWidth = 100;
  int m_tabCtrlHeight = 0;
  unsigned int m_flags = 0;
};
