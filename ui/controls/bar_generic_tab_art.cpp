/*
 * Measures and paints the bar's catalogs, rows and buttons, with borders and gradients derived
 * from one base colour by lightness. DrawTab asks GetTabSize for the row's extent, paints inside a
 * clip and hands the geometry back through optional pointers. SetFlags has to come before
 * SetSizingInfo, which reads the button flags; the width computed there is what GetTabSize returns
 * for fixed-width rows. Fonts, colours and pictures are members held by value, so a bar can work
 * with its own clone and its own fonts.
 */
#include "ui/controls/bar_generic_tab_art.h"

#include <wx/aui/framemanager.h>
#include <wx/aui/dockart.h>
#include <wx/dc.h>
#include <wx/menu.h>
#include <wx/renderer.h>
#include <wx/settings.h>
#include <wx/window.h>

#include <algorithm>

#include "ui/controls/bar_command_capture.h"
#include "ui/controls/bar_drawing.h"
#include "ui/controls/bar_styles.h"

namespace {

// The button pictures; the bar itself shows none of them.
const char* const kCloseRows[] = {
    "................", "................", "...#........#...", "..###......###..",
    "...###....###...", "....###..###....", ".....######.....", "......####......",
    "......####......", ".....######.....", "....###..###....", "...###....###...",
    "..###......###..", "...#........#...", "................", "................",
};
const char* const kLeftRows[] = {
    "................", "................", "................", "................",
    "..........#.....", ".........##.....", "........###.....", ".......####.....",
    "......#####.....", ".......####.....", "........###.....", ".........##.....",
    "..........#.....", "................", "................", "................",
};
const char* const kRightRows[] = {
    "................", "................", "................", "................",
    ".....#..........", ".....##.........", ".....###........", ".....####.......",
    ".....#####......", ".....####.......", ".....###........", ".....##.........",
    ".....#..........", "................", "................", "................",
};
const char* const kWindowListRows[] = {
    "................", "................", "................", "................",
    "....#########...", "................", "....#########...", ".....#######....",
    "......#####.....", ".......###......", "........#.......", "................",
    "................", "................", "................", "................",
};
// BarBitmapFromRows gets a bare pointer and can't count the rows itself, so a picture above must
// keep exactly this many.
constexpr int kPictureRows = 16;

// How far a catalog caption may shrink to fit its band, and in what steps.
constexpr double kSmallestCaptionScale = 0.8;
constexpr double kCaptionStep = 0.25;

const wxColour kDisabledInk(128, 128, 128);

// The three components of a face this light add up to more than 705.
wxColour DefaultBaseColour() {
  wxColour face = wxSystemSettings::GetColour(wxSYS_COLOUR_3DFACE);
  // A face of 240, 240, 240 adds up to 720 and is darkened to about 220 each, which leaves the
  // lighter end of the gradients room to stand out. A face of 212, 208, 200 adds up to 620 and is
  // kept.
  if (face.Red() + face.Green() + face.Blue() > 705) {
    face = face.ChangeLightness(92);
  }
  return face;
}

}  // namespace

// Each picture is built twice, in black for the enabled look and in grey for the disabled one. No
// setter reaches m_catalogFont, so catalog captions stay in the bold normal font when the
// notebook's font changes.
CBarGenericTabArt::CBarGenericTabArt()
    : m_catalogFont(wxNORMAL_FONT->Bold()),
      m_normalFont(*wxNORMAL_FONT),
      m_selectedFont(*wxNORMAL_FONT),
      m_measuringFont(m_selectedFont),
      m_baseColour(DefaultBaseColour()),
      m_baseColourPen(m_baseColour, 1, wxPENSTYLE_SOLID),
      m_borderPen(m_baseColour.ChangeLightness(75), 1, wxPENSTYLE_SOLID),
      m_baseColourBrush(m_baseColour, wxBRUSHSTYLE_SOLID),
      m_captionTextColour(wxSystemSettings::GetColour(wxSYS_COLOUR_CAPTIONTEXT)),
      m_hotTextColour(*wxBLUE),
      m_textColour(wxBLUE->ChangeLightness(60)),
      m_activeColour(m_baseColour),
      m_activeCloseBmp(BarBitmapFromRows(kCloseRows, kPictureRows, *wxBLACK)),
      m_disabledCloseBmp(BarBitmapFromRows(kCloseRows, kPictureRows, kDisabledInk)),
      m_activeLeftBmp(BarBitmapFromRows(kLeftRows, kPictureRows, *wxBLACK)),
      m_disabledLeftBmp(BarBitmapFromRows(kLeftRows, kPictureRows, kDisabledInk)),
      m_activeRightBmp(BarBitmapFromRows(kRightRows, kPictureRows, *wxBLACK)),
      m_disabledRightBmp(BarBitmapFromRows(kRightRows, kPictureRows, kDisabledInk)),
      m_activeWindowListBmp(BarBitmapFromRows(kWindowListRows, kPictureRows, *wxBLACK)),
      m_disabledWindowListBmp(BarBitmapFromRows(kWindowListRows, kPictureRows, kDisabledInk)) {}

// The caller owns the copy. It takes the fonts, colours and flags as they are at this moment;
// later setter calls on one art don't reach the other, so a change meant for every bar has to be
// made on each bar's art.
CBarTabArt* CBarGenericTabArt::Clone() { return new CBarGenericTabArt(*this); }

void CBarGenericTabArt::SetFlags(unsigned int flags) { m_flags = flags; }

void CBarGenericTabArt::SetSizingInfo(const wxSize& tabCtrlSize, size_t tabCount) {
  m_fixedTabWidth = 100;
  int total = tabCtrlSize.x - GetIndentSize() - 4;
  if (m_flags & BAR_NB_CLOSE_BUTTON) {
    total -= m_activeCloseBmp.GetWidth();
  }
  if (m_flags & BAR_NB_WINDOWLIST_BUTTON) {
    total -= m_activeWindowListBmp.GetWidth();
  }
  // Without tabs the width of 100 set above stands, and the division by zero is avoided.
  if (tabCount > 0) {
    m_fixedTabWidth = total / static_cast<int>(tabCount);
  }
  // The order of the limits matters: the cap of half the room comes after the floor of 100 and can
  // undercut it. A bar 200 wide without buttons has 200 - 5 - 4 = 191 pixels of room; three tabs
  // give 63, raised to 100, then cut to 95. A bar 600 wide has 591, so two tabs give 295, cut to
  // 220.
  m_fixedTabWidth = std::max(m_fixedTabWidth, 100);
  m_fixedTabWidth = std::min(m_fixedTabWidth, total / 2);
  m_fixedTabWidth = std::min(m_fixedTabWidth, 220);
  m_tabCtrlHeight = tabCtrlSize.y;
}

void CBarGenericTabArt::SetNormalFont(const wxFont& font) { m_normalFont = font; }
void CBarGenericTabArt::SetSelectedFont(const wxFont& font) { m_selectedFont = font; }
void CBarGenericTabArt::SetMeasuringFont(const wxFont& font) { m_measuringFont = font; }

// Pens and brushes hold a colour of their own, so they are rebuilt here; setting m_baseColour
// alone would leave the borders in the old shade. The active colour is left as it is and has its
// own setter.
void CBarGenericTabArt::SetColour(const wxColour& colour) {
  m_baseColour = colour;
  m_borderPen = wxPen(m_baseColour.ChangeLightness(75), 1, wxPENSTYLE_SOLID);
  m_baseColourPen = wxPen(m_baseColour, 1, wxPENSTYLE_SOLID);
  m_baseColourBrush = wxBrush(m_baseColour, wxBRUSHSTYLE_SOLID);
}

void CBarGenericTabArt::SetActiveColour(const wxColour& colour) { m_activeColour = colour; }

int CBarGenericTabArt::GetIndentSize() { return 5; }

int CBarGenericTabArt::GetAdditionalBorderSpace(wxWindow*) { return 0; }

// The answer is a width, since the bar stands upright, and it depends neither on the pages nor on
// the bitmap size.
int CBarGenericTabArt::GetBestTabCtrlSize(wxWindow*, const CBarNotebookPageArray&, const wxSize&) {
  return BarWidth;
}

// Follows the pane border of the aui manager responsible for the window. A null window, or one
// without a manager or dock art, gets a border of 1.
int CBarGenericTabArt::GetBorderWidth(wxWindow* wnd) {
  wxAuiManager* manager = wnd ? wxAuiManager::GetManager(wnd) : nullptr;
  if (manager && manager->GetArtProvider()) {
    return manager->GetArtProvider()->GetMetric(wxAUI_DOCKART_PANE_BORDER_SIZE);
  }
  return 1;
}

// Nests one-pixel outlines, each a pixel further in: for width 2, a 100 x 50 rectangle gets
// outlines of 100 x 50 and 98 x 48. The pen and brush are those the caller has selected in the DC,
// and a solid brush would also fill the inside.
void CBarGenericTabArt::DrawBorder(wxDC& dc, wxWindow* wnd, const wxRect& rect) {
  const int width = GetBorderWidth(wnd);
  for (int i = 0; i < width; ++i) {
    dc.DrawRectangle(rect.x + i, rect.y + i, rect.width - 2 * i, rect.height - 2 * i);
  }
}

void CBarGenericTabArt::DrawBackground(wxDC& dc, wxWindow*, const wxRect& rect) {
  const wxRect area(rect.x, rect.y, rect.width + 2, rect.height + 2);
  dc.GradientFillLinear(area, m_baseColour.ChangeLightness(90), m_baseColour.ChangeLightness(170), wxSOUTH);
}

// Works with fixed offsets from the catalog's rectangle: the top 24 pixels stay unframed, then
// comes a header frame of 36 pixels with the band inside it. For a catalog at y 100 the header
// frame covers 124 to 159 and the band 125 to 158.
void CBarGenericTabArt::DrawCatalog(wxDC& dc, wxWindow*, const CBarCatalog& catalog, const wxBitmap& glyph,
                                    wxRect* outGlyphRect) {
  const wxRect& r = catalog.rect;
  // A catalog squeezed to nothing (or laid out with negative sizes) is not
  // drawn, and its glyph keeps the rectangle it had.
  if (r.width <= 0 || r.height <= 0) {
    return;
  }
  const wxColour border = m_borderPen.GetColour();
  BarFrameRect(dc, wxRect(r.x, r.y + 24, r.width, r.height - 24), border);
  BarFrameRect(dc, wxRect(r.x, r.y + 24, r.width, 36), border);

  const wxRect band(r.x + 1, r.y + 25, r.width - 2, 34);
  dc.GradientFillLinear(band, m_baseColour.ChangeLightness(90), m_baseColour.ChangeLightness(170), wxEAST);

  // The icon stands out above the band.
  const wxPoint header = catalog.headerRect.GetTopLeft();
  int textX = header.x + 10;
  if (catalog.bitmap.IsOk()) {
    dc.DrawBitmap(catalog.bitmap, header.x + 2, header.y + 2, true);
    textX += catalog.bitmap.GetWidth();
  }

  // A missing glyph counts as zero pixels wide and high, so the caption gets its room and
  // outGlyphRect receives an empty rectangle.
  const int glyphWidth = glyph.IsOk() ? glyph.GetWidth() : 0;
  const int glyphHeight = glyph.IsOk() ? glyph.GetHeight() : 0;
  const wxRect glyphRect(r.x + r.width - 1 - glyphWidth, band.y + (band.height - glyphHeight) / 2, glyphWidth,
                         glyphHeight);

  // The caption keeps clear of the glyph: a caption too wide for the band
  // (the band was sized for narrower system fonts) is set a little smaller,
  // and cut with an ellipsis only when even that does not fit.
  constexpr int kGlyphGap = 4;
  // In a catalog 200 wide at x 0, a 21-pixel glyph starts at 178, so the caption has to end by
  // 174. Starting at 10, without an icon, it has 164 pixels.
  const int room = glyphRect.x - kGlyphGap - textX;
  wxFont font = m_catalogFont;
  dc.SetFont(font);
  wxCoord textWidth = 0;
  wxCoord textHeight = 0;
  dc.GetTextExtent(catalog.caption, &textWidth, &textHeight);
  const double smallest = m_catalogFont.GetFractionalPointSize() * kSmallestCaptionScale;
  // The next size is tested before it is set, so the font doesn't drop below 80 percent of the
  // catalog font: from 10 points it steps down by 0.25 to 8 and stops. The height is measured
  // again at each step because the caption is centred by it.
  while (textWidth > room && font.GetFractionalPointSize() - kCaptionStep >= smallest) {
    font.SetFractionalPointSize(font.GetFractionalPointSize() - kCaptionStep);
    dc.SetFont(font);
    dc.GetTextExtent(catalog.caption, &textWidth, &textHeight);
  }
  // BarChopText measures in the DC's current font, so this has to follow the loop, which leaves
  // the final size selected.
  const wxString caption = BarChopText(dc, catalog.caption, room);
  dc.SetTextForeground(m_captionTextColour);
  dc.DrawText(caption, textX, band.y + (band.height - textHeight) / 2);

  if (glyph.IsOk()) {
    dc.DrawBitmap(glyph, glyphRect.x, glyphRect.y, true);
  }
  if (outGlyphRect) {
    *outGlyphRect = glyphRect;
  }
}

// The sides start two pixels down, a single pixel on each side joins them to the shorter top line,
// and that rounds the corners. For y 0 and height 30 the bottom line lies at 26, the last row
// inside DrawTab's clip of 27 pixels. It is painted in the light shade of the base colour, not in
// the border colour.
void CBarGenericTabArt::DrawHoverOutline(wxDC& dc, int x, int y, int width, int height) {
  // The rounded outline of a hovered row, open at its bottom.
  const wxColour border = m_borderPen.GetColour();
  const int bottom = y + height - 4;
  BarFillRect(dc, wxRect(x + 1, y + 2, 1, bottom - (y + 2) + 1), border);
  BarFillRect(dc, wxRect(x + width, y + 2, 1, bottom - (y + 2) + 1), border);
  BarFillRect(dc, wxRect(x + 2, y, width - 3, 1), border);
  BarFillRect(dc, wxRect(x + 1, y + 1, 1, 1), border);
  BarFillRect(dc, wxRect(x + width - 1, y + 1, 1, 1), border);
  BarFillRect(dc, wxRect(x + 2, bottom, width - 2, 1), m_baseColour.ChangeLightness(170));
}

void CBarGenericTabArt::DrawTab(wxDC& dc, wxWindow* wnd, const CBarNotebookPage& page, const wxRect& inRect,
                                int closeButtonState, wxRect* outTabRect, wxRect* outButtonRect, int* extent) {
  // An empty caption is measured as "Xj" so that the text height is not zero.
  const wxString measured = page.caption.empty() ? wxString("Xj") : page.caption;
  wxCoord selectedWidth = 0;
  wxCoord selectedHeight = 0;
  wxCoord normalWidth = 0;
  wxCoord normalHeight = 0;
  dc.GetTextExtent(measured, &selectedWidth, &selectedHeight, nullptr, nullptr, &m_selectedFont);
  dc.GetTextExtent(measured, &normalWidth, &normalHeight, nullptr, nullptr, &m_normalFont);

  int rowExtent = 0;
  // This leaves the measuring font selected in the DC, so the row's own font must be set again
  // before the caption is cut and drawn.
  GetTabSize(dc, wnd, page.caption, page.bitmap, page.active, closeButtonState, &rowExtent);

  const int x = inRect.x;
  const int y = inRect.y;
  const int width = inRect.width - 2;
  // The height follows from the measured extent, not from inRect: text 16 pixels high without a
  // taller icon gives an extent of 24 and a height of 26.
  const int height = rowExtent + 2;
  const wxFont& font = page.active ? m_selectedFont : m_normalFont;
  const int textHeight = page.active ? selectedHeight : normalHeight;

  // The clip is removed only at the end of the method. A return added in between would leave the
  // DC clipped for whatever is drawn next.
  dc.SetClippingRegion(x, y, std::min(width, inRect.x + inRect.width - x) + 1, height - 3);

  if (page.active) {
    // The layers depend on their order. The active colour is laid down first and stays visible as
    // the left and right edges, white covers the inside, two single pixels round the upper
    // corners, and the gradient replaces the lower half, fading to white upwards.
    BarFillRect(dc, wxRect(x + 1, y + 1, width - 1, height - 4), m_activeColour);
    BarFillRect(dc, wxRect(x + 2, y + 1, width - 3, height - 4), *wxWHITE);
    BarFillRect(dc, wxRect(x + 2, y + 1, 1, 1), m_activeColour);
    BarFillRect(dc, wxRect(x + width - 2, y + 1, 1, 1), m_activeColour);
    dc.GradientFillLinear(wxRect(x + 2, y + height / 2 - 2, width - 3, height / 2), m_activeColour, *wxWHITE,
                          wxNORTH);
  } else if (page.hover) {
    DrawHoverOutline(dc, x, y, width, height);
  }

  const int closeWidth = closeButtonState == BAR_BUTTON_STATE_HIDDEN ? 0 : m_activeCloseBmp.GetWidth();

  int textX = x + 8;
  if (page.bitmap.IsOk()) {
    dc.DrawBitmap(page.bitmap, x + 8, y + 2 + (height - 6) / 2 - page.bitmap.GetHeight() / 2, true);
    textX = x + page.bitmap.GetWidth() + 11;
  }

  dc.SetFont(font);
  // The text offset and the close button are taken off the row's width: 198 pixels with the text
  // at 8 and a 16-pixel button leave 174 for the caption.
  const wxString shown = page.caption.empty() ? page.caption
                                              : BarChopText(dc, page.caption, width - (textX - x) - closeWidth);
  dc.SetTextForeground(page.active || page.hover ? m_hotTextColour : m_textColour);
  dc.DrawText(shown, textX, y + 2 + (height - 6) / 2 - textHeight / 2 - 1);

  // The focus rectangle appears only when the bar itself has the focus, not when a page window has
  // it.
  if (page.active && wnd && wxWindow::FindFocus() == wnd) {
    wxRendererNative::Get().DrawFocusRect(wnd, dc, wxRect(x + 2, y + 3, width - 4, height - 6), 0);
  }

  if (closeButtonState != BAR_BUTTON_STATE_HIDDEN) {
    const bool lit = closeButtonState == BAR_BUTTON_STATE_HOVER || closeButtonState == BAR_BUTTON_STATE_PRESSED;
    const wxBitmap& bmp = lit ? m_activeCloseBmp : m_disabledCloseBmp;
    int bx = x + width - closeWidth - 1;
    int by = y - 1 + height / 2 - bmp.GetHeight() / 2;
    // A pressed button moves one pixel right and down, and the reported rectangle moves with it.
    // That rectangle is as high as the row, not as the picture.
    if (closeButtonState == BAR_BUTTON_STATE_PRESSED) {
      ++bx;
      ++by;
    }
    dc.DrawBitmap(bmp, bx, by, true);
    if (outButtonRect) {
      *outButtonRect = wxRect(bx, by, closeWidth, height);
    }
  } else if (outButtonRect) {
    *outButtonRect = wxRect();
  }

  if (outTabRect) {
    *outTabRect = wxRect(x, y, width, height);
  }
  if (extent) {
    *extent = rowExtent;
  }
  dc.DestroyClippingRegion();
}

void CBarGenericTabArt::DrawButton(wxDC& dc, wxWindow*, const wxRect& inRect, int bitmapId, int buttonState,
                                   int orientation, wxRect* outRect) {
  const bool disabled = (buttonState & BAR_BUTTON_STATE_DISABLED) != 0;
  const wxBitmap* bmp = nullptr;
  switch (bitmapId) {
    case BAR_BUTTON_CLOSE:
      bmp = disabled ? &m_disabledCloseBmp : &m_activeCloseBmp;
      break;
    case BAR_BUTTON_LEFT:
      bmp = disabled ? &m_disabledLeftBmp : &m_activeLeftBmp;
      break;
    case BAR_BUTTON_RIGHT:
      bmp = disabled ? &m_disabledRightBmp : &m_activeRightBmp;
      break;
    case BAR_BUTTON_WINDOWLIST:
      bmp = disabled ? &m_disabledWindowListBmp : &m_activeWindowListBmp;
      break;
    default:
      // An unknown button draws nothing and leaves outRect as the caller had it.
      return;
  }
  const wxRect placed(orientation == wxLEFT ? inRect.x : inRect.x + inRect.width - bmp->GetWidth(),
                      (inRect.y + inRect.height) / 2 - bmp->GetHeight() / 2, bmp->GetWidth(), bmp->GetHeight());
  const int shift = buttonState == BAR_BUTTON_STATE_PRESSED ? 1 : 0;
  dc.DrawBitmap(*bmp, placed.x + shift, placed.y + shift, true);
  // The reported rectangle leaves out the pressed shift, so it stays the same while the button is
  // held.
  if (outRect) {
    *outRect = placed;
  }
}

wxSize CBarGenericTabArt::GetTabSize(wxDC& dc, wxWindow*, const wxString& caption, const wxBitmap& bitmap, bool,
                                     int closeButtonState, int* extent) {
  wxCoord width = 0;
  wxCoord height = 0;
  wxCoord unused = 0;
  dc.SetFont(m_measuringFont);
  dc.GetTextExtent(caption, &width, &unused);
  // The height comes from a fixed sample with tall and descending letters, so rows in one font are
  // equally high whatever their captions say.
  dc.GetTextExtent("ABCDEFXj", &unused, &height);

  if (closeButtonState != BAR_BUTTON_STATE_HIDDEN) {
    width += m_activeCloseBmp.GetWidth() + 3;
  }
  if (bitmap.IsOk()) {
    width += bitmap.GetWidth() + 3;
    height = std::max(height, bitmap.GetHeight());
  }
  // A caption 50 wide and 16 high with a 16-pixel icon and no close button comes to 50 + 19 + 16 =
  // 85 by 24.
  width += 16;
  height += 8;
  // The fixed width replaces the sum above, but the icon still counts for the height.
  if (m_flags & BAR_NB_TAB_FIXED_WIDTH) {
    width = m_fixedTabWidth;
  }
  if (extent) {
    *extent = height;
  }
  return wxSize(width, height);
}

int CBarGenericTabArt::ShowDropDown(wxWindow* wnd, const CBarNotebookPageArray& pages, int) {
  constexpr int kFirstCommand = 1000;
  wxMenu menu;
  for (size_t i = 0; i < pages.GetCount(); ++i) {
    const CBarNotebookPage& page = pages[i];
    // The id carries the page's index: the third entry has id 1002 and is returned as 2. An id
    // below 1000 is returned as -1.
    auto* item = new wxMenuItem(&menu, kFirstCommand + static_cast<int>(i),
                                page.caption.empty() ? wxString(" ") : page.caption);
    if (page.bitmap.IsOk()) {
      // Set before the item is appended, as some wxWidgets ports need it in that order.
      item->SetBitmap(page.bitmap);
    }
    menu.Append(item);
  }

  const wxPoint mouse = wnd->ScreenToClient(wxGetMousePosition());
  const wxPoint where(mouse.x, wnd->GetClientSize().y);

  auto* capture = new CBarCommandCapture;
  wnd->PushEventHandler(capture);
  // PopupMenu returns only once the menu has closed, and until then the pushed handler is the
  // first to see the window's events. The command must be read before PopEventHandler(true), which
  // deletes the handler.
  wnd->PopupMenu(&menu, where);
  const int command = capture->GetCommandId();
  wnd->PopEventHandler(true);

  return command >= kFirstCommand ? command - kFirstCommand : -1;
}
