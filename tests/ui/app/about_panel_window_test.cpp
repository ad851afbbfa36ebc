// The "About" page as a user sees it in a frame: the product picture, the
// version line and the rights notice, one under the other, centred.
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "support/test_support.h"
#include "ui/app/about_panel.h"
#include "ui/app/language_helper.h"
#include "ui/support/window/pixels.h"
#include "ui/support/window/window_test.h"

namespace {

using AboutPanelWindowTest = uitest::WindowTest;

TEST_F(AboutPanelWindowTest, ShowsPictureVersionAndNotice) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxDefaultPosition, wxSize(640, 480));
  auto* page = new CAboutPanel(frame);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(page, 1, wxEXPAND);
  frame->SetSizer(sizer);
  frame->Show();
  uitest::PumpUntilIdle();

  EXPECT_EQ(page->GetName(), "panel");
  EXPECT_EQ(page->GetWindowStyleFlag() & (wxTAB_TRAVERSAL | wxNO_BORDER), wxTAB_TRAVERSAL | wxNO_BORDER);
  const wxWindowList& children = page->GetChildren();
  ASSERT_EQ(children.size(), 3u);
  auto* picture = dynamic_cast<wxStaticBitmap*>(children[0]);
  auto* version = dynamic_cast<wxStaticText*>(children[1]);
  auto* notice = dynamic_cast<wxStaticText*>(children[2]);
  ASSERT_TRUE(picture && version && notice);
  EXPECT_EQ(picture->GetBitmap().GetSize(), wxSize(420, 120));
  EXPECT_EQ(version->GetLabel(), "TROVEX 1.0.0");
  EXPECT_EQ(notice->GetLabel(), "Copyright (C) 2026 Quendle Software. All rights reserved.");
  // 100 pixels above the picture, 20 between it and the version, 5 more
  // to the notice; every row spans the page.
  EXPECT_EQ(picture->GetPosition().y, 100);
  EXPECT_EQ(version->GetPosition().y, 100 + picture->GetSize().y + 20);
  EXPECT_EQ(notice->GetPosition().y, version->GetRect().GetBottom() + 1 + 5);
  EXPECT_EQ(version->GetSize().x, page->GetClientSize().x);
  EXPECT_TRUE(version->HasFlag(wxALIGN_CENTRE_HORIZONTAL));
  uitest::SaveScreenshot(frame, "about_page");
}

// The picture's tag line in the user's language: the band under the title
// holds text in the tag colour, and each language's band differs from the
// others'.
TEST_F(AboutPanelWindowTest, TheTagLineIsInTheUsersLanguage) {
  testsupport::TempFolder folder("about");
  const struct {
    const char* tag;
    int language;
  } languages[] = {{"en", wxLANGUAGE_ENGLISH_US}, {"zh_CN", wxLANGUAGE_CHINESE_SIMPLIFIED},
                   {"zh_TW", wxLANGUAGE_CHINESE_TRADITIONAL}};
  std::vector<wxImage> bands;
  for (const auto& l : languages) {
    SCOPED_TRACE(l.tag);
    CLanguageHelper language(nullptr);
    language.SetConfigFiles(wxEmptyString, wxString::FromUTF8(folder / "language.ini"));
    EXPECT_EQ(l.language != wxLANGUAGE_ENGLISH_US, language.Load(l.language));
    auto* frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxDefaultPosition, wxSize(640, 480));
    auto* page = new CAboutPanel(frame);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(page, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    uitest::PumpUntilIdle();
    auto* picture = dynamic_cast<wxStaticBitmap*>(page->GetChildren()[0]);
    ASSERT_NE(picture, nullptr);
    const wxImage shown = uitest::Snapshot(picture);
    // The bitmap is centred in its row; the band is the tag line's: from the
    // title's foot to the amber underline, right of the mark.
    const int left = (shown.GetWidth() - 420) / 2;
    const wxImage band = shown.GetSubImage(wxRect(left + 128, 74, 420 - 140, 24));
    int tagPixels = 0;
    for (int y = 0; y < band.GetHeight(); ++y)
      for (int x = 0; x < band.GetWidth(); ++x)
        if (uitest::SameColour(uitest::PixelAt(band, x, y), wxColour(196, 224, 246), 40)) ++tagPixels;
    EXPECT_GT(tagPixels, 30) << "no tag line";
    bands.push_back(band);
    uitest::SaveScreenshot(frame, std::string("about_page.") + l.tag);
    frame->Destroy();
    uitest::PumpUntilIdle();
  }
  ASSERT_EQ(3u, bands.size());
  const size_t bytes = size_t(bands[0].GetWidth()) * bands[0].GetHeight() * 3;
  EXPECT_NE(0, memcmp(bands[0].GetData(), bands[1].GetData(), bytes)) << "zh_CN shows the English line";
  EXPECT_NE(0, memcmp(bands[0].GetData(), bands[2].GetData(), bytes)) << "zh_TW shows the English line";
  EXPECT_NE(0, memcmp(bands[1].GetData(), bands[2].GetData(), bytes));
}

}  // namespace
