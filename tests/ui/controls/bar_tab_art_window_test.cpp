// The bar's art drawn into a bitmap and read back pixel by pixel: rows in
// their three looks (selected, hot, plain), catalog header bands, the
// background, and the measuring and sizing rules.
#include <wx/dcmemory.h>

#include <functional>

#include "ui/controls/bar_drawing.h"
#include "ui/controls/bar_generic_tab_art.h"
#include "ui/controls/bar_styles.h"
#include "ui/controls/resource_images.h"
#include "ui/support/window/window_test.h"

namespace {

using uitest::ColourText;
using uitest::PixelAt;
using uitest::SameColour;

const wxColour kPaper(255, 0, 255);  // what the art did not paint

// The face colour the art starts from, as the theme gives it.
wxColour BaseColour() {
  wxColour face = uitest::SystemColour(wxSYS_COLOUR_3DFACE);
  if (face.Red() + face.Green() + face.Blue() > 705) {
    face = face.ChangeLightness(92);
  }
  return face;
}

wxBitmap Solid(int width, int height, const wxColour& colour) {
  wxBitmap bitmap(width, height, 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(wxBrush(colour));
  dc.Clear();
  return bitmap;
}

// A bitmap the art draws on, read back as an image.
class Canvas {
 public:
  explicit Canvas(wxSize size = wxSize(220, 140)) : bitmap(Solid(size.x, size.y, kPaper)) { dc.SelectObject(bitmap); }
  wxDC& DC() { return dc; }
  wxImage Image() {
    dc.SelectObject(wxNullBitmap);
    wxImage image = bitmap.ConvertToImage();
    dc.SelectObject(bitmap);
    return image;
  }

 private:
  wxBitmap bitmap;
  wxMemoryDC dc;
};

int CountPixels(const wxImage& image, const wxRect& area, const std::function<bool(const wxColour&)>& match) {
  int count = 0;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      count += match(PixelAt(image, x, y)) ? 1 : 0;
    }
  }
  return count;
}

bool IsPaper(const wxColour& c) { return SameColour(c, kPaper); }

// Text in the stock blue of hot and selected rows, and in its darker shade.
bool IsHotInk(const wxColour& c) { return c.Blue() > 200 && c.Red() < 90 && c.Green() < 90; }
bool IsPlainInk(const wxColour& c) { return c.Blue() > 120 && c.Blue() < 175 && c.Red() < 40 && c.Green() < 40; }

CBarNotebookPage Row(const wxString& caption, bool active, bool hover, const wxBitmap& bitmap = wxNullBitmap) {
  CBarNotebookPage page;
  page.id = 1;
  page.caption = caption;
  page.active = active;
  page.hover = hover;
  page.bitmap = bitmap;
  return page;
}

class BarTabArtWindowTest : public uitest::WindowTest {
 protected:
  // Draws one row at (10, 10) in a 180-pixel wide catalog, as the bar does.
  wxRect DrawRow(Canvas& canvas, const CBarNotebookPage& page, int* extent = nullptr) {
    wxRect row;
    wxRect close;
    int rowExtent = 0;
    art.DrawTab(canvas.DC(), nullptr, page, wxRect(10, 10, 180, 100), BAR_BUTTON_STATE_HIDDEN, &row, &close,
                &rowExtent);
    EXPECT_TRUE(close.IsEmpty());
    if (extent) {
      *extent = rowExtent;
    }
    return row;
  }

  CBarGenericTabArt art;
};

TEST_F(BarTabArtWindowTest, SelectedRowIsWhiteOverTheFaceColourWithHotText) {
  Canvas canvas;
  int extent = 0;
  const wxRect row = DrawRow(canvas, Row("Disks", true, false, Solid(16, 16, *wxGREEN)), &extent);
  EXPECT_EQ(row, wxRect(10, 10, 178, extent + 2));
  const wxImage image = canvas.Image();
  const int x = row.x;
  const int y = row.y;
  const int w = row.width;
  const int h = row.height;

  // Its left edge is the face colour, its top and right part white.
  EXPECT_TRUE(SameColour(PixelAt(image, x + 1, y + h / 2), BaseColour()))
      << ColourText(PixelAt(image, x + 1, y + h / 2));
  EXPECT_TRUE(SameColour(PixelAt(image, x + w - 5, y + 3), *wxWHITE)) << ColourText(PixelAt(image, x + w - 5, y + 3));
  // Towards the bottom the gradient darkens to the face colour.
  const wxColour low = PixelAt(image, x + w - 5, y + h - 4);
  EXPECT_LT(low.Red() + low.Green() + low.Blue(), 3 * 255 - 6) << ColourText(low);
  // The clipping keeps the last three pixel rows of the step untouched.
  EXPECT_TRUE(IsPaper(PixelAt(image, x + w / 2, y + h - 2)));
  // The icon at x + 8, centred; the caption in the hot blue.
  EXPECT_TRUE(SameColour(PixelAt(image, x + 8, y + 2 + (h - 6) / 2), *wxGREEN));
  EXPECT_GT(CountPixels(image, wxRect(x + 27, y, 60, h - 3), IsHotInk), 10);
}

TEST_F(BarTabArtWindowTest, HotRowHasAnOutlineOpenAtItsBottomAndNoFill) {
  Canvas canvas;
  const wxRect row = DrawRow(canvas, Row("Volumes", false, true));
  const wxImage image = canvas.Image();
  const wxColour border = BaseColour().ChangeLightness(75);
  const int x = row.x;
  const int y = row.y;
  const int w = row.width;
  const int h = row.height;

  for (const wxPoint& at : {wxPoint(x + 1, y + h / 2), wxPoint(x + w, y + h / 2), wxPoint(x + w / 2, y),
                            wxPoint(x + 1, y + h - 4)}) {
    EXPECT_TRUE(SameColour(PixelAt(image, at), border)) << at.x << "," << at.y << " "
                                                        << ColourText(PixelAt(image, at));
  }
  // The bottom line is the light shade, so the outline looks open there.
  EXPECT_TRUE(SameColour(PixelAt(image, x + w / 2, y + h - 4), BaseColour().ChangeLightness(170)));
  // Inside: nothing painted but the caption, in the hot blue.
  EXPECT_TRUE(IsPaper(PixelAt(image, x + w - 5, y + 5)));
  EXPECT_GT(CountPixels(image, wxRect(x + 8, y, 80, h - 3), IsHotInk), 10);
}

TEST_F(BarTabArtWindowTest, PlainRowIsOnlyItsCaptionInTheDarkerBlue) {
  Canvas canvas;
  const wxRect row = DrawRow(canvas, Row("Backup", false, false));
  const wxImage image = canvas.Image();
  EXPECT_TRUE(IsPaper(PixelAt(image, row.x + 1, row.y + row.height / 2)));
  EXPECT_TRUE(IsPaper(PixelAt(image, row.x + row.width / 2, row.y)));
  EXPECT_GT(CountPixels(image, wxRect(row.x + 8, row.y, 80, row.height - 3), IsPlainInk), 10);
  EXPECT_EQ(CountPixels(image, wxRect(row.x + 8, row.y, 80, row.height - 3), IsHotInk), 0);
}

TEST_F(BarTabArtWindowTest, EmptyCaptionDrawsNothingAndKeepsTheRowHeight) {
  Canvas canvas;
  int captioned = 0;
  int empty = 0;
  DrawRow(canvas, Row("About", false, false), &captioned);
  Canvas blank;
  const wxRect row = DrawRow(blank, Row("", false, false), &empty);
  EXPECT_EQ(empty, captioned);
  const wxImage image = blank.Image();
  EXPECT_EQ(CountPixels(image, wxRect(0, 0, image.GetWidth(), image.GetHeight()),
                        [](const wxColour& c) { return !IsPaper(c); }),
            0);
  EXPECT_EQ(row.height, captioned + 2);
}

TEST_F(BarTabArtWindowTest, LongCaptionIsCutWithAnEllipsisInsideTheRow) {
  Canvas canvas(wxSize(400, 60));
  const wxString caption = "Restore a disk image to another disk of the machine";
  const wxRect row = DrawRow(canvas, Row(caption, false, false, Solid(16, 16, *wxGREEN)));
  const wxImage image = canvas.Image();
  // The icon keeps its place; no ink beyond the row's right edge.
  EXPECT_TRUE(SameColour(PixelAt(image, row.x + 8, row.y + 2 + (row.height - 6) / 2), *wxGREEN));
  EXPECT_EQ(CountPixels(image, wxRect(row.GetRight() + 1, 0, 400 - row.GetRight() - 1, 60),
                        [](const wxColour& c) { return !IsPaper(c); }),
            0);

  wxMemoryDC dc;
  wxBitmap probe(1, 1);
  dc.SelectObject(probe);
  dc.SetFont(*wxNORMAL_FONT);
  const wxString chopped = BarChopText(dc, caption, 120);
  EXPECT_TRUE(chopped.EndsWith("...")) << chopped;
  EXPECT_TRUE(caption.StartsWith(chopped.Left(chopped.length() - 3)));
  EXPECT_LE(dc.GetTextExtent(chopped).x, 120);
  EXPECT_EQ(BarChopText(dc, "Disks", 120), "Disks");
}

TEST_F(BarTabArtWindowTest, RowsMeasureTheirIconOrTheirFontWhicheverIsTaller) {
  wxBitmap probe(1, 1);
  wxMemoryDC dc(probe);
  int extent = 0;
  const wxSize withIcon = art.GetTabSize(dc, nullptr, "Disks", Solid(16, 16, *wxGREEN), false,
                                         BAR_BUTTON_STATE_HIDDEN, &extent);
  dc.SetFont(*wxNORMAL_FONT);
  const wxSize text = dc.GetTextExtent("Disks");
  const int textHeight = dc.GetTextExtent("ABCDEFXj").y;
  EXPECT_EQ(withIcon, wxSize(text.x + 16 + 3 + 16, std::max(textHeight, 16) + 8));
  EXPECT_EQ(extent, withIcon.y);
  // The harness's 9-point font is less than 16 pixels high: every row with
  // a 16-pixel icon is 24 high, the bar's fixed row.
  EXPECT_EQ(extent, BarRowHeight);

  const wxSize tall = art.GetTabSize(dc, nullptr, "Disks", Solid(16, 40, *wxGREEN), false,
                                     BAR_BUTTON_STATE_HIDDEN, &extent);
  EXPECT_EQ(tall.y, 48);
  const wxSize withClose = art.GetTabSize(dc, nullptr, "Disks", wxNullBitmap, false, BAR_BUTTON_STATE_NORMAL, &extent);
  EXPECT_EQ(withClose.x, text.x + 16 + 3 + 16);
}

TEST_F(BarTabArtWindowTest, FixedRowWidthFollowsTheSizingRule) {
  struct Case {
    int width;
    size_t tabs;
    unsigned int flags;
    int fixed;
  };
  const Case cases[] = {
      {200, 0, 0, 95},                                // half of 191, below the minimum of 100
      {1000, 2, 0, 220},                              // the maximum
      {600, 3, 0, 197},                               // 591 / 3
      {300, 5, 0, 100},                               // raised to the minimum
      {1000, 2, BAR_NB_CLOSE_BUTTON, 220},            // 975 / 2, still capped
      {400, 1, BAR_NB_WINDOWLIST_BUTTON, 187},        // (391 - 16) / 2
      {400, 1, BAR_NB_CLOSE_BUTTON | BAR_NB_WINDOWLIST_BUTTON, 179},  // (391 - 32) / 2
  };
  wxBitmap probe(1, 1);
  wxMemoryDC dc(probe);
  for (const Case& c : cases) {
    art.SetFlags(c.flags | BAR_NB_TAB_FIXED_WIDTH);
    art.SetSizingInfo(wxSize(c.width, 600), c.tabs);
    int extent = 0;
    EXPECT_EQ(art.GetTabSize(dc, nullptr, "Disks", wxNullBitmap, false, BAR_BUTTON_STATE_HIDDEN, &extent).x, c.fixed)
        << c.width << " wide, " << c.tabs << " tabs, flags " << c.flags;
  }
}

class BarCatalogArtTest : public BarTabArtWindowTest {
 protected:
  CBarCatalog Catalog(const wxBitmap& bitmap) {
    CBarCatalog catalog;
    catalog.caption = "Help";
    catalog.bitmap = bitmap;
    catalog.rect = wxRect(10, 20, 180, 88);
    catalog.headerRect = wxRect(10, 32, 180, 48);
    return catalog;
  }
  // The first column from the left with ink of the caption colour in the
  // band's middle row.
  int CaptionLeft(const wxImage& image, const CBarCatalog& catalog) {
    const wxColour ink = uitest::SystemColour(wxSYS_COLOUR_CAPTIONTEXT);
    for (int x = catalog.rect.x + 1; x < catalog.rect.GetRight(); ++x) {
      for (int y = catalog.rect.y + 30; y < catalog.rect.y + 54; ++y) {
        if (SameColour(PixelAt(image, x, y), ink, 60)) {
          return x;
        }
      }
    }
    return -1;
  }
};

TEST_F(BarCatalogArtTest, BandIconCaptionAndGlyphStandWhereTheLayoutSays) {
  const wxBitmap glyph = TrxLoadBitmap("BAR_GLYPH_EXPANDED");
  ASSERT_TRUE(glyph.IsOk());
  ASSERT_EQ(glyph.GetSize(), wxSize(21, 21));
  const wxColour border = BaseColour().ChangeLightness(75);

  for (int iconWidth : {0, 32}) {
    Canvas canvas;
    const CBarCatalog catalog = Catalog(iconWidth ? Solid(iconWidth, 32, *wxGREEN) : wxNullBitmap);
    wxRect glyphRect;
    art.DrawCatalog(canvas.DC(), nullptr, catalog, glyph, &glyphRect);
    const wxImage image = canvas.Image();
    const wxRect& r = catalog.rect;

    // The band from the catalog's top + 24 to + 60, framed, over the rows' frame.
    EXPECT_TRUE(SameColour(PixelAt(image, r.x, r.y + 24), border));
    EXPECT_TRUE(SameColour(PixelAt(image, r.x + r.width / 2, r.y + 24 + 35), border));
    EXPECT_TRUE(SameColour(PixelAt(image, r.GetRight(), r.GetBottom()), border));
    EXPECT_TRUE(SameColour(PixelAt(image, r.x, r.GetBottom()), border));
    EXPECT_TRUE(IsPaper(PixelAt(image, r.x + r.width / 2, r.y + 70)));
    EXPECT_TRUE(IsPaper(PixelAt(image, r.x + r.width / 2, r.y + 23)));

    // The glyph 6 pixels below the band's inner top, against its inner right.
    EXPECT_EQ(glyphRect, wxRect(r.x + r.width - 1 - 21, r.y + 31, 21, 21));
    const wxImage picture = glyph.ConvertToImage();
    EXPECT_TRUE(SameColour(PixelAt(image, glyphRect.x + 10, glyphRect.y + 10),
                           wxColour(picture.GetRed(10, 10), picture.GetGreen(10, 10), picture.GetBlue(10, 10)), 2));

    // The icon stands out above the band; the caption follows it 10 pixels on.
    const wxPoint header = catalog.headerRect.GetTopLeft();
    if (iconWidth) {
      EXPECT_TRUE(SameColour(PixelAt(image, header.x + 2, header.y + 2), *wxGREEN));
    }
    const int left = CaptionLeft(image, catalog);
    EXPECT_GE(left, header.x + iconWidth + 10);
    EXPECT_LE(left, header.x + iconWidth + 12);
  }
}

TEST_F(BarCatalogArtTest, WideCaptionStaysClearOfTheGlyph) {
  const wxBitmap glyph = TrxLoadBitmap("BAR_GLYPH_EXPANDED");
  for (const char* caption : {"Backup & Restore", "A catalog caption far too wide for its band"}) {
    Canvas canvas;
    CBarCatalog catalog = Catalog(Solid(32, 32, *wxGREEN));
    catalog.caption = caption;
    wxRect glyphRect;
    art.DrawCatalog(canvas.DC(), nullptr, catalog, glyph, &glyphRect);
    const wxImage image = canvas.Image();
    const wxColour ink = uitest::SystemColour(wxSYS_COLOUR_CAPTIONTEXT);
    // Between the caption's room and the glyph only the band's gradient.
    EXPECT_EQ(CountPixels(image, wxRect(glyphRect.x - 3, catalog.rect.y + 26, 3, 32),
                          [&](const wxColour& c) { return SameColour(c, ink, 80); }),
              0)
        << caption;
    EXPECT_GT(CountPixels(image, wxRect(catalog.rect.x + 44, catalog.rect.y + 26, 60, 32),
                          [&](const wxColour& c) { return SameColour(c, ink, 60); }),
              10)
        << caption;
  }
}

TEST_F(BarCatalogArtTest, CatalogWithoutWidthOrHeightIsNotDrawn) {
  const wxBitmap glyph = TrxLoadBitmap("BAR_GLYPH_EXPANDED");
  const wxRect before(1, 2, 3, 4);
  for (const wxSize& size : {wxSize(0, 88), wxSize(180, 0), wxSize(-20, 88), wxSize(180, -5)}) {
    Canvas canvas;
    CBarCatalog catalog = Catalog(Solid(32, 32, *wxGREEN));
    catalog.rect.SetSize(size);
    wxRect glyphRect = before;
    art.DrawCatalog(canvas.DC(), nullptr, catalog, glyph, &glyphRect);
    EXPECT_EQ(glyphRect, before) << size.x << "x" << size.y;
    const wxImage image = canvas.Image();
    EXPECT_EQ(CountPixels(image, wxRect(0, 0, image.GetWidth(), image.GetHeight()),
                          [](const wxColour& c) { return !IsPaper(c); }),
              0)
        << size.x << "x" << size.y;
  }
}

TEST_F(BarTabArtWindowTest, BackgroundRunsFromDarkAtTheTopToLightAtTheBottom) {
  Canvas canvas(wxSize(200, 300));
  art.DrawBackground(canvas.DC(), nullptr, wxRect(0, 0, 200, 300));
  const wxImage image = canvas.Image();
  EXPECT_TRUE(SameColour(PixelAt(image, 100, 0), BaseColour().ChangeLightness(90), 2))
      << ColourText(PixelAt(image, 100, 0));
  EXPECT_TRUE(SameColour(PixelAt(image, 100, 299), BaseColour().ChangeLightness(170), 4))
      << ColourText(PixelAt(image, 100, 299));
  EXPECT_TRUE(SameColour(PixelAt(image, 0, 150), PixelAt(image, 199, 150)));
}

}  // namespace
