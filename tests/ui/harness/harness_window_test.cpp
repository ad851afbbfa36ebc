// The window test harness itself, on a frame as a user meets it: a real click
// on a button opens a message box that the script answers, typed keys reach a
// text field, a file chooser is answered, pixels are probed and a screenshot
// is saved.
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/controls/file_chooser.h"
#include "ui/controls/resource_images.h"
#include "ui/support/window/window_test.h"

namespace {

const wxColour kSwatch(40, 120, 200);

// A frame like the program's own: a button that asks a question, a text
// field, a button that chooses a file, two coloured swatches (one in a
// system colour) and a picture.
class SampleFrame : public wxFrame {
 public:
  SampleFrame() : wxFrame(nullptr, wxID_ANY, "trovex", wxPoint(100, 80), wxSize(420, 260)) {
    auto* panel = new wxPanel(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    ask = new wxButton(panel, wxID_ANY, "Ask");
    answer = new wxStaticText(panel, wxID_ANY, "No answer yet");
    // Chinese of both scripts, for the eye: the CJK font must draw them.
    chinese = new wxStaticText(panel, wxID_ANY, wxString::FromUTF8("备份与还原 · 備份與還原"));
    field = new wxTextCtrl(panel, wxID_ANY);
    choose = new wxButton(panel, wxID_ANY, "Choose file...");
    swatch = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(60, 30));
    swatch->SetBackgroundColour(kSwatch);
    highlight = new wxPanel(panel, wxID_ANY, wxDefaultPosition, wxSize(60, 10));
    highlight->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT));
    picture = new wxStaticBitmap(panel, wxID_ANY, TrxLoadBitmap("TRX_SAMPLE"));
    for (wxWindow* child : std::initializer_list<wxWindow*>{ask, answer, chinese, field, choose, swatch, highlight, picture}) {
      sizer->Add(child, 0, wxALL, 4);
    }
    panel->SetSizer(sizer);
    ask->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
      int reply = wxMessageBox("Are you sure you want to stop the task?", "trovex", wxYES_NO | wxICON_QUESTION);
      answer->SetLabel(reply == wxYES ? "Yes" : "No");
    });
    choose->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
      field->SetValue(TrxChooseFile({this, "Select source image file", "HBX image files (*.hpi)|*.hpi",
                                     wxFD_OPEN | wxFD_FILE_MUST_EXIST, "filedlg"}));
    });
  }

  wxButton* ask;
  wxStaticText* answer;
  wxStaticText* chinese;
  wxTextCtrl* field;
  wxButton* choose;
  wxPanel* swatch;
  wxPanel* highlight;
  wxStaticBitmap* picture;
};

class HarnessWindowTest : public uitest::WindowTest {
 protected:
  SampleFrame* Open() {
    auto* frame = new SampleFrame;
    frame->Show();
    EXPECT_TRUE(uitest::PumpUntil([frame] { return frame->IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
    return frame;
  }
};

TEST_F(HarnessWindowTest, ClickOpensMessageBoxThatTheScriptAnswers) {
  SampleFrame* frame = Open();
  dialogs().Answer(wxID_YES);
  uitest::Click(frame->ask);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !dialogs().shown().empty(); }));
  const uitest::ShownDialog& box = dialogs().shown().front();
  EXPECT_EQ(box.message, "Are you sure you want to stop the task?");
  EXPECT_EQ(box.title, "trovex");
  EXPECT_TRUE(box.style & wxYES_NO);
  EXPECT_TRUE(box.style & wxICON_QUESTION);
  EXPECT_TRUE(uitest::PumpUntil([&] { return frame->answer->GetLabel() == "Yes"; }));

  // A second click, answered No.
  dialogs().Answer(wxID_NO);
  uitest::Click(frame->ask);
  EXPECT_TRUE(uitest::PumpUntil([&] { return frame->answer->GetLabel() == "No"; }));
  EXPECT_EQ(dialogs().shown().size(), 2u);
  uitest::SaveScreenshot(frame);
}

TEST_F(HarnessWindowTest, TypedKeysReachTheFocusedField) {
  SampleFrame* frame = Open();
  uitest::Click(frame->field);
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->field->HasFocus(); }));
  uitest::TypeText("disk 12");
  EXPECT_TRUE(uitest::PumpUntil([&] { return frame->field->GetValue() == "disk 12"; }))
      << frame->field->GetValue().ToStdString();
  uitest::PressKey(WXK_BACK);
  EXPECT_TRUE(uitest::PumpUntil([&] { return frame->field->GetValue() == "disk 1"; }))
      << frame->field->GetValue().ToStdString();
}

TEST_F(HarnessWindowTest, FileChooserIsAnsweredFromTheTest) {
  SampleFrame* frame = Open();
  uitest::FileChoices files;
  files.Answer("/images/disk0.hpi");
  files.Answer("");
  uitest::Click(frame->choose);
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->field->GetValue() == "/images/disk0.hpi"; }));
  ASSERT_EQ(files.requests().size(), 1u);
  EXPECT_EQ(files.requests()[0].message, "Select source image file");
  EXPECT_EQ(files.requests()[0].style, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
  EXPECT_EQ(files.requests()[0].parent, frame);
  // Cancelled: the field empties, as the button's handler says.
  uitest::Click(frame->choose);
  EXPECT_TRUE(uitest::PumpUntil([&] { return frame->field->GetValue().empty(); }));
  EXPECT_EQ(files.unused(), 0u);
}

TEST_F(HarnessWindowTest, PixelProbesSeeWhatTheWindowDraws) {
  SampleFrame* frame = Open();
  wxImage swatch = uitest::Snapshot(frame->swatch);
  ASSERT_TRUE(swatch.IsOk());
  EXPECT_EQ(swatch.GetSize(), frame->swatch->GetClientSize());
  EXPECT_TRUE(uitest::SameColour(uitest::PixelAt(swatch, 30, 15), kSwatch))
      << uitest::ColourText(uitest::PixelAt(swatch, 30, 15));

  // The picture: its opaque quarters as drawn, its transparent one showing
  // the panel's background, which the theme decides.
  wxImage picture = uitest::Snapshot(frame->picture);
  ASSERT_TRUE(picture.IsOk());
  const wxPoint origin((picture.GetWidth() - 16) / 2, (picture.GetHeight() - 16) / 2);
  EXPECT_TRUE(uitest::SameColour(uitest::PixelAt(picture, origin + wxPoint(2, 2)), wxColour(208, 48, 48)))
      << uitest::ColourText(uitest::PixelAt(picture, origin + wxPoint(2, 2)));
  EXPECT_TRUE(uitest::SameColour(uitest::PixelAt(picture, origin + wxPoint(12, 2)), wxColour(48, 160, 48)));
  EXPECT_TRUE(uitest::SameColour(uitest::PixelAt(picture, origin + wxPoint(2, 12)), wxColour(48, 80, 208)));
  // Where the picture is transparent the panel's own background shows, as
  // it does beside the picture.
  wxImage panel = uitest::Snapshot(frame->picture->GetParent());
  const wxColour background = uitest::PixelAt(panel, panel.GetWidth() - 5, panel.GetHeight() - 5);
  EXPECT_TRUE(uitest::SameColour(uitest::PixelAt(picture, origin + wxPoint(12, 12)), background))
      << uitest::ColourText(uitest::PixelAt(picture, origin + wxPoint(12, 12))) << " against "
      << uitest::ColourText(background);

  // A window painted in a system colour shows the theme's value of it.
  wxImage highlight = uitest::Snapshot(frame->highlight);
  EXPECT_TRUE(uitest::SameColour(uitest::PixelAt(highlight, 5, 5), uitest::SystemColour(wxSYS_COLOUR_HIGHLIGHT)))
      << uitest::ColourText(uitest::PixelAt(highlight, 5, 5));
}

TEST_F(HarnessWindowTest, ScreenshotIsSavedAsPng) {
  SampleFrame* frame = Open();
  const std::string path = uitest::SaveScreenshot(frame, "HarnessWindowTest.sample_frame");
  wxImage saved(path, wxBITMAP_TYPE_PNG);
  ASSERT_TRUE(saved.IsOk()) << path;
  EXPECT_EQ(saved.GetSize(), frame->GetSize());
}

}  // namespace
