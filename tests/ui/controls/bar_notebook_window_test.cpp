// The bar notebook as a user meets it in the main window: three catalogs
// ("Storages", "Backup & Restore", "Help") with the program's pictures and
// five pages under the ids 1, 2, 3, 4 and 6, driven by real clicks and keys
// and checked by what the bar shows.
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/imaglist.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ui/controls/bar_notebook.h"
#include "ui/controls/bar_styles.h"
#include "ui/controls/bar_tab_ctrl.h"
#include "ui/controls/resource_images.h"
#include "ui/support/window/window_test.h"

namespace {

using uitest::ColourText;
using uitest::PixelAt;
using uitest::SameColour;

// Where the layout puts things in the bar, in its client coordinates: the
// catalogs of 2, 2 and 1 rows start at 2, 120 and 238; rows 62 below a
// catalog's top, 26 apart; the 21-pixel glyph 31 below it at the right.
const int kCatalogTops[] = {2, 120, 238};
wxPoint RowPoint(int catalogTop, int row) { return wxPoint(70, catalogTop + 62 + 26 * row + 12); }
wxRect GlyphRect(int catalogTop) { return wxRect(10 + 180 - 1 - 21, catalogTop + 31, 21, 21); }
wxPoint GlyphPoint(int catalogTop) { return GlyphRect(catalogTop).GetPosition() + wxPoint(10, 10); }

wxColour BaseColour() {
  wxColour face = uitest::SystemColour(wxSYS_COLOUR_3DFACE);
  if (face.Red() + face.Green() + face.Blue() > 705) {
    face = face.ChangeLightness(92);
  }
  return face;
}
wxColour BorderColour() { return BaseColour().ChangeLightness(75); }

struct Seen {
  wxEventType type;
  int selection;
  int oldSelection;
};

// A frame laid out as the program's: the notebook filling it, the page-icon
// strips as image lists with white as the mask, the catalog pictures.
class SampleBarFrame : public wxFrame {
 public:
  SampleBarFrame() : wxFrame(nullptr, wxID_ANY, "trovex", wxPoint(60, 40), wxSize(800, 600)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    notebook = new CBarNotebook(this);
    sizer->Add(notebook, 1, wxEXPAND);

    const char* const strips[] = {"BAR_PG_BMP_STORAGE", "BAR_PG_BMP_BACKREST", "BAR_PG_BMP_HELP"};
    const char* const pictures[] = {"BAR_CAT_BMP_STORAGE", "BAR_CAT_BMP_BACKREST", "BAR_CAT_BMP_HELP"};
    const char* const captions[] = {"Storages", "Backup & Restore", "Help"};
    for (int c = 0; c < 3; ++c) {
      icons[c] = std::make_unique<wxImageList>(16, 16, true);
      icons[c]->Add(TrxLoadBitmap(strips[c]), *wxWHITE);
      notebook->AddCatalog(notebook->GetCatalogCount(), captions[c], TrxLoadBitmap(pictures[c]), icons[c].get());
    }
    struct PageEntry {
      size_t catalog;
      int id;
      const char* caption;
      int icon;
    };
    const PageEntry entries[] = {
        {0, 1, "Disks", 0}, {0, 2, "Volumes", 1}, {1, 3, "Backup", 0}, {1, 4, "Restore", 1}, {2, 6, "About", 1}};
    for (const PageEntry& entry : entries) {
      auto* page = new wxPanel(this);
      new wxStaticText(page, wxID_ANY, entry.caption, wxPoint(20, 20));
      pageButton[entry.id] = new wxButton(page, wxID_ANY, "Go", wxPoint(20, 50));
      pages[entry.id] = page;
      EXPECT_TRUE(notebook->AddCatalogPageByImage(entry.catalog, entry.id, page, entry.caption, entry.icon));
    }
    for (const wxEventTypeTag<CBarNotebookEvent>& type :
         {EVT_BARNOTEBOOK_PAGE_CHANGING, EVT_BARNOTEBOOK_PAGE_CHANGED, EVT_BARNOTEBOOK_BG_DCLICK,
          EVT_BARNOTEBOOK_TAB_RIGHT_DOWN, EVT_BARNOTEBOOK_TAB_RIGHT_UP}) {
      Bind(type, &SampleBarFrame::Record, this);
    }
    notebook->SetSelection(1);
    SetSizer(sizer);
  }

  CBarTabCtrl* Bar() { return notebook->GetActiveTabCtrl(); }

  std::vector<Seen> SeenFromNotebook(wxEventType type) const {
    std::vector<Seen> matching;
    for (const Seen& s : seen) {
      if (s.type == type) {
        matching.push_back(s);
      }
    }
    return matching;
  }

  CBarNotebook* notebook;
  std::unique_ptr<wxImageList> icons[3];
  wxWindow* pages[7] = {};
  wxButton* pageButton[7] = {};
  std::vector<Seen> seen;
  bool veto = false;

 private:
  void Record(CBarNotebookEvent& event) {
    if (event.GetEventObject() == notebook) {
      seen.push_back({event.GetEventType(), event.GetSelection(), event.GetOldSelection()});
      if (veto && event.GetEventType() == EVT_BARNOTEBOOK_PAGE_CHANGING) {
        event.Veto();
      }
    }
    event.Skip();
  }
};

// The pixel of two pictures where they differ most, among pixels both paint
// fully: where a probe tells one glyph from the other.
wxPoint TellingPixel(const wxImage& a, const wxImage& b) {
  wxPoint best;
  int most = -1;
  for (int y = 0; y < a.GetHeight(); ++y) {
    for (int x = 0; x < a.GetWidth(); ++x) {
      if ((a.HasAlpha() && a.GetAlpha(x, y) < 255) || (b.HasAlpha() && b.GetAlpha(x, y) < 255)) {
        continue;
      }
      const int d = std::abs(a.GetRed(x, y) - b.GetRed(x, y)) + std::abs(a.GetGreen(x, y) - b.GetGreen(x, y)) +
                    std::abs(a.GetBlue(x, y) - b.GetBlue(x, y));
      if (d > most) {
        most = d;
        best = wxPoint(x, y);
      }
    }
  }
  return best;
}

class BarNotebookWindowTest : public uitest::WindowTest {
 protected:
  SampleBarFrame* Open() {
    auto* frame = new SampleBarFrame;
    frame->Show();
    EXPECT_TRUE(uitest::PumpUntil([frame] { return frame->IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
    return frame;
  }

  // The catalog's band frame stands at its top + 24.
  static bool CatalogAt(const wxImage& bar, int top) {
    return SameColour(PixelAt(bar, 10, top + 24), BorderColour()) &&
           SameColour(PixelAt(bar, 189, top + 24), BorderColour());
  }
  // A selected row: the face colour at its left edge, white inside.
  static bool SelectedRowAt(const wxImage& bar, int rowTop) {
    return SameColour(PixelAt(bar, 11, rowTop + 13), BaseColour()) &&
           SameColour(PixelAt(bar, 183, rowTop + 3), *wxWHITE);
  }
  // A hot row: the outline's left edge in the border colour.
  static bool HotRowAt(const wxImage& bar, int rowTop) {
    return SameColour(PixelAt(bar, 11, rowTop + 13), BorderColour()) &&
           SameColour(PixelAt(bar, 100, rowTop), BorderColour());
  }
  static bool ShowsGlyph(const wxImage& bar, int catalogTop, const char* picture, const wxPoint& probe) {
    const wxImage glyph = TrxLoadImage(picture);
    const wxPoint at = GlyphRect(catalogTop).GetPosition() + probe;
    const wxColour expected(glyph.GetRed(probe.x, probe.y), glyph.GetGreen(probe.x, probe.y),
                            glyph.GetBlue(probe.x, probe.y));
    return SameColour(PixelAt(bar, at), expected, 2);
  }

  static void ExpectShown(SampleBarFrame* frame, int id) {
    for (int page : {1, 2, 3, 4, 6}) {
      EXPECT_EQ(frame->pages[page]->IsShown(), page == id) << "page " << page;
    }
    EXPECT_EQ(frame->notebook->GetCurrentPage(), frame->pages[id]);
  }
};

TEST_F(BarNotebookWindowTest, SampleFrameShowsThreeCatalogsWithDisksSelected) {
  SampleBarFrame* frame = Open();
  uitest::SaveScreenshot(frame, "BarNotebookWindowTest.sample_bar_frame");
  EXPECT_EQ(frame->notebook->GetSelection(), 1);
  ExpectShown(frame, 1);

  CBarTabCtrl* bar = frame->Bar();
  EXPECT_EQ(bar->GetId(), BarBaseTabCtrlId);
  EXPECT_EQ(bar->GetSize().x, BarWidth);
  // The page fills the rest, right of the bar.
  const wxRect page = frame->pages[1]->GetRect();
  EXPECT_EQ(page.x, bar->GetRect().GetRight() + 1);
  EXPECT_EQ(page.height, bar->GetSize().y);

  const wxImage shot = uitest::Snapshot(bar);
  for (int top : kCatalogTops) {
    EXPECT_TRUE(CatalogAt(shot, top)) << "catalog at " << top;
  }
  EXPECT_TRUE(SelectedRowAt(shot, 2 + 62));
  EXPECT_FALSE(SelectedRowAt(shot, 2 + 62 + 26));
  // Row icons from the strips: the hard disk's dark frame at the row's left.
  int iconInk = 0;
  for (int y = 64 + 5; y < 64 + 21; ++y) {
    for (int x = 18; x < 34; ++x) {
      const wxColour c = PixelAt(shot, x, y);
      iconInk += c.Red() + c.Green() + c.Blue() < 300 ? 1 : 0;
    }
  }
  EXPECT_GT(iconInk, 20);
}

TEST_F(BarNotebookWindowTest, ClickingARowSelectsItsPageById) {
  SampleBarFrame* frame = Open();
  CBarTabCtrl* bar = frame->Bar();
  struct Step {
    int catalog;
    int row;
    int id;
  };
  const Step steps[] = {{0, 1, 2}, {1, 1, 4}, {2, 0, 6}, {1, 0, 3}, {0, 0, 1}};
  int previous = 1;
  for (const Step& step : steps) {
    frame->seen.clear();
    const int top = kCatalogTops[step.catalog];
    uitest::Click(bar, RowPoint(top, step.row));
    EXPECT_EQ(frame->notebook->GetSelection(), step.id);
    ExpectShown(frame, step.id);
    // The notebook's events carry page ids, not indices.
    const auto changing = frame->SeenFromNotebook(EVT_BARNOTEBOOK_PAGE_CHANGING);
    const auto changed = frame->SeenFromNotebook(EVT_BARNOTEBOOK_PAGE_CHANGED);
    ASSERT_EQ(changing.size(), 1u) << "id " << step.id;
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changing[0].selection, step.id);
    EXPECT_EQ(changing[0].oldSelection, previous);
    EXPECT_EQ(changed[0].selection, step.id);
    EXPECT_EQ(changed[0].oldSelection, previous);
    EXPECT_TRUE(SelectedRowAt(uitest::Snapshot(bar), top + 62 + 26 * step.row)) << "id " << step.id;
    previous = step.id;
  }
}

TEST_F(BarNotebookWindowTest, ClickingTheSelectedRowChangesNothing) {
  SampleBarFrame* frame = Open();
  frame->seen.clear();
  uitest::Click(frame->Bar(), RowPoint(2, 0));
  EXPECT_EQ(frame->notebook->GetSelection(), 1);
  EXPECT_TRUE(frame->seen.empty());
  ExpectShown(frame, 1);
  EXPECT_TRUE(uitest::PumpUntil([&] { return frame->Bar()->HasFocus(); }));
}

TEST_F(BarNotebookWindowTest, VetoedChangeKeepsThePage) {
  SampleBarFrame* frame = Open();
  CBarTabCtrl* bar = frame->Bar();
  frame->veto = true;
  frame->seen.clear();
  uitest::Click(bar, RowPoint(120, 0));
  EXPECT_EQ(frame->notebook->GetSelection(), 1);
  ExpectShown(frame, 1);
  EXPECT_EQ(frame->SeenFromNotebook(EVT_BARNOTEBOOK_PAGE_CHANGING).size(), 1u);
  EXPECT_TRUE(frame->SeenFromNotebook(EVT_BARNOTEBOOK_PAGE_CHANGED).empty());
  const wxImage shot = uitest::Snapshot(bar);
  EXPECT_TRUE(SelectedRowAt(shot, 2 + 62));
  EXPECT_FALSE(SelectedRowAt(shot, 120 + 62));
  EXPECT_EQ(bar->GetActivePage(), 1);

  // ChangeSelection sends nothing, so nothing can veto it; an id no catalog
  // holds changes nothing.
  frame->seen.clear();
  EXPECT_EQ(frame->notebook->ChangeSelection(4), 1);
  EXPECT_EQ(frame->notebook->GetSelection(), 4);
  EXPECT_EQ(frame->notebook->SetSelection(5), 4);
  EXPECT_EQ(frame->notebook->GetSelection(), 4);
  EXPECT_TRUE(frame->seen.empty());
  ExpectShown(frame, 4);
}

TEST_F(BarNotebookWindowTest, CatalogCollapsesOnlyOnItsOwnGlyph) {
  SampleBarFrame* frame = Open();
  CBarTabCtrl* bar = frame->Bar();
  const wxImage collapsed = TrxLoadImage("BAR_GLYPH_COLLAPSED");
  const wxImage expanded = TrxLoadImage("BAR_GLYPH_EXPANDED");
  const wxPoint probe = TellingPixel(collapsed, expanded);

  // Pressed on one glyph and let go on another, or away from it; a click on
  // the band beside the glyph.
  uitest::Drag(bar, GlyphPoint(2), GlyphPoint(120));
  uitest::Drag(bar, GlyphPoint(2), wxPoint(100, 400));
  uitest::Click(bar, wxPoint(60, 2 + 40));
  uitest::Click(bar, GlyphPoint(2) + wxPoint(-15, 0));
  wxImage shot = uitest::Snapshot(bar);
  EXPECT_TRUE(CatalogAt(shot, 120));
  EXPECT_TRUE(CatalogAt(shot, 238));
  EXPECT_TRUE(ShowsGlyph(shot, 2, "BAR_GLYPH_EXPANDED", probe));

  // A click on the glyph: the catalog closes to its header band, once.
  uitest::Click(bar, GlyphPoint(2));
  uitest::MovePointer(bar, wxPoint(100, 500));
  shot = uitest::Snapshot(bar);
  EXPECT_TRUE(CatalogAt(shot, 66));
  EXPECT_TRUE(CatalogAt(shot, 184));
  EXPECT_TRUE(ShowsGlyph(shot, 2, "BAR_GLYPH_COLLAPSED", probe));
  EXPECT_TRUE(SameColour(PixelAt(shot, 100, 2 + 59), BorderColour())) << "the frame closes under the band";

  // Where "Volumes" stood there is now the next catalog's band: nothing is
  // selected from the closed catalog.
  frame->seen.clear();
  uitest::Click(bar, RowPoint(2, 1));
  EXPECT_EQ(frame->notebook->GetSelection(), 1);
  EXPECT_TRUE(frame->seen.empty());

  uitest::Click(bar, GlyphPoint(2));
  shot = uitest::Snapshot(bar);
  EXPECT_TRUE(CatalogAt(shot, 120));
  EXPECT_TRUE(SelectedRowAt(shot, 2 + 62));
}

TEST_F(BarNotebookWindowTest, APressOnOneGlyphAndAReleaseOnAnotherToggleNeither) {
  SampleBarFrame* frame = Open();
  CBarTabCtrl* bar = frame->Bar();
  // Below the catalogs, where nothing is hot.
  const wxPoint away(100, 450);
  uitest::MovePointer(bar, away);
  const wxImage before = uitest::Snapshot(bar);
  const int drags[][2] = {{0, 1}, {1, 2}, {2, 0}, {1, 0}, {2, 1}};
  for (const auto& drag : drags) {
    uitest::Drag(bar, GlyphPoint(kCatalogTops[drag[0]]), GlyphPoint(kCatalogTops[drag[1]]));
    uitest::MovePointer(bar, away);
    const wxImage after = uitest::Snapshot(bar);
    ASSERT_EQ(after.GetSize(), before.GetSize());
    EXPECT_EQ(memcmp(after.GetData(), before.GetData(), static_cast<size_t>(after.GetWidth()) * after.GetHeight() * 3),
              0)
        << "pressed on glyph " << drag[0] << ", released on glyph " << drag[1];
  }
  uitest::SaveScreenshot(frame, "BarNotebookWindowTest.glyph_drags");
}

TEST_F(BarNotebookWindowTest, TheRowsOfAClosedCatalogAreNotDrawn) {
  SampleBarFrame* frame = Open();
  CBarTabCtrl* bar = frame->Bar();
  // Where the first row of the closed catalog stood, and what is left of
  // it uncovered once the catalogs below have moved up: "Disks" (the
  // selected row) between the closed frame and the next band, beside the
  // next catalog's picture; "About" below the last catalog.
  const struct {
    const char* what;
    int top;
    wxRect area;
  } cases[] = {
      {"Storages", 2, wxRect(50, 2 + 61, 135, 26)},
      {"Help", 238, wxRect(10, 238 + 61, 180, 30)},
  };
  for (const auto& c : cases) {
    uitest::Click(bar, GlyphPoint(c.top));
    uitest::MovePointer(bar, wxPoint(100, 450));
    const wxImage shot = uitest::Snapshot(bar);
    // Nothing but the bar's background, whose gradient runs from top to
    // bottom: each line of the area has the colour the same line has right
    // of the catalogs.
    int drawn = 0;
    for (int y = c.area.y; y <= c.area.GetBottom(); ++y) {
      const wxColour background = PixelAt(shot, BarWidth - 4, y);
      for (int x = c.area.x; x <= c.area.GetRight(); ++x) drawn += SameColour(PixelAt(shot, x, y), background) ? 0 : 1;
    }
    EXPECT_EQ(drawn, 0) << c.what << ": pixels drawn where its rows stood";
    uitest::SaveScreenshot(frame, std::string("BarNotebookWindowTest.closed_") + c.what);
    uitest::Click(bar, GlyphPoint(c.top));
  }
}

TEST_F(BarNotebookWindowTest, HotRowAndHotGlyphAsTheMouseMoves) {
  SampleBarFrame* frame = Open();
  CBarTabCtrl* bar = frame->Bar();
  uitest::MovePointer(bar, RowPoint(2, 1));
  wxImage shot = uitest::Snapshot(bar);
  EXPECT_TRUE(HotRowAt(shot, 2 + 62 + 26)) << ColourText(PixelAt(shot, 11, 2 + 62 + 26 + 13));
  EXPECT_FALSE(HotRowAt(shot, 120 + 62));

  const wxPoint probe =
      TellingPixel(TrxLoadImage("BAR_GLYPH_EXPANDED"), TrxLoadImage("BAR_GLYPH_EXPANDED_HOVER"));
  uitest::MovePointer(bar, GlyphPoint(120));
  shot = uitest::Snapshot(bar);
  EXPECT_FALSE(HotRowAt(shot, 2 + 62 + 26));
  EXPECT_TRUE(ShowsGlyph(shot, 120, "BAR_GLYPH_EXPANDED_HOVER", probe));
  EXPECT_TRUE(ShowsGlyph(shot, 2, "BAR_GLYPH_EXPANDED", probe));
}

TEST_F(BarNotebookWindowTest, PagesAddedThePlainWayAreNeitherDrawnNorSelected) {
  SampleBarFrame* frame = Open();
  const wxImage before = uitest::Snapshot(frame->Bar());

  auto* plain = new wxPanel(frame);
  auto* second = new wxPanel(frame);
  wxImageList* icons = frame->icons[0].get();
  EXPECT_TRUE(frame->notebook->AddPage(plain, "Plain", true, icons->GetBitmap(2)));
  EXPECT_TRUE(frame->notebook->AddPage(second, "Second", true, icons->GetBitmap(3)));
  uitest::PumpUntilIdle();
  EXPECT_EQ(frame->notebook->GetPageCount(), 2u);
  EXPECT_EQ(frame->notebook->GetPage(0), plain);
  EXPECT_EQ(frame->notebook->GetPageText(1), "Second");
  EXPECT_EQ(frame->notebook->GetSelection(), 1);
  EXPECT_FALSE(plain->IsShown());
  EXPECT_FALSE(second->IsShown());
  ExpectShown(frame, 1);

  const wxImage after = uitest::Snapshot(frame->Bar());
  ASSERT_EQ(after.GetSize(), before.GetSize());
  EXPECT_EQ(memcmp(after.GetData(), before.GetData(), static_cast<size_t>(after.GetWidth()) * after.GetHeight() * 3), 0)
      << "the bar changed when plain pages were added";

  {
    uitest::ExpectAsserts expected;
    frame->notebook->SetSelectionToWindow(plain);
    ASSERT_EQ(expected.caught().size(), 1u);
    EXPECT_EQ(expected.caught()[0].message, "invalid notebook page");
  }
  EXPECT_EQ(frame->notebook->GetSelection(), 1);

  // Index 1 of the plain list is not the page whose id is 1: removing it
  // leaves the selection alone.
  EXPECT_TRUE(frame->notebook->RemovePage(1));
  EXPECT_EQ(frame->notebook->GetSelection(), 1);
  ExpectShown(frame, 1);
  wxWeakRef<wxWindow> deleted(plain);
  EXPECT_TRUE(frame->notebook->DeletePage(0));
  EXPECT_EQ(deleted.get(), nullptr);
  EXPECT_EQ(frame->notebook->GetPageCount(), 0u);
  EXPECT_EQ(frame->notebook->GetSelection(), 1);
  EXPECT_TRUE(CatalogAt(uitest::Snapshot(frame->Bar()), 120)) << "the bar outlives its last plain page";
  second->Destroy();
}

TEST_F(BarNotebookWindowTest, NewCatalogsGoToTheBarOfTheSelectedRow) {
  SampleBarFrame* frame = Open();
  // Plain pages split off into a second bar; plain index 1 then lives there,
  // while the selected page (id 1) is a row of the first bar.
  for (const char* caption : {"Zero", "One", "Two"}) {
    frame->notebook->AddPage(new wxPanel(frame), caption);
  }
  CBarTabCtrl* first = frame->Bar();
  frame->notebook->Split(1, wxRIGHT);
  uitest::PumpUntilIdle();
  CBarTabCtrl* second = nullptr;
  for (wxWindow* child : frame->notebook->GetChildren()) {
    auto* bar = dynamic_cast<CBarTabCtrl*>(child);
    if (bar && bar != first) {
      second = bar;
    }
  }
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetId(), BarBaseTabCtrlId + 1);
  EXPECT_EQ(second->GetIdxFromWindow(frame->notebook->GetPage(1)), 0);

  EXPECT_EQ(frame->notebook->GetActiveTabCtrl(), first);
  frame->notebook->AddCatalog(3, "Extra", wxNullBitmap, nullptr);
  EXPECT_EQ(first->GetCatalogCount(), 4u);
  EXPECT_EQ(second->GetCatalogCount(), 0u);
  EXPECT_EQ(frame->notebook->GetSelection(), 1);
  // Added to a bar on screen, it shows at once, below "Help".
  EXPECT_TRUE(CatalogAt(uitest::Snapshot(first), 238 + 88 + 4));
  uitest::SaveScreenshot(frame, "BarNotebookWindowTest.split_bar");
}

TEST_F(BarNotebookWindowTest, FocusInAPageSelectsItById) {
  SampleBarFrame* frame = Open();
  frame->seen.clear();
  wxChildFocusEvent focus(frame->pageButton[3]);
  frame->pageButton[3]->GetEventHandler()->ProcessEvent(focus);
  EXPECT_EQ(frame->notebook->GetSelection(), 3);
  const auto changing = frame->SeenFromNotebook(EVT_BARNOTEBOOK_PAGE_CHANGING);
  ASSERT_EQ(changing.size(), 1u);
  EXPECT_EQ(changing[0].selection, 3);
  EXPECT_EQ(changing[0].oldSelection, 1);
}

TEST_F(BarNotebookWindowTest, PageChangeFromSomethingOtherThanABarIsRefused) {
  SampleBarFrame* frame = Open();
  // A window in the bars' id range whose page-changing event reaches the
  // notebook: checked, not taken for a bar.
  auto* impostor = new wxWindow(frame->notebook, BarBaseTabCtrlId + 7, wxPoint(0, 0), wxSize(1, 1));
  CBarNotebookEvent event(EVT_BARNOTEBOOK_PAGE_CHANGING, impostor->GetId());
  event.SetSelection(2);
  event.SetEventObject(impostor);
  {
    uitest::ExpectAsserts expected;
    impostor->GetEventHandler()->ProcessEvent(event);
    EXPECT_EQ(expected.caught().size(), 1u);
  }
  EXPECT_EQ(frame->notebook->GetSelection(), 1);
  impostor->Destroy();
}

TEST_F(BarNotebookWindowTest, KeysWalkTheVisibleRows) {
  SampleBarFrame* frame = Open();
  CBarTabCtrl* bar = frame->Bar();
  bar->SetFocus();
  ASSERT_TRUE(uitest::PumpUntil([&] { return bar->HasFocus(); }));
  struct Step {
    int key;
    int id;
  };
  const Step steps[] = {{WXK_DOWN, 2}, {WXK_DOWN, 3}, {WXK_END, 6}, {WXK_DOWN, 6},
                        {WXK_UP, 4},   {WXK_HOME, 1}, {WXK_UP, 1}};
  for (const Step& step : steps) {
    uitest::PressKey(step.key);
    EXPECT_TRUE(uitest::PumpUntil([&] { return frame->notebook->GetSelection() == step.id; }))
        << "key " << step.key << " gave " << frame->notebook->GetSelection() << ", not " << step.id;
    bar->SetFocus();
  }
  // Rows of a closed catalog are skipped.
  uitest::Click(bar, GlyphPoint(120));
  bar->SetFocus();
  uitest::PressKey(WXK_END);
  uitest::PressKey(WXK_UP);
  EXPECT_TRUE(uitest::PumpUntil([&] { return frame->notebook->GetSelection() == 2; }))
      << frame->notebook->GetSelection();
  // Page Down and Up walk every page in the bar's order, round the end.
  bar->SetFocus();
  uitest::PressKey(WXK_PAGEDOWN);
  EXPECT_TRUE(uitest::PumpUntil([&] { return frame->notebook->GetSelection() == 3; }));
  bar->SetFocus();
  uitest::PressKey(WXK_HOME);
  bar->SetFocus();
  uitest::PressKey(WXK_PAGEUP);
  EXPECT_TRUE(uitest::PumpUntil([&] { return frame->notebook->GetSelection() == 6; }))
      << frame->notebook->GetSelection();
}

TEST_F(BarNotebookWindowTest, LargerFontKeepsTheRowsApart) {
  SampleBarFrame* frame = Open();
  frame->notebook->SetFont(wxFont(wxFontInfo(18).Family(wxFONTFAMILY_SWISS)));
  uitest::PumpUntilIdle();
  uitest::SaveScreenshot(frame, "BarNotebookWindowTest.large_font");
  CBarTabCtrl* bar = frame->Bar();
  int previousBottom = -1;
  for (const CBarCatalog& catalog : bar->GetCatalogs()) {
    EXPECT_GT(catalog.rect.y, previousBottom);
    int rowTop = catalog.rect.y + 62;
    for (const CBarNotebookPage& row : catalog.pages) {
      EXPECT_EQ(row.rect.y, rowTop) << row.caption;
      EXPECT_LE(row.rect.GetBottom(), catalog.rect.GetBottom()) << row.caption;
      rowTop = row.rect.GetBottom() + 1;
    }
    previousBottom = catalog.rect.GetBottom();
  }
  EXPECT_GT(bar->GetCatalogs()[1].rect.y, 120) << "rows should have grown with the font";
}

TEST_F(BarNotebookWindowTest, BarStandsAtTheRightWithItsStyleBit) {
  SampleBarFrame* frame = Open();
  frame->notebook->SetWindowStyleFlag(BAR_NB_DEFAULT_STYLE | BAR_NB_RIGHT);
  uitest::PumpUntilIdle();
  const wxRect bar = frame->Bar()->GetRect();
  const wxRect page = frame->pages[1]->GetRect();
  EXPECT_EQ(bar.width, BarWidth);
  EXPECT_EQ(page.GetRight() + 1, bar.x);
  // The pane keeps the aui manager's border on both sides.
  EXPECT_EQ(page.x + page.width + bar.width, frame->notebook->GetClientSize().x - page.x);
  uitest::SaveScreenshot(frame, "BarNotebookWindowTest.bar_at_right");
}

TEST_F(BarNotebookWindowTest, WrongArgumentsAreRefusedWithAnAssertion) {
  SampleBarFrame* frame = Open();
  auto* page = new wxPanel(frame);
  uitest::ExpectAsserts expected;
  EXPECT_FALSE(frame->notebook->AddCatalogPageByImage(3, 9, page, "Nine", 0));
  EXPECT_FALSE(frame->notebook->AddCatalogPage(0, 9, nullptr, "Nine", wxNullBitmap));
  EXPECT_EQ(frame->notebook->GetPage(0), nullptr);
  EXPECT_EQ(frame->notebook->GetPageImage(0), -1);
  EXPECT_EQ(frame->notebook->HitTest(wxPoint(10, 10)), -1);
  const auto caught = expected.caught();
  ASSERT_EQ(caught.size(), 5u);
  EXPECT_EQ(caught[0].message, "Invalid catalog index");
  EXPECT_EQ(caught[1].message, "page pointer must be non-NULL");
  EXPECT_EQ(caught[3].message, "Not implemented for CBarNotebook");
  EXPECT_EQ(caught[4].message, "Not implemented for CBarNotebook");
  EXPECT_EQ(frame->Bar()->GetWindowFromId(9), nullptr);
  page->Destroy();
}

TEST_F(BarNotebookWindowTest, RightClicksAndDoubleClicksAreTheNotebooksEvents) {
  SampleBarFrame* frame = Open();
  frame->seen.clear();
  uitest::Click(frame->Bar(), RowPoint(120, 0), wxMOUSE_BTN_RIGHT);
  // A catalog row is in no plain page list: its index there is -1.
  const auto down = frame->SeenFromNotebook(EVT_BARNOTEBOOK_TAB_RIGHT_DOWN);
  const auto up = frame->SeenFromNotebook(EVT_BARNOTEBOOK_TAB_RIGHT_UP);
  ASSERT_EQ(down.size(), 1u);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(down[0].selection, -1);
  EXPECT_EQ(frame->notebook->GetSelection(), 1);

  uitest::DoubleClick(frame->Bar(), wxPoint(100, 450));
  EXPECT_TRUE(uitest::PumpUntil([&] { return !frame->SeenFromNotebook(EVT_BARNOTEBOOK_BG_DCLICK).empty(); }));
  EXPECT_EQ(frame->notebook->GetSelection(), 1);
}

}  // namespace
