// The table-of-contents wizard as a user drives it: real clicks on Back, Next
// and Cancel inside the running (modal) wizard, the title row, the button
// labels, and the "Steps:" panel checked by its pixels.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

#include "ui/controls/toc_wizard.h"
#include "ui/support/window/window_test.h"

namespace {

// A page with one text field. Validate refuses an empty field; transfers are
// counted with the text they carried. `branch`, when set, is what GetNext
// answers instead of the chain.
class SamplePage : public CTocWizardPage {
 public:
  SamplePage(CTocWizard* wizard, const wxString& caption, const wxString& title)
      : CTocWizardPage(wizard, caption, title) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(5);
    sizer->Add(new wxStaticText(this, wxID_ANY, caption), 0, wxEXPAND);
    field = new wxTextCtrl(this, wxID_ANY, "value of " + caption);
    sizer->Add(field, 0, wxEXPAND);
    SetSizer(sizer);
  }

  bool Validate() override {
    ++validations;
    return !field->IsEmpty();
  }
  bool TransferDataFromWindow() override {
    ++transfers;
    transferred = field->GetValue();
    return true;
  }
  wxWizardPage* GetNext() const override { return branch != nullptr ? branch : CTocWizardPage::GetNext(); }

  wxTextCtrl* field;
  int validations = 0;
  int transfers = 0;
  wxString transferred;
  wxWizardPage* branch = nullptr;
};

// A page of the toolkit's kind that is not ours.
class ForeignPage : public wxWizardPage {
 public:
  explicit ForeignPage(wxWindow* wizard) {
    wxPanel::Create(wizard);
    Hide();
  }
  wxWizardPage* GetPrev() const override { return nullptr; }
  wxWizardPage* GetNext() const override { return nullptr; }
};

// A derived wizard that catches the page-changing and cancel events in its
// own table and hands them on to the base, and may veto them first.
class WatchingWizard : public CTocWizard {
 public:
  WatchingWizard() : CTocWizard(nullptr, "Sample Wizard") {}

  bool vetoChanging = false;
  bool vetoCancel = false;
  std::vector<bool> changingDirections;

 private:
  void OnPageChanging(wxWizardEvent& event) {
    changingDirections.push_back(event.GetDirection());
    if (vetoChanging) event.Veto();
    OnWizEvent(event);
  }
  void OnCancelEvent(wxWizardEvent& event) {
    if (vetoCancel) event.Veto();
    OnWizEvent(event);
  }

  wxDECLARE_EVENT_TABLE();
};

wxBEGIN_EVENT_TABLE(WatchingWizard, CTocWizard)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, WatchingWizard::OnPageChanging)
  EVT_WIZARD_CANCEL(wxID_ANY, WatchingWizard::OnCancelEvent)
wxEND_EVENT_TABLE()

bool SamePixels(const wxImage& a, const wxImage& b) {
  return a.GetSize() == b.GetSize() && std::memcmp(a.GetData(), b.GetData(), a.GetWidth() * a.GetHeight() * 3) == 0;
}

const char* const kCaptions[] = {"Source", "Destination", "Settings", "Confirmation"};

// The steps panel's picture, read back from a snapshot.
struct StepsPicture {
  wxImage image;

  int width() const { return image.GetWidth(); }
  static int RowTop(int row) { return CTableOfContent::kFirstRowTop + CTableOfContent::kRowHeight * row; }

  // The pixel of `area` farthest from `background` (a caption's ink), or no
  // colour when the area shows nothing but its background.
  wxColour InkIn(const wxRect& area, const wxColour& background) const {
    wxColour ink;
    int farthest = 0;
    const wxRect inside = area.Intersect(wxRect(image.GetSize()));
    for (int y = inside.GetTop(); y <= inside.GetBottom(); ++y) {
      for (int x = inside.GetLeft(); x <= inside.GetRight(); ++x) {
        const wxColour pixel = uitest::PixelAt(image, x, y);
        const int distance = std::abs(pixel.Red() - background.Red()) + std::abs(pixel.Green() - background.Green()) +
                             std::abs(pixel.Blue() - background.Blue());
        if (distance > farthest) {
          farthest = distance;
          ink = pixel;
        }
      }
    }
    return ink;
  }
  // The text area of a step row: the row narrowed by the text inset.
  wxColour Ink(int row, const wxColour& background) const {
    return InkIn(wxRect(CTableOfContent::kTextInset, RowTop(row), width() - 2 - 2 * CTableOfContent::kTextInset,
                        CTableOfContent::kRowHeight),
                 background);
  }
  // Rows from the top that show a caption, on either background.
  int ListedRows() const {
    int rows = 0;
    while (RowTop(rows + 1) <= image.GetHeight() &&
           Ink(rows, uitest::PixelAt(image, 2, RowTop(rows) + 2)).IsOk()) {
      ++rows;
    }
    return rows;
  }
  // The white row of the current step, -1 when there is none.
  int CurrentRow() const {
    for (int row = 0; RowTop(row + 1) <= image.GetHeight(); ++row) {
      if (uitest::SameColour(uitest::PixelAt(image, 2, RowTop(row) + 2), *wxWHITE)) return row;
    }
    return -1;
  }
  wxImage Row(int row) const {
    return image.GetSubImage(wxRect(0, RowTop(row), width(), CTableOfContent::kRowHeight));
  }
};

class TocWizardWindowTest : public uitest::WindowTest {
 protected:
  // The wizard as the program's wizards build it: pages chained by AddPage,
  // the first put into the page area, the page size set.
  template <class Wizard = CTocWizard>
  Wizard* MakeWizard(int count = 3) {
    Wizard* wizard;
    if constexpr (std::is_same_v<Wizard, CTocWizard>) {
      wizard = new CTocWizard(nullptr, "Sample Wizard");
    } else {
      wizard = new Wizard;
    }
    pages.clear();
    for (int i = 0; i < count; ++i) {
      pages.push_back(new SamplePage(wizard, kCaptions[i], wxString("Title of ") + kCaptions[i]));
      wizard->AddPage(pages.back());
    }
    wizard->GetPageAreaSizer()->Add(pages.front());
    wizard->SetPageSize(wxSize(480, 360));
    return wizard;
  }

  // Runs the wizard from its first page; `script` drives it from inside the
  // modal loop once it is on screen. A script that leaves the wizard open
  // fails the test, and the wizard is then ended with wxID_ABORT.
  bool Run(CTocWizard* wizard, std::function<void()> script) {
    dialogs().Then([wizard, script](wxDialog&) {
      wxTheApp->CallAfter([wizard, script] {
        EXPECT_TRUE(uitest::PumpUntil([wizard] { return wizard->IsShownOnScreen(); }));
        uitest::PumpUntilIdle();
        script();
        if (wizard->IsModal()) {
          ADD_FAILURE() << "the script left the wizard open";
          wizard->EndModal(wxID_ABORT);
        }
      });
      return wxID_NONE;
    });
    return wizard->RunWizard(nullptr);
  }

  static wxButton* Button(CTocWizard* wizard, int id) { return dynamic_cast<wxButton*>(wizard->FindWindow(id)); }
  static wxButton* Next(CTocWizard* wizard) { return Button(wizard, wxID_FORWARD); }
  static wxButton* Back(CTocWizard* wizard) { return Button(wizard, wxID_BACKWARD); }
  static wxButton* Cancel(CTocWizard* wizard) { return Button(wizard, wxID_CANCEL); }

  static wxStaticText* TitleRow(CTocWizard* wizard) {
    for (wxWindow* child : wizard->GetChildren()) {
      if (auto* text = dynamic_cast<wxStaticText*>(child)) return text;
    }
    return nullptr;
  }
  static wxWindow* Steps(CTocWizard* wizard) { return wizard->FindWindow("TableOfContent"); }
  static StepsPicture Picture(CTocWizard* wizard) { return StepsPicture{uitest::Snapshot(Steps(wizard))}; }

  // A button event from a button the user cannot press (disabled).
  static void Press(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
    uitest::PumpUntilIdle();
  }

  std::vector<SamplePage*> pages;
};

TEST_F(TocWizardWindowTest, RunsFromTheFirstPageAddedToFinish) {
  CTocWizard* wizard = MakeWizard();
  const bool finished = Run(wizard, [&] {
    EXPECT_EQ(wizard->GetCurrentPage(), pages[0]);
    EXPECT_EQ(TitleRow(wizard)->GetLabel(), "Title of Source");
    EXPECT_EQ(wizard->GetTitle(), "Sample Wizard");
    EXPECT_FALSE(Back(wizard)->IsEnabled());
    EXPECT_EQ(Next(wizard)->GetLabel(), "&Next >");
    uitest::SaveScreenshot(wizard, "TocWizardWindowTest.page1");

    uitest::Click(Next(wizard));
    EXPECT_EQ(wizard->GetCurrentPage(), pages[1]);
    EXPECT_EQ(TitleRow(wizard)->GetLabel(), "Title of Destination");
    EXPECT_TRUE(Back(wizard)->IsEnabled());
    uitest::SaveScreenshot(wizard, "TocWizardWindowTest.page2");

    uitest::Click(Next(wizard));
    EXPECT_EQ(wizard->GetCurrentPage(), pages[2]);
    EXPECT_EQ(Next(wizard)->GetLabel(), "&Finish");
    uitest::SaveScreenshot(wizard, "TocWizardWindowTest.page3");

    // The title row takes a new title; the caption keeps the one of creation.
    wizard->SetTitle("Another title");
    EXPECT_EQ(TitleRow(wizard)->GetLabel(), "Another title");
    EXPECT_EQ(wizard->GetTitle(), "Sample Wizard");

    // Sizes are fixed once the wizard runs.
    {
      uitest::ExpectAsserts expected;
      wizard->SetPageSize(wxSize(900, 900));
      wizard->SetBorder(40);
      wizard->FitToPage(pages[0]);
      EXPECT_EQ(expected.caught().size(), 3u);
    }
    EXPECT_EQ(wizard->GetPageSize(), wxSize(480, 360));

    uitest::Click(Next(wizard));
  });
  EXPECT_TRUE(finished);
  for (SamplePage* page : pages) {
    EXPECT_EQ(page->validations, 1);
    EXPECT_EQ(page->transfers, 1);
  }
}

TEST_F(TocWizardWindowTest, ValidationBlocksNextButNotBack) {
  CTocWizard* wizard = MakeWizard();
  const bool finished = Run(wizard, [&] {
    uitest::Click(Next(wizard));
    ASSERT_EQ(wizard->GetCurrentPage(), pages[1]);
    pages[1]->field->Clear();

    uitest::Click(Next(wizard));
    EXPECT_EQ(wizard->GetCurrentPage(), pages[1]);
    EXPECT_EQ(pages[1]->validations, 1);
    EXPECT_EQ(pages[1]->transfers, 0);

    // Something typed, then Back: the page is neither checked nor
    // transferred, and keeps what was typed.
    uitest::Click(pages[1]->field);
    uitest::TypeText("abc");
    ASSERT_TRUE(uitest::PumpUntil([&] { return pages[1]->field->GetValue() == "abc"; }));
    uitest::Click(Back(wizard));
    EXPECT_EQ(wizard->GetCurrentPage(), pages[0]);
    EXPECT_EQ(TitleRow(wizard)->GetLabel(), "Title of Source");
    EXPECT_EQ(pages[1]->validations, 1);
    EXPECT_EQ(pages[1]->transfers, 0);
    EXPECT_EQ(pages[1]->transferred, "");

    uitest::Click(Next(wizard));
    EXPECT_EQ(wizard->GetCurrentPage(), pages[1]);
    EXPECT_EQ(pages[1]->field->GetValue(), "abc");
    uitest::Click(Cancel(wizard));
  });
  EXPECT_FALSE(finished);
}

TEST_F(TocWizardWindowTest, StepsPanelMarksTheCurrentStepInItsColours) {
  CTocWizard* wizard = MakeWizard();
  Run(wizard, [&] {
    uitest::Click(Next(wizard));
    ASSERT_EQ(wizard->GetCurrentPage(), pages[1]);
    const StepsPicture picture = Picture(wizard);
    const wxColour face = uitest::SystemColour(wxSYS_COLOUR_BTNFACE);
    const int x = picture.width() - 20;  // right of "Steps:"

    // Header: button face at the bottom brightening to white at the top,
    // then a white last row.
    for (int y = 0; y < CTableOfContent::kHeaderHeight - 1; ++y) {
      const double toWhite = (CTableOfContent::kHeaderHeight - (y + 0.5)) / CTableOfContent::kHeaderHeight;
      const wxColour expected(face.Red() + (255 - face.Red()) * toWhite, face.Green() + (255 - face.Green()) * toWhite,
                              face.Blue() + (255 - face.Blue()) * toWhite);
      EXPECT_TRUE(uitest::SameColour(uitest::PixelAt(picture.image, x, y), expected, 2))
          << "row " << y << ": " << uitest::ColourText(uitest::PixelAt(picture.image, x, y)) << " against "
          << uitest::ColourText(expected);
    }
    for (int x2 : {0, picture.width() / 2, picture.width() - 2}) {
      EXPECT_EQ(uitest::ColourText(uitest::PixelAt(picture.image, x2, CTableOfContent::kHeaderHeight - 1)),
                uitest::ColourText(*wxWHITE));
    }
    // The heading in black.
    const wxColour heading = picture.InkIn(
        wxRect(CTableOfContent::kTextInset, 0, picture.width() - 2 * CTableOfContent::kTextInset,
               CTableOfContent::kHeaderHeight - 1),
        face);
    EXPECT_TRUE(uitest::SameColour(heading, *wxBLACK, 60)) << uitest::ColourText(heading);

    // Rows: the current one white with blue text, the others on button face
    // with black text, nothing below them.
    EXPECT_EQ(picture.CurrentRow(), 1);
    EXPECT_EQ(picture.ListedRows(), 3);
    for (int row = 0; row < 3; ++row) {
      SCOPED_TRACE(row);
      const bool current = row == 1;
      const wxColour background = current ? *wxWHITE : face;
      const int y = StepsPicture::RowTop(row) + 2;
      EXPECT_EQ(uitest::ColourText(uitest::PixelAt(picture.image, 2, y)), uitest::ColourText(background));
      EXPECT_EQ(uitest::ColourText(uitest::PixelAt(picture.image, picture.width() - 3, y)),
                uitest::ColourText(background));
      // The row stops two pixels short of the panel's right edge.
      EXPECT_EQ(uitest::ColourText(uitest::PixelAt(picture.image, picture.width() - 1, y)), uitest::ColourText(face));
      const wxColour ink = picture.Ink(row, background);
      EXPECT_TRUE(uitest::SameColour(ink, current ? wxColour(0, 0, 255) : *wxBLACK, 60)) << uitest::ColourText(ink);
    }
    EXPECT_EQ(uitest::ColourText(uitest::PixelAt(picture.image, 2, picture.image.GetHeight() - 3)),
              uitest::ColourText(face));
    uitest::Click(Cancel(wizard));
  });
}

TEST_F(TocWizardWindowTest, BranchingNextChangesTheListedSteps) {
  CTocWizard* wizard = MakeWizard(4);
  Run(wizard, [&] {
    uitest::Click(Next(wizard));
    ASSERT_EQ(wizard->GetCurrentPage(), pages[1]);
    const StepsPicture before = Picture(wizard);
    EXPECT_EQ(before.ListedRows(), 4);

    // The second page now leads past "Settings" straight to "Confirmation".
    pages[1]->branch = pages[3];
    const StepsPicture after = Picture(wizard);
    EXPECT_EQ(after.ListedRows(), 3);
    EXPECT_TRUE(SamePixels(after.Row(1), before.Row(1)));
    EXPECT_TRUE(SamePixels(after.Row(2), before.Row(3)));
    EXPECT_FALSE(SamePixels(after.Row(2), before.Row(2)));

    uitest::Click(Next(wizard));
    EXPECT_EQ(wizard->GetCurrentPage(), pages[3]);
    EXPECT_EQ(Next(wizard)->GetLabel(), "&Finish");
    EXPECT_EQ(Picture(wizard).CurrentRow(), 2);
    uitest::SaveScreenshot(wizard);
    uitest::Click(Cancel(wizard));
  });
}

TEST_F(TocWizardWindowTest, CycleOfPagesEnds) {
  CTocWizard* wizard = MakeWizard();
  pages[2]->branch = pages[0];
  // Every walk along GetNext comes to an end: the size fit, the page
  // sizer's and the layout adaptation's, and the steps panel's.
  wizard->FitToPage(pages[0]);
  EXPECT_TRUE(wizard->DoLayoutAdaptation());
  for (SamplePage* page : pages) {
    EXPECT_NE(dynamic_cast<wxScrolledWindow*>(page->field->GetParent()), nullptr) << page->GetStepCaption();
  }
  Run(wizard, [&] {
    uitest::Click(Next(wizard));
    uitest::Click(Next(wizard));
    ASSERT_EQ(wizard->GetCurrentPage(), pages[2]);
    EXPECT_EQ(Next(wizard)->GetLabel(), "&Next >");
    const StepsPicture picture = Picture(wizard);
    EXPECT_EQ(picture.ListedRows(), 3);
    EXPECT_EQ(picture.CurrentRow(), 2);
    // Next follows the cycle.
    uitest::Click(Next(wizard));
    EXPECT_EQ(wizard->GetCurrentPage(), pages[0]);
    uitest::Click(Cancel(wizard));
  });
}

TEST_F(TocWizardWindowTest, ForeignPageIsNeitherShownNorListed) {
  CTocWizard* wizard = MakeWizard();
  pages[1]->branch = new ForeignPage(wizard);
  Run(wizard, [&] {
    uitest::Click(Next(wizard));
    ASSERT_EQ(wizard->GetCurrentPage(), pages[1]);
    EXPECT_EQ(Picture(wizard).ListedRows(), 2);
    {
      uitest::ExpectAsserts expected;
      uitest::Click(Next(wizard));
      EXPECT_EQ(expected.caught().size(), 1u);
    }
    EXPECT_EQ(wizard->GetCurrentPage(), pages[1]);
    EXPECT_TRUE(pages[1]->IsShown());
    EXPECT_TRUE(wizard->IsModal());
    uitest::Click(Cancel(wizard));
  });
}

TEST_F(TocWizardWindowTest, BackWithoutPreviousPageDoesNotFinish) {
  CTocWizard* wizard = MakeWizard();
  const bool finished = Run(wizard, [&] {
    {
      uitest::ExpectAsserts expected;
      Press(Back(wizard));
      ASSERT_EQ(expected.caught().size(), 1u);
      EXPECT_EQ(expected.caught()[0].message, "\"<Back\" button should have been disabled");
    }
    EXPECT_TRUE(wizard->IsModal());
    EXPECT_EQ(wizard->GetCurrentPage(), pages[0]);
    uitest::Click(Cancel(wizard));
  });
  EXPECT_FALSE(finished);
}

TEST_F(TocWizardWindowTest, VetoesOfADerivedWizardHold) {
  auto* wizard = MakeWizard<WatchingWizard>();
  const bool finished = Run(wizard, [&] {
    uitest::Click(Next(wizard));
    uitest::Click(Back(wizard));
    EXPECT_EQ(wizard->changingDirections, (std::vector<bool>{true, false}));

    wizard->vetoChanging = true;
    uitest::Click(Next(wizard));
    EXPECT_EQ(wizard->GetCurrentPage(), pages[0]);

    wizard->vetoCancel = true;
    uitest::Click(Cancel(wizard));
    EXPECT_TRUE(wizard->IsModal());
    wizard->vetoCancel = false;
    uitest::Click(Cancel(wizard));
  });
  EXPECT_FALSE(finished);
}

TEST_F(TocWizardWindowTest, EmptyWizardDoesNotRun) {
  auto* wizard = new CTocWizard(nullptr, "Sample Wizard");
  uitest::ExpectAsserts expected;
  EXPECT_FALSE(wizard->RunWizard(nullptr));
  ASSERT_EQ(expected.caught().size(), 1u);
  EXPECT_EQ(expected.caught()[0].message, "can't run empty wizard");
  EXPECT_TRUE(dialogs().shown().empty());
}

// Frame lines, outer border, button styles and the default page size follow
// the screen's size; the buttons are made in tab order Next, Cancel, Help,
// Back.
TEST_F(TocWizardWindowTest, LayoutFollowsTheScreen) {
  struct Case {
    wxSystemScreenType screen;
    size_t lines;
    long buttonStyle;
    wxSize pageSize;
    int titleLeft;  // outer border and the title's own
  };
  const wxSize halfScreen(wxSystemSettings::GetMetric(wxSYS_SCREEN_X) / 2,
                          wxSystemSettings::GetMetric(wxSYS_SCREEN_Y) / 2);
  const wxSystemScreenType screen = wxSystemSettings::GetScreenType();
  for (const Case& c : {Case{wxSYS_SCREEN_DESKTOP, 2, 0, wxSize(270, 270), 5 + 10},
                        Case{wxSYS_SCREEN_PDA, 0, wxBU_EXACTFIT, halfScreen, 10}}) {
    SCOPED_TRACE(c.screen);
    wxSystemSettings::SetScreenType(c.screen);
    auto* wizard = new CTocWizard;
    wizard->SetExtraStyle(wizard->GetExtraStyle() | wxWIZARD_EX_HELPBUTTON);
    wizard->Create(nullptr, "Sample Wizard");
    wxSystemSettings::SetScreenType(screen);

    std::vector<int> buttons;
    size_t lines = 0;
    for (wxWindow* child : wizard->GetChildren()) {
      if (auto* button = dynamic_cast<wxButton*>(child)) {
        buttons.push_back(button->GetId());
        EXPECT_EQ(button->GetName(), "button");
      }
      if (dynamic_cast<wxStaticLine*>(child)) ++lines;
    }
    EXPECT_EQ(buttons, (std::vector<int>{wxID_FORWARD, wxID_CANCEL, wxID_HELP, wxID_BACKWARD}));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(Button(wizard, wxID_HELP)->GetLabel(), "&Help");
    EXPECT_EQ(Back(wizard)->GetLabel(), "< &Back");
    EXPECT_EQ(Cancel(wizard)->GetLabel(), "&Cancel");
    EXPECT_EQ(Back(wizard)->GetWindowStyleFlag() & wxBU_EXACTFIT, c.buttonStyle);
    EXPECT_EQ(Next(wizard)->GetWindowStyleFlag() & wxBU_EXACTFIT, 0);
    EXPECT_EQ(Steps(wizard)->GetSize().x, 200);
    EXPECT_FALSE(Steps(wizard)->AcceptsFocus());
    wizard->Layout();
    EXPECT_EQ(TitleRow(wizard)->GetPosition().x, c.titleLeft);

    wxSystemSettings::SetScreenType(c.screen);
    EXPECT_EQ(wizard->GetPageSize(), c.pageSize);
    wxSystemSettings::SetScreenType(screen);
    wizard->Destroy();
  }
}

// Pressing Help sends the help event to the current page.
TEST_F(TocWizardWindowTest, HelpReachesTheCurrentPage) {
  auto* wizard = new CTocWizard;
  wizard->SetExtraStyle(wizard->GetExtraStyle() | wxWIZARD_EX_HELPBUTTON);
  wizard->Create(nullptr, "Sample Wizard");
  auto* page = new SamplePage(wizard, "Source", "Title of Source");
  wizard->AddPage(page);
  wxWizardPage* helped = nullptr;
  page->Bind(wxEVT_WIZARD_HELP, [&](wxWizardEvent& event) { helped = event.GetPage(); });
  Run(wizard, [&] {
    uitest::Click(Button(wizard, wxID_HELP));
    EXPECT_EQ(helped, page);
    EXPECT_EQ(Next(wizard)->GetLabel(), "&Finish");
    uitest::Click(Cancel(wizard));
  });
}

}  // namespace
