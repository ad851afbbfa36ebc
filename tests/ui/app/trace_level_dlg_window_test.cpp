// The trace level dialog as a user meets it: the slider starts where the
// caller says, OK takes its position, Cancel leaves the caller's value.
#include <wx/button.h>
#include <wx/slider.h>
#include <wx/stattext.h>

#include "ui/app/trace_level_dlg.h"
#include "ui/support/window/window_test.h"

namespace {

using TraceLevelDlgWindowTest = uitest::WindowTest;

// Runs the dialog for real; once it shows, moves the slider to `position`
// and clicks the button `buttonId`.
int RunDialog(CTraceLevelDlg& dialog, int position, int buttonId) {
  uitest::Dialogs().Then([&](wxDialog&) {
    dialog.CallAfter([&dialog, position, buttonId] {
      dialog.GetSlider()->SetValue(position);
      uitest::Click(dialog.FindWindow(buttonId));
    });
    return wxID_NONE;
  });
  return dialog.ShowModal();
}

TEST_F(TraceLevelDlgWindowTest, BuildsItsControls) {
  CTraceLevelDlg dialog(0);
  ASSERT_TRUE(dialog.Create(nullptr, "Trace Level"));
  EXPECT_EQ(dialog.GetName(), "dialog");
  EXPECT_EQ(dialog.GetWindowStyleFlag() & wxDEFAULT_DIALOG_STYLE, wxDEFAULT_DIALOG_STYLE);
  wxSlider* slider = dialog.GetSlider();
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->GetId(), CTraceLevelDlg::ID_SLIDER);
  EXPECT_EQ(slider->GetName(), "slider");
  EXPECT_EQ(slider->GetMin(), 0);
  EXPECT_EQ(slider->GetMax(), 2);
  EXPECT_EQ(slider->GetValue(), 0);  // the start-up level: "Brief"
  EXPECT_EQ(slider->GetSize().x, 200);

  std::vector<wxString> texts;
  for (wxWindow* child : dialog.GetChildren())
    if (auto* text = dynamic_cast<wxStaticText*>(child)) texts.push_back(text->GetLabel());
  EXPECT_EQ(texts, (std::vector<wxString>{"Select trace level:", "Brief", "Detail", "Debug"}));
  // The three words stand under the slider, left to right.
  auto* brief = dynamic_cast<wxStaticText*>(dialog.GetChildren()[2]);
  auto* debug = dynamic_cast<wxStaticText*>(dialog.GetChildren()[4]);
  ASSERT_TRUE(brief && debug);
  EXPECT_EQ(brief->GetSize().x, 100);
  EXPECT_GT(brief->GetPosition().y, slider->GetPosition().y);
  EXPECT_LT(brief->GetPosition().x, debug->GetPosition().x);
  EXPECT_EQ(dialog.FindWindow(wxID_OK)->GetLabel(), "OK");
  EXPECT_EQ(dialog.FindWindow(wxID_CANCEL)->GetLabel(), "Cancel");
  dialog.Show();
  uitest::SaveScreenshot(&dialog, "trace_level_dialog");
}

TEST_F(TraceLevelDlgWindowTest, OkTakesTheSliderAndCancelLeavesTheValue) {
  {
    CTraceLevelDlg dialog(1);
    ASSERT_TRUE(dialog.Create(nullptr, "Trace Level"));
    EXPECT_EQ(dialog.GetSlider()->GetValue(), 1);
    EXPECT_EQ(RunDialog(dialog, 2, wxID_OK), wxID_OK);
    EXPECT_EQ(dialog.GetValue(), 2);
  }
  {
    CTraceLevelDlg dialog(0);
    ASSERT_TRUE(dialog.Create(nullptr, "Trace Level"));
    EXPECT_EQ(RunDialog(dialog, 2, wxID_CANCEL), wxID_CANCEL);
    EXPECT_EQ(dialog.GetValue(), 0);
  }
}

// The keyboard alone: an arrow moves the slider one step, Return is OK and
// takes the position.
TEST_F(TraceLevelDlgWindowTest, ReturnIsOkAndTakesTheSlider) {
  CTraceLevelDlg dialog(0);
  ASSERT_TRUE(dialog.Create(nullptr, "Trace Level"));
  uitest::Dialogs().Then([&](wxDialog&) {
    dialog.CallAfter([&dialog] {
      EXPECT_TRUE(uitest::PumpUntil([&] { return dialog.IsShownOnScreen(); }));
      dialog.GetSlider()->SetFocus();
      EXPECT_TRUE(uitest::PumpUntil([&] { return wxWindow::FindFocus() == dialog.GetSlider(); }));
      uitest::PressKey(WXK_RIGHT);
      EXPECT_TRUE(uitest::PumpUntil([&] { return dialog.GetSlider()->GetValue() == 1; }));
      uitest::PressKey(WXK_RETURN);
      uitest::PumpUntilIdle();
      if (dialog.IsModal()) {
        ADD_FAILURE() << "Return did not press OK";
        dialog.EndModal(wxID_ABORT);
      }
    });
    return wxID_NONE;
  });
  EXPECT_EQ(dialog.ShowModal(), wxID_OK);
  EXPECT_EQ(dialog.GetValue(), 1);
}

}  // namespace
