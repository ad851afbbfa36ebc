// The main frame on a generated machine: its size rule, the volume page's
// rows, the trace level through menu event 256, "Refresh Storage" and job
// lines in the log pane.
#include <unistd.h>

#include <wx/hyperlink.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/slider.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>

#include "storage/trace_log.h"
#include "support/test_support.h"
#include "ui/app/backup_panel.h"
#include "ui/app/check_image_dlg.h"
#include "ui/app/main_frame.h"
#include "ui/app/restore_panel.h"
#include "ui/app/trace_level_dlg.h"
#include "ui/app/volume_panel.h"
#include "ui/controls/bar_notebook.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/storage_snapshot.h"
#include "ui/support/window/window_test.h"

namespace {

class MainFrameWindowTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    uitest::WindowTest::SetUp();
    machine_ = std::make_unique<testsupport::TestMachine>("filesystems", testsupport::Presented::kYes);
    ASSERT_TRUE(machine_->ok());
    g_StorageSnapshot = new CStorageSnapshot;
    ASSERT_EQ(g_StorageSnapshot->Refresh(), 0u);
    frame_ = new MyFrame;
    frame_->Show();
    uitest::PumpUntilIdle();
  }
  void TearDown() override {
    uitest::CloseAllWindows();
    delete g_StorageSnapshot;
    g_StorageSnapshot = nullptr;
    g_TraceLevel = TRACE_NOTICE;
    machine_.reset();
    uitest::WindowTest::TearDown();
  }
  void SendMenu(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    frame_->ProcessWindowEvent(event);
  }

  std::unique_ptr<testsupport::TestMachine> machine_;
  MyFrame* frame_ = nullptr;
};

TEST(MainFrameSize, FollowsTheScreen) {
  const struct {
    wxSize screen, frame;
  } cases[] = {
      {{1280, 1024}, {1024, 768}},
      {{1024, 768}, {800, 600}},  // both must exceed the threshold
      {{1280, 768}, {800, 600}},
      {{800, 600}, {800, 600}},   // the whole screen
      {{640, 480}, {640, 480}},
  };
  for (const auto& c : cases) EXPECT_EQ(MainFrameInitialSize(c.screen), c.frame) << c.screen.x << "x" << c.screen.y;
}

TEST_F(MainFrameWindowTest, OpensCentredWithItsPagesAndTools) {
  const wxSize screen(wxSystemSettings::GetMetric(wxSYS_SCREEN_X), wxSystemSettings::GetMetric(wxSYS_SCREEN_Y));
  EXPECT_EQ(frame_->GetSize(), MainFrameInitialSize(screen));
  EXPECT_EQ(frame_->GetMinSize(), MainFrameInitialSize(screen));
  EXPECT_EQ(frame_->GetTitle(), "trovex");
  EXPECT_EQ(frame_->GetName(), "frame");
  CBarNotebook* book = frame_->GetNotebook();
  EXPECT_EQ(book->GetCatalogCount(), 3u);
  EXPECT_EQ(book->GetCurrentPage(), frame_->GetVolumePanel());
  // The job pages under "Backup & Restore", by their page ids.
  book->SetSelection(3);
  EXPECT_EQ(book->GetCurrentPage(), frame_->GetBackupPanel());
  uitest::SaveScreenshot(frame_, "main_frame_backup_jobs");
  book->SetSelection(4);
  EXPECT_EQ(book->GetCurrentPage(), frame_->GetRestorePanel());
  book->SetSelection(2);
  wxToolBar* tools = frame_->GetToolBar();
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->GetId(), ID_MYFRAME_TOOLBAR);
  EXPECT_EQ(tools->GetToolShortHelp(ID_MYFRAME_REFRESH_STORAGE), "Refresh Storage");
  EXPECT_TRUE(tools->GetToolEnabled(ID_MYFRAME_REFRESH_STORAGE));
  EXPECT_EQ(frame_->GetLogPane()->GetSize().y, 40);
  uitest::SaveScreenshot(frame_, "main_frame_volumes");
}

TEST_F(MainFrameWindowTest, VolumePageRowsAndRefreshStorage) {
  wxListCtrl* list = frame_->GetVolumePanel()->GetList();
  ASSERT_EQ(static_cast<size_t>(list->GetItemCount()), g_StorageSnapshot->volumes.size());
  ASSERT_GT(list->GetItemCount(), 0);
  EXPECT_EQ(list->GetColumnCount(), 5);
  EXPECT_EQ(list->GetColumnWidth(0), 200);
  bool sawNtfs = false;
  for (long row = 0; row < list->GetItemCount(); ++row) {
    const VolumeDesc& v = g_StorageSnapshot->volumes[row];
    EXPECT_EQ(list->GetItemText(row, 1), FileSystemKindName(v.FileSystemKind));
    sawNtfs |= list->GetItemText(row, 1) == "NTFS";
    EXPECT_TRUE(list->GetItemText(row, 4).StartsWith("Disk ")) << list->GetItemText(row, 4);
  }
  EXPECT_TRUE(sawNtfs);

  const wxString first = list->GetItemText(0, 0);
  SendMenu(ID_MYFRAME_REFRESH_STORAGE);
  EXPECT_EQ(static_cast<size_t>(list->GetItemCount()), g_StorageSnapshot->volumes.size());
  EXPECT_EQ(list->GetItemText(0, 0), first);
}

TEST_F(MainFrameWindowTest, CheckImageToolOpensTheCheckDialog) {
  wxToolBar* tools = frame_->GetToolBar();
  EXPECT_TRUE(tools->GetToolEnabled(ID_MYFRAME_CHECK_IMAGE));
  EXPECT_EQ(tools->GetToolShortHelp(ID_MYFRAME_CHECK_IMAGE), "Check Image");
  uitest::Dialogs().Then([this](wxDialog& dialog) {
    EXPECT_NE(dynamic_cast<CCheckImageDlg*>(&dialog), nullptr);
    EXPECT_EQ(dialog.GetTitle(), "Check Image");
    EXPECT_EQ(dialog.GetParent(), frame_);
    EXPECT_EQ(dialog.GetSize().x, frame_->GetSize().x * 3 / 4);
    return wxID_OK;
  });
  SendMenu(ID_MYFRAME_CHECK_IMAGE);
  EXPECT_EQ(uitest::Dialogs().shown().size(), 1u);
}

TEST_F(MainFrameWindowTest, MenuEvent256SetsTheTraceLevel) {
  g_TraceLevel = TRACE_NOTICE;
  uitest::Dialogs().Then([](wxDialog& dialog) {
    auto& trace = dynamic_cast<CTraceLevelDlg&>(dialog);
    EXPECT_EQ(trace.GetTitle(), "Trace Level");
    EXPECT_EQ(trace.GetSlider()->GetValue(), 0);
    trace.CallAfter([&trace] {
      trace.GetSlider()->SetValue(2);
      uitest::Click(trace.FindWindow(wxID_OK));
    });
    return wxID_NONE;
  });
  SendMenu(ID_MYFRAME_TRACE_LEVEL);
  EXPECT_EQ(g_TraceLevel, 7);

  // Reopened, it stands at "Debug"; cancelled, the level stays.
  uitest::Dialogs().Then([](wxDialog& dialog) {
    EXPECT_EQ(dynamic_cast<CTraceLevelDlg&>(dialog).GetSlider()->GetValue(), 2);
    return wxID_CANCEL;
  });
  SendMenu(ID_MYFRAME_TRACE_LEVEL);
  EXPECT_EQ(g_TraceLevel, 7);
}

TEST_F(MainFrameWindowTest, JobLinesAppearInTheLogPane) {
  wxLogMessage("Backup disk 0 to /tmp/a.hpi: Success");
  wxLog::FlushActive();
  wxLogMessage("Backup disk 1 to /tmp/b.hpi: Success");
  wxLog::FlushActive();
  const wxString text = frame_->GetLogPane()->GetValue();
  EXPECT_NE(text.Find("Backup disk 0 to /tmp/a.hpi: Success"), wxNOT_FOUND) << text;
  EXPECT_NE(text.Find("Backup disk 1 to /tmp/b.hpi: Success"), wxNOT_FOUND) << text;
  EXPECT_EQ(text.Freq('\n'), 2u) << text;
}

TEST_F(MainFrameWindowTest, MakersLinkStartsNoBrowserAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  auto* link = dynamic_cast<wxHyperlinkCtrl*>(wxWindow::FindWindowByName("hyperlink", frame_->GetToolBar()));
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->GetLabel(), link->GetURL());
  // Handled without being passed on: the control's own default, the
  // browser, never runs.
  wxHyperlinkEvent click(link, link->GetId(), link->GetURL());
  EXPECT_TRUE(link->GetEventHandler()->ProcessEvent(click));
}

}  // namespace
