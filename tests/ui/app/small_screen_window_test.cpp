// Every window and dialog of the program on an 800 x 600 screen (this test
// program runs on one), in English, Simplified and Traditional Chinese: the
// window stands wholly on the screen, and every button it shows lies on the
// screen inside the window, where a click reaches it (or inside an area
// that scrolls it into view). Screenshots of each go to the build tree.
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/intl.h>
#include <wx/scrolwin.h>
#include <wx/textctrl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "ui/app/backup_wizard.h"
#include "ui/app/check_image_dlg.h"
#include "ui/app/confirm_page.h"
#include "ui/app/language_helper.h"
#include "ui/app/main_frame.h"
#include "ui/app/progress_dialog.h"
#include "ui/app/resize_workshop_dlg.h"
#include "ui/app/restore_destination_page.h"
#include "ui/app/restore_source_page.h"
#include "ui/app/restore_version_page.h"
#include "ui/app/restore_volume_dst_page.h"
#include "ui/app/restore_wizard.h"
#include "ui/app/support/engine_jobs.h"
#include "ui/app/support/modal_driver.h"
#include "ui/app/task_runner.h"
#include "ui/app/trace_level_dlg.h"
#include "ui/app/trovex.h"
#include "ui/controls/bar_notebook.h"
#include "ui/controls/disk_ctrl.h"
#include "ui/controls/resource_images.h"
#include "ui/controls/splash_screen.h"
#include "ui/controls/storage_snapshot.h"
#include "ui/controls/support/disk_views.h"
#include "ui/support/window/window_test.h"

namespace {

struct Language {
  const char* tag;
  int language;
};
// The language's tag in the test's name and messages.
void PrintTo(const Language& language, std::ostream* out) { *out << language.tag; }

// Where a click on the window lands: inside `window` and every window that
// holds it, up to the top-level one; an area that scrolls may hold it
// anywhere, the user scrolls to it.
bool Reachable(wxWindow* window, const wxRect& screen, std::string& why) {
  const wxRect rect = window->GetScreenRect();
  for (wxWindow* holder = window->GetParent(); holder != nullptr; holder = holder->GetParent()) {
    if (dynamic_cast<wxScrollHelperBase*>(holder) != nullptr) return true;
    const wxRect area(holder->ClientToScreen(wxPoint(0, 0)), holder->GetClientSize());
    if (!area.Contains(rect)) {
      why = "cut off by " + wxString(holder->GetClassInfo()->GetClassName()).ToStdString() + " \"" + holder->GetName().ToStdString() + "\"";
      return false;
    }
    if (holder->IsTopLevel()) break;
  }
  if (!screen.Contains(rect)) {
    why = "off the screen";
    return false;
  }
  return true;
}

void Buttons(wxWindow* window, std::vector<wxWindow*>& out) {
  for (wxWindow* child : window->GetChildren()) {
    if (child->IsTopLevel() || !child->IsShownOnScreen()) continue;
    if (dynamic_cast<wxAnyButton*>(child) != nullptr) out.push_back(child);
    Buttons(child, out);
  }
}

std::string Text(const wxRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

class SmallScreenTest : public uitest::WindowTest, public testing::WithParamInterface<Language> {
 protected:
  void SetUp() override {
    uitest::WindowTest::SetUp();
    ASSERT_TRUE(machine_.ok());
    language_ = std::make_unique<CLanguageHelper>(nullptr);
    language_->SetConfigFiles(wxEmptyString, wxString::FromUTF8(machine_ / "language.ini"));
    const bool loaded = language_->Load(GetParam().language);
    EXPECT_EQ(loaded, GetParam().language != wxLANGUAGE_ENGLISH_US) << GetParam().tag;
    CreateProgramObjects();
    ASSERT_NE(g_StorageSnapshot, nullptr);
    ASSERT_FALSE(g_StorageSnapshot->disks.empty());
  }
  void TearDown() override {
    uitest::CloseAllWindows();
    DeleteProgramObjects();
    uitest::WindowTest::TearDown();
    language_.reset();
  }

  // The window on the 800 x 600 screen, with every button it shows.
  void ExpectFits(wxWindow* window, const std::string& name) {
    SCOPED_TRACE(name);
    uitest::PumpUntilIdle();
    const wxRect screen = wxDisplay(0u).GetGeometry();
    ASSERT_EQ(screen.GetSize(), wxSize(800, 600)) << "not the small screen";
    const wxRect rect = window->GetScreenRect();
    EXPECT_TRUE(screen.Contains(rect)) << name << " at " << Text(rect);
    std::vector<wxWindow*> buttons;
    Buttons(window, buttons);
    for (wxWindow* button : buttons) {
      std::string why;
      EXPECT_TRUE(Reachable(button, screen, why))
          << name << ": button \"" << button->GetLabel().ToStdString(wxConvUTF8) << "\" at "
          << Text(button->GetScreenRect()) << " " << why;
    }
    uitest::SaveScreenshot(window, "SmallScreen." + std::string(GetParam().tag) + "." + name);
    ++checked_;
  }

  // Runs `inspect` inside the dialog's modal loop, then ends it.
  void WhileShown(wxDialog& dialog, const std::function<void()>& inspect) {
    uitest::WhileModal([&dialog, inspect] {
      uitest::PumpUntilIdle();
      inspect();  // a failed assertion returns here: the dialog still ends
      if (dialog.IsModal()) dialog.EndModal(wxID_CANCEL);
    });
    uitest::ShowModalForReal(dialog);
  }

  testsupport::TestMachine machine_{"filesystems", testsupport::Presented::kYes};
  std::unique_ptr<CLanguageHelper> language_;
  int checked_ = 0;
};

TEST_P(SmallScreenTest, EveryWindowAndDialogFitsTheScreenWithItsButtonsReachable) {
  auto* frame = new MyFrame;
  frame->Show();
  ASSERT_TRUE(uitest::PumpUntil([frame] { return frame->IsShownOnScreen(); }));
  for (int page : {1, 2, 3, 4, 6}) {
    frame->GetNotebook()->SetSelection(page);
    ExpectFits(frame, "main_frame_page" + std::to_string(page));
  }
  frame->GetNotebook()->SetSelection(1);

  CSplashScreenEx* splash = new CSplashScreenEx(TrxLoadBitmap("BMP_SPLASH"));
  ExpectFits(splash, "splash");
  splash->Destroy();

  {
    CTraceLevelDlg dialog(0);
    ASSERT_TRUE(dialog.Create(frame, _("Trace Level")));
    WhileShown(dialog, [&] { ExpectFits(&dialog, "trace_level"); });
  }
  {
    CCheckImageDlg dialog(frame, _("Check Image"));
    WhileShown(dialog, [&] { ExpectFits(&dialog, "check_image"); });
  }
  {
    VerifyImageParams params;
    params.imagePath = machine_.File("none.hpi");
    uitest::TestRunner<CVerifyImageRunner> runner(params);
    runner.held = true;
    CTaskProgressDlg dialog(&runner, _("Checking image..."), wxString::Format(_("Check image: %s"), "none.hpi"), frame);
    uitest::WhileModal([&] {
      uitest::PumpUntilIdle();
      ExpectFits(&dialog, "progress");
      // Let go, the job fails at once and the dialog ends by itself.
      runner.Release();
    });
    uitest::ShowModalForReal(dialog);
  }
  {
    CreateImageParams params;
    params.diskNumber = 0;
    CBackupWizard wizard(&params, frame);
    uitest::WhileModal([&] {
      uitest::PumpUntilIdle();
      int n = 0;
      for (CTocWizardPage* page = wizard.GetFirstPage(); page != nullptr;
           page = dynamic_cast<CTocWizardPage*>(page->GetNext())) {
        if (page != wizard.GetCurrentPage()) wizard.ShowPage(page, true);
        ExpectFits(&wizard, "backup_wizard_page" + std::to_string(++n));
      }
      wizard.EndModal(wxID_CANCEL);
    });
    uitest::Dialogs().Then([](wxDialog&) { return wxID_NONE; });
    wizard.RunWizard(nullptr);
  }
  {
    // A real image to restore, so that each page has what it shows.
    const std::wstring image = machine_.File("stick.hpi");
    ASSERT_EQ(0u, uitest::BackUpDisk(1, image));
    RestoreImageParams params;
    CRestoreWizard wizard(&params, frame);
    uitest::WhileModal([&] {
      uitest::PumpUntilIdle();
      ExpectFits(&wizard, "restore_wizard_source");
      auto* path = wxDynamicCast(wizard.GetSourcePage()->FindWindow(CRestoreSourcePage::ID_IMAGE_PATH), wxTextCtrl);
      EXPECT_NE(path, nullptr);
      if (path != nullptr) path->SetValue(image);
      uitest::PumpUntilIdle();
      for (const char* name : {"version", "disk_destination"}) {
        wxWindow* before = wizard.GetCurrentPage();
        uitest::Click(wizard.FindWindow(wxID_FORWARD));
        EXPECT_TRUE(uitest::PumpUntil([&] { return wizard.GetCurrentPage() != before; }, std::chrono::seconds(5)))
            << "no page after " << before->GetName();
        ExpectFits(&wizard, std::string("restore_wizard_") + name);
      }
      // The machine's disks hold its system, which a layout cannot be
      // restored over: the last pages are shown as they are.
      wizard.ShowPage(static_cast<CTocWizardPage*>(wizard.GetConfirmPage()), true);
      ExpectFits(&wizard, "restore_wizard_confirm");
      wizard.ShowPage(static_cast<CTocWizardPage*>(wizard.GetVolumeDstPage()), false);
      ExpectFits(&wizard, "restore_wizard_volume_destination");
      wizard.EndModal(wxID_CANCEL);
    });
    uitest::Dialogs().Then([](wxDialog&) { return wxID_NONE; });
    wizard.RunWizard(nullptr);
  }
  {
    const DiskDesc& disk = g_StorageSnapshot->disks[0];
    CResizeWorkshopDlg dialog(&disk, disk.Length, 255, 63, 512, {}, frame);
    WhileShown(dialog, [&] {
      ExpectFits(&dialog, "resize_workshop");
      // A partition chosen, then "Resize / Move": the partition's dialog.
      auto* ctrl = dynamic_cast<CDiskCtrl*>(dialog.FindWindow(140));
      ASSERT_NE(ctrl, nullptr);
      uitest::Click(ctrl, diskviews::Inside(ctrl->m_model->Partitions[1]));
      ASSERT_NE(ctrl->m_selectedItem, nullptr);
      uitest::Dialogs().Then([&](wxDialog& partition) {
        uitest::WhileModal([&] {
          uitest::PumpUntilIdle();
          ExpectFits(&partition, "resize_partition");
          partition.EndModal(wxID_CANCEL);
        });
        return wxID_NONE;
      });
      uitest::Click(dialog.FindWindow(141));
      uitest::PumpUntilIdle();
    });
  }
  EXPECT_GE(checked_, 5 + 1 + 1 + 1 + 1 + 4 + 5 + 2);
}

INSTANTIATE_TEST_SUITE_P(Languages, SmallScreenTest,
                         testing::Values(Language{"en", wxLANGUAGE_ENGLISH_US},
                                         Language{"zh_CN", wxLANGUAGE_CHINESE_SIMPLIFIED},
                                         Language{"zh_TW", wxLANGUAGE_CHINESE_TRADITIONAL}),
                         [](const testing::TestParamInfo<Language>& info) { return std::string(info.param.tag); });

}  // namespace
