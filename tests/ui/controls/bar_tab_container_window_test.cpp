// One bar's model and geometry: the vertical layout of catalogs and rows
// (with the pinned 9-point font and with a large one), hit testing before and
// after drawing, the selection by page id, and the checked lookups.
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <memory>
#include <vector>

#include "ui/controls/bar_generic_tab_art.h"
#include "ui/controls/bar_styles.h"
#include "ui/controls/bar_tab_container.h"
#include "ui/support/window/window_test.h"

namespace {

// The bitmap is cleared with a brush because a newly made wxBitmap has no defined pixels.
wxBitmap Icon() {
  wxBitmap bitmap(16, 16, 24);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(*wxGREEN_BRUSH);
  dc.Clear();
  return bitmap;
}

// The harness pins GTK's font to "Sans 9"; the art's fonts are pinned to
// that too, so the table below does not depend on what wx takes as normal.
wxFont PinnedFont() { return wxFont(wxFontInfo(9).Family(wxFONTFAMILY_SWISS)); }

// Each test starts with a fresh frame and an empty container. The usual order is Build, DoLayout,
// Draw: DoLayout places the catalogs, and Draw then gives the rows the rectangles that hit testing
// relies on.
class BarTabContainerWindowTest : public uitest::WindowTest {
 protected:
  // The frame has to exist before Build runs, since NewPage makes it the parent of each page
  // window.
  void SetUp() override {
    uitest::WindowTest::SetUp();
    frame = new wxFrame(nullptr, wxID_ANY, "trovex");
    NewContainer();
  }
  // The container is released before the base class tears down, so its records do not outlive that
  // step with pointers to page windows.
  void TearDown() override {
    container.reset();
    uitest::WindowTest::TearDown();
  }

  // Also called in mid-test to start again from no catalogs: the assignment destroys the previous
  // container. Page windows made for the old one stay behind as children of the frame.
  void NewContainer() {
    container = std::make_unique<CBarTabContainer>();
    container->LoadButtonImages();
    auto* art = new CBarGenericTabArt;
    // All three fonts are set, the measuring one included, so that the heights reserved by the
    // layout and the heights drawn come from the same font.
    art->SetNormalFont(PinnedFont());
    art->SetSelectedFont(PinnedFont());
    art->SetMeasuringFont(PinnedFont());
    container->SetArtProvider(art);
    container->SetContainerRect(wxRect(0, 0, BarWidth, 600));
  }

  wxWindow* NewPage() { return new wxPanel(frame); }

  // Catalogs with these many rows; page ids count up from 1.
  void Build(const std::vector<int>& rows) {
    // The id runs on across catalogs instead of restarting: {2, 1} gives ids 1 and 2 in the first
    // catalog and 3 in the second.
    int id = 1;
    for (size_t c = 0; c < rows.size(); ++c) {
      CBarCatalog catalog;
      catalog.caption = wxString::Format("Catalog %d", static_cast<int>(c));
      container->AddCatalog(catalog, c);
      for (int r = 0; r < rows[c]; ++r) {
        CBarNotebookPage page;
        page.id = id++;
        page.window = NewPage();
        page.caption = wxString::Format("Page %d", page.id);
        page.bitmap = Icon();
        container->AddCatalogPage(c, page);
      }
    }
  }

  // Renders off screen into a bitmap as large as the container's rectangle, so the frame need not
  // be shown. Tests call it for its side effect on the rectangles, not for the pixels.
  void Draw() {
    wxBitmap target(BarWidth, 600, 24);
    wxMemoryDC dc(target);
    container->Render(&dc, frame);
  }

  // Returns the container's own record, so a change made through it takes effect without being
  // written back. The index must be below the catalog count, because GetCatalog gives null beyond
  // it.
  CBarCatalog& Catalog(size_t index) { return *container->GetCatalog(index); }

  wxFrame* frame = nullptr;
  std::unique_ptr<CBarTabContainer> container;
};

TEST_F(BarTabContainerWindowTest, LayoutTableWithThePinnedFont) {
  struct Case {
    std::vector<int> rows;
    std::vector<bool> collapsed;
    std::vector<int> tops;
    std::vector<int> heights;
  };
  // An expanded catalog with rows is 62 + 26 * rows high, so two rows give 114; an empty one is 64
  // and a collapsed one 60. Catalogs stand 4 pixels apart: 2 + 114 + 4 = 120, then 120 + 114 + 4 =
  // 238. With the first collapsed, the second starts at 2 + 60 + 4 = 66.
  const Case cases[] = {
      {{0}, {false}, {2}, {64}},
      {{3}, {false}, {2}, {140}},
      {{2}, {true}, {2}, {60}},
      // The main frame's bar: 2, 2 and 1 rows.
      {{2, 2, 1}, {false, false, false}, {2, 120, 238}, {114, 114, 88}},
      {{2, 2, 1}, {true, false, false}, {2, 66, 184}, {60, 114, 88}},
  };
  for (const Case& c : cases) {
    NewContainer();
    Build(c.rows);
    // The flags must be set before DoLayout, which reads them to choose the heights.
    for (size_t i = 0; i < c.collapsed.size(); ++i) {
      Catalog(i).collapsed = c.collapsed[i];
    }
    container->DoLayout();
    for (size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(Catalog(i).rect, wxRect(10, c.tops[i], 180, c.heights[i])) << "catalog " << i;
      EXPECT_EQ(Catalog(i).headerRect, wxRect(10, c.tops[i] + 12, 180, 48)) << "catalog " << i;
    }
    // Drawn, the rows take the same 26-pixel steps the layout reserved.
    Draw();
    for (size_t i = 0; i < c.rows.size(); ++i) {
      if (c.collapsed[i]) {
        continue;
      }
      for (size_t r = 0; r < Catalog(i).pages.GetCount(); ++r) {
        // In the 2, 2, 1 case the second row of the second catalog has its top at 120 + 62 + 26 =
        // 208.
        EXPECT_EQ(Catalog(i).pages[r].rect, wxRect(10, c.tops[i] + 62 + 26 * static_cast<int>(r), 178, 26));
      }
    }
  }
}

TEST_F(BarTabContainerWindowTest, LargeFontGrowsTheRowsSoTheyNeverOverlap) {
  const wxFont large(wxFontInfo(20).Family(wxFONTFAMILY_SWISS));
  container->GetArtProvider()->SetNormalFont(large);
  container->GetArtProvider()->SetSelectedFont(large);
  container->GetArtProvider()->SetMeasuringFont(large);
  Build({2, 2, 1});
  container->DoLayout();
  Draw();

  // Starting at -1 lets the first catalog pass the same check as the later ones for any top from 0
  // up.
  int previousBottom = -1;
  for (size_t i = 0; i < container->GetCatalogCount(); ++i) {
    const CBarCatalog& catalog = Catalog(i);
    EXPECT_GT(catalog.rect.y, previousBottom) << "catalog " << i << " overlaps the one above";
    // The 62 pixels above the first row hold for the large font too; it is the row height that
    // grows.
    int rowTop = catalog.rect.y + 62;
    for (const CBarNotebookPage& page : catalog.pages) {
      EXPECT_GT(page.rect.height, 26) << "the large font should make taller rows";
      EXPECT_EQ(page.rect.y, rowTop);
      // GetBottom is the last pixel row inside the rectangle, so the next row starts one below it.
      // This demands rows that touch without a gap or an overlap.
      rowTop = page.rect.GetBottom() + 1;
      EXPECT_LE(page.rect.GetBottom(), catalog.rect.GetBottom()) << "row outside its catalog";
    }
    previousBottom = catalog.rect.GetBottom();
  }
}

TEST_F(BarTabContainerWindowTest, NothingIsHitBeforeTheFirstDrawing) {
  Build({2, 1});
  container->DoLayout();
  // The first row covers y 64 to 89, so y 74 is inside it. The glyph point comes to (179, 43),
  // near the right end of the header band.
  const wxPoint row(60, 2 + 62 + 10);
  const wxPoint glyph(10 + 180 - 11, 2 + 31 + 10);
  CBarCatalog* catalog = nullptr;
  CBarNotebookPage* page = nullptr;
  wxWindow* window = nullptr;
  EXPECT_FALSE(container->CatalogHitTest(glyph.x, glyph.y, &catalog));
  EXPECT_FALSE(container->PageHitTest(row.x, row.y, &page));
  EXPECT_FALSE(container->TabHitTest(row.x, row.y, &window));

  Draw();
  ASSERT_TRUE(container->CatalogHitTest(glyph.x, glyph.y, &catalog));
  // The addresses are compared: the hit test must hand out the container's own record, not a copy.
  EXPECT_EQ(catalog, &Catalog(0));
  ASSERT_TRUE(container->PageHitTest(row.x, row.y, &page));
  EXPECT_EQ(page->id, 1);
  ASSERT_TRUE(container->TabHitTest(row.x, row.y, &window));
  EXPECT_EQ(window, Catalog(0).pages[0].window);
  // The header band and its caption are not the glyph.
  EXPECT_FALSE(container->CatalogHitTest(60, 2 + 40, &catalog));
}

TEST_F(BarTabContainerWindowTest, RowsOfACollapsedCatalogAreNeitherDrawnNorHit) {
  Build({2, 1});
  container->DoLayout();
  Draw();
  // Copied by value, because the probe below needs the place where the row stood before the
  // collapse.
  const wxRect firstRow = Catalog(0).pages[0].rect;
  Catalog(0).collapsed = true;
  container->DoLayout();
  Draw();
  CBarNotebookPage* page = nullptr;
  wxWindow* window = nullptr;
  EXPECT_FALSE(container->PageHitTest(firstRow.x + 20, firstRow.y + 5, &page));
  EXPECT_FALSE(container->TabHitTest(firstRow.x + 20, firstRow.y + 5, &window));
  // The row moved up with its catalog is hit where it now stands.
  const wxRect moved = Catalog(1).pages[0].rect;
  // The second catalog moved from 120 up to 66, which puts its row at 128.
  EXPECT_EQ(moved.y, 66 + 62);
  ASSERT_TRUE(container->PageHitTest(moved.x + 20, moved.y + 5, &page));
  EXPECT_EQ(page->id, 3);
}

TEST_F(BarTabContainerWindowTest, SelectionIsByPageIdOverAllCatalogs) {
  Build({2, 2});
  EXPECT_EQ(container->GetActivePage(), -1);
  wxWindow* third = Catalog(1).pages[0].window;
  EXPECT_TRUE(container->SetActivePage(third));
  EXPECT_EQ(container->GetActivePage(), 3);
  EXPECT_EQ(container->GetWindowFromId(3), third);
  EXPECT_EQ(container->GetIdFromWindow(third), 3);
  EXPECT_EQ(container->FindPage(third), &Catalog(1).pages[0]);
  // GetActivePage names a single page and could hide a second row still flagged, so the flags are
  // counted over all catalogs.
  int active = 0;
  for (const CBarCatalog& catalog : container->GetCatalogs()) {
    for (const CBarNotebookPage& page : catalog.pages) {
      active += page.active ? 1 : 0;
    }
  }
  EXPECT_EQ(active, 1);

  // A window of no catalog clears every row.
  wxWindow* stranger = NewPage();
  EXPECT_FALSE(container->SetActivePage(stranger));
  EXPECT_EQ(container->GetActivePage(), -1);
  EXPECT_EQ(container->GetWindowFromId(5), nullptr);
  EXPECT_EQ(container->GetIdFromWindow(stranger), -1);

  // Shown and hidden by the selection: catalog rows only.
  container->SetActivePage(third);
  // IsShown reports a window's own flag, so this works although the frame itself is not shown. New
  // panels start as shown, and the other rows' windows have to be hidden actively.
  container->DoShowHide();
  for (const CBarCatalog& catalog : container->GetCatalogs()) {
    for (const CBarNotebookPage& page : catalog.pages) {
      EXPECT_EQ(page.window->IsShown(), page.window == third) << "page " << page.id;
    }
  }
}

TEST_F(BarTabContainerWindowTest, SamePageIdInTwoCatalogsFindsTheFirstInDisplayOrder) {
  Build({1, 1});
  // Build gave this page id 2; now both catalogs hold id 1.
  Catalog(1).pages[0].id = 1;
  EXPECT_EQ(container->GetWindowFromId(1), Catalog(0).pages[0].window);
}

TEST_F(BarTabContainerWindowTest, LookupsBeyondTheCountAssertAndGiveNothing) {
  Build({1});
  // Must be in scope before the failing lookups, since it collects their asserts. They are kept in
  // call order, which the indexes below rely on.
  uitest::ExpectAsserts expected;
  EXPECT_EQ(container->GetCatalog(1), nullptr);
  EXPECT_EQ(container->GetPage(0), nullptr);
  Catalog(0).pages.RemoveAt(4);
  EXPECT_EQ(Catalog(0).pages.GetCount(), 1u);
  const auto caught = expected.caught();
  ASSERT_EQ(caught.size(), 3u);
  EXPECT_EQ(caught[0].message, "Invalid catalog index");
  EXPECT_EQ(caught[1].message, "Invalid Page index");
  EXPECT_EQ(caught[2].message, "bad index in CBarNotebookPageArray::RemoveAt()");
}

TEST_F(BarTabContainerWindowTest, RecordsKeepTheirAddressesWhileOthersComeAndGo) {
  Build({2});
  CBarCatalog* catalog = &Catalog(0);
  CBarNotebookPage* second = &catalog->pages[1];
  // Every insert goes in front, the worst case for stored pointers. After 20 of them the catalog
  // has moved from index 0 to 20 and the second page from 1 to 21. The loop itself already uses
  // the old catalog pointer after each AddCatalog.
  for (int i = 0; i < 20; ++i) {
    container->AddCatalog(CBarCatalog(), 0);
    catalog->pages.Insert(CBarNotebookPage(), 0);
  }
  EXPECT_EQ(&Catalog(20), catalog);
  EXPECT_EQ(&catalog->pages[21], second);
  catalog->pages.RemoveAt(0);
  EXPECT_EQ(&catalog->pages[20], second);
  EXPECT_EQ(second->id, 2);
}

TEST_F(BarTabContainerWindowTest, PlainPagesAreKeptApartFromTheRows) {
  Build({1});
  wxWindow* plain = NewPage();
  CBarNotebookPage info;
  info.caption = "Plain";
  EXPECT_TRUE(container->AddPage(plain, info));
  // The count is 1 although a catalog row exists as well: plain pages have their own list and
  // their own indexes from 0.
  EXPECT_EQ(container->GetPageCount(), 1u);
  EXPECT_EQ(container->GetIdxFromWindow(plain), 0);
  // The lookup by id and the selection search the catalog rows, so a plain page's window is
  // unknown to both.
  EXPECT_EQ(container->GetIdFromWindow(plain), -1);
  EXPECT_FALSE(container->SetActivePage(plain));
  container->DoLayout();
  Draw();
  // Drawn rows are the catalog's only.
  EXPECT_TRUE(container->GetPages()[0].rect.IsEmpty());
  EXPECT_TRUE(container->RemovePage(plain));
  // The first call took the entry out, so a repeated removal finds no such window and reports
  // false.
  EXPECT_FALSE(container->RemovePage(plain));
}

}  // namespace
