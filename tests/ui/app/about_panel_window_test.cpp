// The "About" page as a user sees it in a frame: the product picture, the
// version line and the rights notice, one under the other, centred.
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "ui/app/about_panel.h"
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

}  // namespace
