// The "Backup" and "Restore" job pages over jobs the engine really ran on a
// generated machine: a finished backup, a stopped one and a restore refused
// for its key, listed oldest first with their icons, start times and
// results; an empty page before any job.
#include <ctime>

#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "engine/task_result.h"
#include "support/test_support.h"
#include "ui/app/backup_panel.h"
#include "ui/app/job_list_page.h"
#include "ui/app/job_manager.h"
#include "ui/app/progress_dialog.h"
#include "ui/app/restore_panel.h"
#include "ui/app/support/engine_jobs.h"
#include "ui/app/support/modal_driver.h"
#include "ui/controls/resource_images.h"
#include "ui/support/window/window_test.h"

namespace {

// The pictures' own colours: the success badge's green and the failure
// badge's red, taken from the strip the pages load.
wxColour StripColour(int icon) {
  const wxImage strip = TrxLoadImage("BMP_STATUS");
  const int x = icon * 16 + 3, y = 8;
  return wxColour(strip.GetRed(x, y), strip.GetGreen(x, y), strip.GetBlue(x, y));
}

// Whether a pixel of `colour` shows in the row's status cell.
bool CellShows(wxListCtrl* list, long row, const wxColour& colour) {
  wxRect rect;
  if (!list->GetItemRect(row, rect)) return false;
  const wxImage shot = uitest::Snapshot(list);
  for (int y = rect.GetTop(); y <= rect.GetBottom() && y < shot.GetHeight(); ++y) {
    for (int x = 0; x < 48; ++x) {
      if (uitest::SameColour(uitest::PixelAt(shot, x, y), colour, 8)) return true;
    }
  }
  return false;
}

wxString Cell(wxListCtrl* list, long row, int column) { return list->GetItemText(row, column); }

int Icon(wxListCtrl* list, long row) {
  wxListItem item;
  item.SetId(row);
  item.SetMask(wxLIST_MASK_IMAGE);
  list->GetItem(item);
  return item.GetImage();
}

class JobPagesWindowTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    uitest::WindowTest::SetUp();
    ASSERT_TRUE(machine.ok()) << machine.output();
    manager.reset(CJobManager::Instance());
    frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxPoint(40, 40), wxSize(720, 420));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    backups = new CBackupPanel(frame);
    restores = new CRestorePanel(frame);
    sizer->Add(backups, 1, wxEXPAND);
    sizer->Add(restores, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    uitest::PumpUntilIdle();
  }
  void TearDown() override {
    uitest::WindowTest::TearDown();
    manager.reset();
  }

  // A job as the flows run it: the runner under the progress dialog.
  template <class Runner, class Params>
  DWORD RunJob(const Params& params, bool stop = false) {
    uitest::TestRunner<Runner> runner(params);
    runner.held = stop;
    CTaskProgressDlg dlg(&runner, "job", "job", frame);
    if (stop) {
      uitest::WhileModal([&] {
        dialogs().Answer(wxID_YES);
        wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
        dlg.ProcessWindowEvent(cancel);
        runner.Release();
      });
    }
    return uitest::ShowModalForReal(dlg) == wxID_OK ? runner.GetResult() : TASK_RESULT_USER_ABORT;
  }

  wxListCtrl* List(wxWindow* page) { return wxDynamicCast(page->FindWindow("listCtrl"), wxListCtrl); }

  testsupport::TestMachine machine{"minimal", testsupport::Presented::kYes};
  std::unique_ptr<CJobManager> manager;
  wxFrame* frame = nullptr;
  CBackupPanel* backups = nullptr;
  CRestorePanel* restores = nullptr;
};

TEST_F(JobPagesWindowTest, PagesListFinishedStoppedAndFailedJobs) {
  EXPECT_EQ(0, List(backups)->GetItemCount());
  EXPECT_EQ(0, List(restores)->GetItemCount());
  auto* caption = wxDynamicCast(backups->FindWindow("staticText"), wxStaticText);
  ASSERT_NE(nullptr, caption);
  EXPECT_EQ("Backup Jobs", caption->GetLabel());

  const std::time_t started = 1765790000;  // 2025-12-15, whatever the zone
  CreateImageParams backup;
  backup.diskNumber = 0;
  backup.imagePath = machine.File("disk0.hpi");
  const DWORD done = RunJob<CCreateImageRunner>(backup);
  manager->m_BackupJobs.emplace_back(started, backup, "Backup Disk 0 to disk0.hpi", "", static_cast<int>(done));
  backup.imagePath = machine.File("stopped.hpi");
  const DWORD stopped = RunJob<CCreateImageRunner>(backup, true);
  manager->m_BackupJobs.emplace_back(started + 60, backup, "Backup Disk 0 to stopped.hpi", "",
                                     static_cast<int>(stopped));
  EXPECT_EQ(0u, done);
  EXPECT_EQ(TASK_RESULT_USER_ABORT, stopped);

  ASSERT_EQ(0u, uitest::BackUpDisk(0, machine.File("locked.hpi"), "the right key"));
  RestoreImageParams restore;
  restore.imagePath = machine.File("locked.hpi");
  CopyKeyText(restore.key, "a wrong key");
  restore.restoreToDisk = 1;
  restore.force = 1;
  restore.destinationDisk = 1;
  const DWORD refused = RunJob<CRestoreImageRunner>(restore);
  EXPECT_EQ(TASK_RESULT_INVALID_KEY, refused);
  manager->m_RestoreJobs.emplace_back(started + 120, restore, "Restore image locked.hpi to Disk 1", "",
                                      static_cast<int>(refused));

  backups->RefreshJobList();
  restores->RefreshJobList();
  wxListCtrl* list = List(backups);
  ASSERT_EQ(2, list->GetItemCount());
  EXPECT_EQ(0, Icon(list, 0));
  EXPECT_EQ(2, Icon(list, 1));
  EXPECT_EQ("", Cell(list, 0, 0));
  EXPECT_EQ(FormatJobStartTime(started), Cell(list, 0, 1));
  EXPECT_TRUE(Cell(list, 0, 1).Matches("????-??-?? ??:??:??")) << Cell(list, 0, 1);
  EXPECT_EQ("Backup Disk 0 to disk0.hpi", Cell(list, 0, 2));
  EXPECT_EQ("Success", Cell(list, 0, 3));
  EXPECT_EQ("User abort", Cell(list, 1, 3));
  EXPECT_TRUE(CellShows(list, 0, StripColour(0)));
  EXPECT_FALSE(CellShows(list, 0, StripColour(2)));
  EXPECT_TRUE(CellShows(list, 1, StripColour(2)));

  wxListCtrl* restoreList = List(restores);
  ASSERT_EQ(1, restoreList->GetItemCount());
  EXPECT_EQ(2, Icon(restoreList, 0));
  // The page says only that it failed; the flow's message names the key.
  EXPECT_EQ("Failure", Cell(restoreList, 0, 3));
  EXPECT_TRUE(CellShows(restoreList, 0, StripColour(2)));
  uitest::SaveScreenshot(frame, "JobPages.backup_and_restore");

  // A refresh rebuilds the same rows, in the same order.
  backups->RefreshJobList();
  EXPECT_EQ(2, list->GetItemCount());
  EXPECT_EQ("Backup Disk 0 to stopped.hpi", Cell(list, 1, 2));
}

TEST_F(JobPagesWindowTest, ATimeTheRuntimeCannotConvertLeavesItsCellEmpty) {
  manager->m_BackupJobs.emplace_back(INT64_MAX, CreateImageParams(), "Backup", "", 0);
  backups->RefreshJobList();
  EXPECT_EQ("", Cell(List(backups), 0, 1));
  EXPECT_EQ("Backup", Cell(List(backups), 0, 2));
}

}  // namespace
