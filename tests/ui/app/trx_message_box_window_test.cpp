// The program's message box as the scripted dialog hook sees it: a message
// dialog without parent, captioned "trovex", with the caller's text and
// style, whose button comes back as wxYES, wxNO, wxOK or wxCANCEL.
#include <wx/dialog.h>
#include <wx/msgdlg.h>

#include "ui/app/trx_util.h"
#include "ui/support/window/window_test.h"

namespace {

class TrxMessageBoxWindowTest : public uitest::WindowTest {};

TEST_F(TrxMessageBoxWindowTest, AnswersComeBackAsTheButtonPressed) {
  const struct {
    const char* text;
    long style;
    int button, result;
  } cases[] = {
      {"Are you sure you want to do the backup?", wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION, wxID_YES, wxYES},
      {"Are you sure you want to stop the task?", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, wxID_NO, wxNO},
      {"Checking image completed. No errors found.", wxOK | wxCENTRE, wxID_OK, wxOK},
      {"Image file should not be on the selected source disk/partitions", wxOK | wxICON_EXCLAMATION, wxID_OK, wxOK},
      {"merged", wxOK | wxCANCEL | wxICON_QUESTION, wxID_CANCEL, wxCANCEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = dialogs().shown().size();
    wxWindow* parent = reinterpret_cast<wxWindow*>(1);
    dialogs().Then([&](wxDialog& dialog) {
      parent = dialog.GetParent();
      return c.button;
    });
    EXPECT_EQ(TrxMessageBox(c.text, c.style), c.result);
    ASSERT_EQ(dialogs().shown().size(), before + 1);
    const uitest::ShownDialog& box = dialogs().shown().back();
    EXPECT_EQ(box.className, "wxMessageDialog");
    EXPECT_EQ(box.title, "trovex");
    EXPECT_EQ(box.message, c.text);
    EXPECT_EQ(box.style & c.style, c.style);
    EXPECT_EQ(parent, nullptr);
  }
}

}  // namespace
