// The progress dialog running real jobs of the engine on a generated
// machine: a check to its end; a long backup from a slow disk whose speeds
// and times move and which Cancel stops (Yes) or leaves running (No); a
// Finish that comes while the stop question is up; a Cancel before the
// engine made its task; Cancel once the job has ended; a runner that cannot
// start.
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <wx/button.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/gauge.h>

#include "engine/current_task.h"
#include "engine/task_result.h"
#include "platform/faults.h"
#include "support/test_support.h"
#include "ui/app/language_helper.h"
#include "ui/app/progress_dialog.h"
#include "ui/app/support/engine_jobs.h"
#include "ui/app/support/modal_driver.h"
#include "ui/app/task_runner.h"
#include "ui/support/window/pixels.h"
#include "ui/controls/display_texts.h"
#include "ui/support/window/window_test.h"

namespace {

using namespace std::chrono_literals;

using uitest::TestRunner;

class ProgressDialogWindowTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    uitest::WindowTest::SetUp();
    ASSERT_TRUE(machine.ok()) << machine.output();
    frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxPoint(40, 40), wxSize(700, 500));
    frame->Show();
    uitest::PumpUntilIdle();
  }
  void TearDown() override {
    ClearFaults();
    ResetCurrentTaskCancel();
    uitest::WindowTest::TearDown();
  }

  // Enough used data on the source disk for a job of many frames.
  void FillDisk() {
    int status = 0;
    testsupport::RunShell("head -c 12M /dev/urandom > big.bin && mcopy -i disk0.img@@1M big.bin ::/ && rm big.bin",
                          &status, machine.Folder());
    ASSERT_EQ(0, status);
    ASSERT_TRUE(machine.Reload());
  }
  // Three FAT16 volumes on disk 0, each 10 MiB: the scan of used blocks
  // reads each one's table. The first byte of each table, from its boot
  // sector's count of reserved sectors.
  std::vector<ULONGLONG> ThreeVolumes() {
    int status = 0;
    const std::string out = testsupport::RunShell(
        "printf 'label: dos\\nstart=2048, size=20480, type=6\\nstart=22528, size=20480, type=6\\nstart=43008, "
        "size=20480, type=6\\n' | sfdisk -q --no-reread --no-tell-kernel disk0.img && for s in 2048 22528 43008; do "
        "mkfs.vfat -F 16 -s 2 --offset=$s disk0.img 10240 >/dev/null || exit 1; "
        "echo $(( (s + $(od -An -tu2 -j $((s * 512 + 14)) -N2 disk0.img)) * 512 )); done",
        &status, machine.Folder());
    EXPECT_EQ(0, status) << out;
    EXPECT_TRUE(machine.Reload());
    std::vector<ULONGLONG> tables;
    std::istringstream lines(out);
    for (ULONGLONG at = 0; lines >> at;) tables.push_back(at);
    EXPECT_EQ(3u, tables.size()) << out;
    return tables;
  }
  void SlowDown(DWORD ms) { ArmFaultOnPath(L"\\\\.\\PhysicalDrive0", IoFault::Delay(ms).Reads().Always()); }

  CreateImageParams Backup() const {
    CreateImageParams params;
    params.diskNumber = 0;
    params.imagePath = image;
    return params;
  }
  VerifyImageParams Check() const {
    VerifyImageParams params;
    params.imagePath = image;
    return params;
  }
  wxButton* CancelButton(CTaskProgressDlg& dlg) { return wxDynamicCast(dlg.FindWindow(wxID_CANCEL), wxButton); }
  wxString Value(CTaskProgressDlg& dlg, const char* label) { return uitest::ValueAfterLabel(&dlg, label); }

  testsupport::TestMachine machine{"minimal", testsupport::Presented::kYes};
  const std::wstring image = machine.File("disk0.hpi");
  wxFrame* frame = nullptr;
};

TEST_F(ProgressDialogWindowTest, ACheckRunsToItsEndWithTheEngineTotalsKept) {
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  TestRunner<CVerifyImageRunner> runner(Check());
  CTaskProgressDlg dlg(&runner, "Checking image...", "Check image: disk0.hpi", frame);
  EXPECT_EQ(wxID_OK, uitest::ShowModalForReal(dlg));
  EXPECT_EQ(0u, runner.GetResult());
  EXPECT_EQ(0u, runner.ran.load());
  // The engine's closing line reads these from the dialog.
  EXPECT_GT(dlg.GetTotalBytes(), 0u);
  EXPECT_EQ(dlg.GetTotalBytes(), dlg.GetProcessedBytes());
  EXPECT_EQ(FormatSize(dlg.GetTotalBytes()), Value(dlg, "Total data:"));
  EXPECT_EQ(FormatSize(0), Value(dlg, "Remaining data:"));
  auto* gauge = dynamic_cast<wxGauge*>(dlg.GetChildren()[1]);
  ASSERT_NE(nullptr, gauge);
  EXPECT_EQ(100, gauge->GetValue());
  EXPECT_EQ(1u, dialogs().shown().size());  // the dialog itself
}

TEST_F(ProgressDialogWindowTest, ALongBackupShowsMovingFiguresAndYesStopsIt) {
  FillDisk();
  SlowDown(1200);
  TestRunner<CCreateImageRunner> runner(Backup());
  CTaskProgressDlg dlg(&runner, "Backup", "Backup Disk 0 to disk0.hpi", frame);
  wxString speeds[2], elapsed[2], remaining[2];
  uitest::WhileModal([&] {
    const wxString none = Value(dlg, "Current speed:");
    for (int i = 0; i < 2; ++i) {
      // The clock ticks by itself: a new report of the engine is awaited too.
      const wxString before = Value(dlg, "Elapsed time:");
      const UINT64 done = dlg.GetProcessedBytes();
      // An estimate may come out the same twice running: the second sample
      // waits until it has moved too.
      EXPECT_TRUE(uitest::PumpUntil(
          [&] {
            return dlg.GetProcessedBytes() > done && Value(dlg, "Elapsed time:") != before &&
                   (i == 0 || Value(dlg, "Estimated remaining time:") != remaining[0]);
          },
          20s));
      uitest::PumpUntilIdle();
      speeds[i] = Value(dlg, "Current speed:");
      elapsed[i] = Value(dlg, "Elapsed time:");
      remaining[i] = Value(dlg, "Estimated remaining time:");
      EXPECT_NE(none, speeds[i]);
    }
    uitest::SaveScreenshot(&dlg, "ProgressDialog.mid_job");
    dialogs().Answer(wxID_YES);
    uitest::Click(CancelButton(dlg));
  });
  EXPECT_EQ(wxID_CANCEL, uitest::ShowModalForReal(dlg));
  EXPECT_NE(elapsed[0], elapsed[1]);
  EXPECT_NE(remaining[0], remaining[1]);
  EXPECT_TRUE(speeds[0].EndsWith("/S")) << speeds[0];
  EXPECT_NE(remaining[1], "Unknown");
  ASSERT_EQ(2u, dialogs().shown().size());
  const uitest::ShownDialog& question = dialogs().shown()[1];
  EXPECT_EQ("Are you sure you want to stop the task?", question.message);
  EXPECT_EQ(wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, question.style & (wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION));
  // The engine stopped: the operation gave up with the abort, and the new
  // image is gone.
  EXPECT_EQ(TASK_RESULT_USER_ABORT, runner.ran.load());
  EXPECT_EQ(L"User abort", dlg.GetMessageText());
  EXPECT_LT(dlg.GetProcessedBytes(), dlg.GetTotalBytes());
  EXPECT_FALSE(machine.Exists("disk0.hpi"));
}

TEST_F(ProgressDialogWindowTest, NoLetsTheJobGoOn) {
  FillDisk();
  SlowDown(600);
  TestRunner<CCreateImageRunner> runner(Backup());
  CTaskProgressDlg dlg(&runner, "Backup", "Backup Disk 0 to disk0.hpi", frame);
  uitest::WhileModal([&] {
    ASSERT_TRUE(uitest::PumpUntil([&] { return dlg.GetTotalBytes() > 0; }));
    dialogs().Answer(wxID_NO);
    uitest::Click(CancelButton(dlg));
    EXPECT_EQ(CTaskProgressDlg::STATE_RUNNING, dlg.GetState());
    EXPECT_TRUE(dlg.IsShown());
  });
  EXPECT_EQ(wxID_OK, uitest::ShowModalForReal(dlg));
  EXPECT_EQ(2u, dialogs().shown().size());
  EXPECT_EQ(0u, runner.GetResult());
  EXPECT_TRUE(machine.Exists("disk0.hpi"));
}

TEST_F(ProgressDialogWindowTest, AFinishWhileTheQuestionIsUpCountsAsFinished) {
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  TestRunner<CVerifyImageRunner> runner(Check());
  runner.held = true;
  CTaskProgressDlg dlg(&runner, "Checking image...", "Check image: disk0.hpi", frame);
  uitest::WhileModal([&] {
    // The user reads the question while the job ends, then answers Yes.
    dialogs().Then([&](wxDialog&) {
      runner.Release();
      EXPECT_TRUE(uitest::PumpUntil([&] { return dlg.GetState() == CTaskProgressDlg::STATE_FINISHED; }));
      uitest::PumpUntilIdle();
      EXPECT_TRUE(dlg.IsModal());
      return wxID_YES;
    });
    uitest::Click(CancelButton(dlg));
  });
  EXPECT_EQ(wxID_OK, uitest::ShowModalForReal(dlg));
  EXPECT_EQ(0u, runner.GetResult());
  EXPECT_EQ(0u, runner.ran.load());
  EXPECT_EQ(L"", dlg.GetMessageText());
}

// Before the engine's first report the figures read as a job that has not
// begun, never blank, and the elapsed time moves by itself every second.
TEST_F(ProgressDialogWindowTest, TheFiguresShowAtOnceAndTheClockTicksBeforeTheFirstReport) {
  TestRunner<CCreateImageRunner> runner(Backup());
  runner.held = true;
  CTaskProgressDlg dlg(&runner, "Backup", "Backup Disk 0 to disk0.hpi", frame);
  std::map<std::string, wxString> first;
  wxString later;
  uitest::WhileModal([&] {
    EXPECT_TRUE(uitest::PumpUntil([&] { return dlg.IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
    for (const char* label : {"Total data:", "Processed data:", "Remaining data:", "Current speed:", "Average speed:",
                              "Elapsed time:", "Estimated remaining time:"})
      first[label] = Value(dlg, label);
    uitest::SaveScreenshot(&dlg, "ProgressDialog.before_first_report");
    EXPECT_TRUE(uitest::PumpUntil([&] { return Value(dlg, "Elapsed time:") == "0:00:02"; }, 5s));
    later = Value(dlg, "Elapsed time:");
    EXPECT_EQ(0u, dlg.GetTotalBytes());  // the engine has said nothing yet
    runner.Release();
  });
  EXPECT_EQ(wxID_OK, uitest::ShowModalForReal(dlg));
  const std::map<std::string, wxString> expected = {
      {"Total data:", "N/A"},       {"Processed data:", "0 Bytes"}, {"Remaining data:", "N/A"},
      {"Current speed:", "N/A"},    {"Average speed:", "N/A"},      {"Elapsed time:", "0:00:00"},
      {"Estimated remaining time:", "Unknown"}};
  EXPECT_EQ(expected, first);
  EXPECT_EQ("0:00:02", later);
  EXPECT_EQ(0u, runner.ran.load());
}

// Yes while the engine scans a slow disk for its used blocks, before its task
// exists: the scan stops at its next read, so the tables of the other
// volumes are never read; the job ends as stopped, the image made earlier at
// the path stays as it was and no temporary file is left.
TEST_F(ProgressDialogWindowTest, YesDuringTheScanOfUsedBlocksStopsTheScanAtItsNextRead) {
  const std::vector<ULONGLONG> tables = ThreeVolumes();
  ASSERT_EQ(3u, tables.size());
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  const std::string earlier = testsupport::ReadTextFile(machine / "disk0.hpi");
  const std::wstring disk = L"\\\\.\\PhysicalDrive0";
  for (ULONGLONG at : tables) ASSERT_TRUE(ArmFaultOnPath(disk, IoFault::Delay(3000).Reads().At(at).Always()));
  TestRunner<CCreateImageRunner> runner(Backup());
  CTaskProgressDlg dlg(&runner, "Backup", "Backup Disk 0 to disk0.hpi", frame);
  ULONGLONG readAtStop = 0;
  uitest::WhileModal([&] {
    // The job reads each volume's table once as it looks at the disk, then
    // the scan reads them again: the scan's first read is under way.
    ASSERT_TRUE(uitest::PumpUntil([&] { return PathFaultMatches(disk) >= tables.size() + 1; }, 60s));
    readAtStop = PathFaultMatches(disk);
    EXPECT_EQ(0u, dlg.GetTotalBytes()) << "the engine has its total only after the scan";
    uitest::SaveScreenshot(&dlg, "ProgressDialog.scanning");
    dialogs().Answer(wxID_YES);
    uitest::Click(CancelButton(dlg));
    EXPECT_EQ(CTaskProgressDlg::STATE_CANCELLING, dlg.GetState());
  });
  EXPECT_EQ(wxID_CANCEL, uitest::ShowModalForReal(dlg));
  EXPECT_EQ(tables.size() + 1, readAtStop);
  EXPECT_EQ(readAtStop, PathFaultMatches(disk)) << "the scan read on after the stop";
  EXPECT_EQ(0u, dlg.GetTotalBytes());
  EXPECT_EQ(TASK_RESULT_USER_ABORT, runner.ran.load());
  EXPECT_EQ(L"User abort", dlg.GetMessageText());
  EXPECT_EQ(earlier, testsupport::ReadTextFile(machine / "disk0.hpi"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(machine.Folder()))
    if (entry.path().filename().string().rfind("disk0.hpi", 0) == 0) left.push_back(entry.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{"disk0.hpi"}, left);
}

TEST_F(ProgressDialogWindowTest, CancelBeforeTheTaskExistsStopsTheJobAndTheWindowStaysLive) {
  TestRunner<CCreateImageRunner> runner(Backup());
  runner.held = true;
  CTaskProgressDlg dlg(&runner, "Backup", "Backup Disk 0 to disk0.hpi", frame);
  uitest::WhileModal([&] {
    dialogs().Answer(wxID_YES);
    // Returns while the runner is still held: the handler does not wait.
    uitest::Click(CancelButton(dlg));
    EXPECT_EQ(CTaskProgressDlg::STATE_CANCELLING, dlg.GetState());
    EXPECT_FALSE(CancelButton(dlg)->IsEnabled());
    EXPECT_TRUE(dlg.IsModal());
    runner.Release();
  });
  EXPECT_EQ(wxID_CANCEL, uitest::ShowModalForReal(dlg));
  EXPECT_EQ(TASK_RESULT_USER_ABORT, runner.ran.load());
  EXPECT_EQ(L"User abort", dlg.GetMessageText());
  EXPECT_FALSE(machine.Exists("disk0.hpi"));
}

TEST_F(ProgressDialogWindowTest, CancelAfterTheJobEndedCancelsTheDialogAndKeepsTheResult) {
  ASSERT_EQ(0u, uitest::BackUpDisk(0, image));
  // Pressed after Finish came but before its notification was handled.
  TestRunner<CVerifyImageRunner> runner(Check());
  CTaskProgressDlg dlg(&runner, "Checking image...", "Check image: disk0.hpi", frame);
  uitest::WhileModal([&] {
    while (dlg.GetState() != CTaskProgressDlg::STATE_FINISHED) std::this_thread::sleep_for(1ms);
    wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
    dlg.ProcessWindowEvent(cancel);
  });
  EXPECT_EQ(wxID_CANCEL, uitest::ShowModalForReal(dlg));
  EXPECT_TRUE(dlg.JobEnded());
  EXPECT_EQ(0u, runner.GetResult());
  EXPECT_EQ(1u, dialogs().shown().size());  // the dialog itself
}

// A dialog whose Finish waits until the test lets it go: the engine's task
// has ended and its code is on the way, as when the runner thread is slow to
// close the job.
class FinishHeldDlg : public CTaskProgressDlg {
 public:
  using CTaskProgressDlg::CTaskProgressDlg;
  ~FinishHeldDlg() override { Release(); }
  void Finish(DWORD result) override {
    reached.store(true);
    released.wait();
    CTaskProgressDlg::Finish(result);
  }
  void Release() {
    if (!freed.exchange(true)) go.set_value();
  }

  std::atomic<bool> reached{false};

 private:
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> freed{false};
};

// Yes to the stop question once the engine's task has ended, before its
// Finish came: the job done stays done, whatever the user answered.
TEST_F(ProgressDialogWindowTest, AStopAskedAfterTheTaskEndedKeepsWhatTheJobDid) {
  ASSERT_EQ(0u, uitest::BackUpDisk(0, machine.File("checked.hpi")));
  const struct {
    const char* what;
    bool backup;
  } cases[] = {{"a backup", true}, {"a check", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(machine / "disk0.hpi");
    VerifyImageParams check;
    check.imagePath = machine.File("checked.hpi");
    TestRunner<CCreateImageRunner> backup(Backup());
    TestRunner<CVerifyImageRunner> verify(check);
    CTaskRunner& runner = c.backup ? static_cast<CTaskRunner&>(backup) : verify;
    const size_t shownBefore = dialogs().shown().size();
    FinishHeldDlg dlg(&runner, "Job", "Job on disk0", frame);
    uitest::WhileModal([&] {
      ASSERT_TRUE(uitest::PumpUntil([&] { return dlg.reached.load(); }, 60s));
      dialogs().Answer(wxID_YES);
      uitest::Click(CancelButton(dlg));
      EXPECT_EQ(CTaskProgressDlg::STATE_CANCELLING, dlg.GetState());
      dlg.Release();
    });
    EXPECT_EQ(wxID_OK, uitest::ShowModalForReal(dlg));
    ASSERT_EQ(shownBefore + 2, dialogs().shown().size());
    EXPECT_EQ("Are you sure you want to stop the task?", dialogs().shown().back().message);
    EXPECT_EQ(0u, runner.GetResult());
    EXPECT_EQ(0u, c.backup ? backup.ran.load() : verify.ran.load());
    if (c.backup) {
      // The image was kept, whole.
      ASSERT_TRUE(machine.Exists("disk0.hpi"));
      EXPECT_EQ(0u, uitest::CheckImage(image));
    }
  }
  // The stops that reached no task stop nothing that runs after their jobs.
  EXPECT_EQ(0u, uitest::CheckImage(machine.File("checked.hpi")));
}

// A runner whose thread the toolkit refuses.
class RefusedRunner : public CVerifyImageRunner {
 public:
  using CVerifyImageRunner::CVerifyImageRunner;
  DWORD Start(CTaskDisplayer*) override { return wxTHREAD_NO_RESOURCE + 10000; }
};

TEST_F(ProgressDialogWindowTest, ARunnerThatCannotStartEndsWithTheToolkitsError) {
  for (bool cancelAtOnce : {false, true}) {
    SCOPED_TRACE(cancelAtOnce ? "Cancel pressed at once" : "left alone");
    RefusedRunner runner(Check());
    CTaskProgressDlg dlg(&runner, "Checking image...", "Check image: disk0.hpi", frame);
    if (cancelAtOnce) {
      uitest::WhileModal([&] {
        EXPECT_EQ(CTaskProgressDlg::STATE_START_FAILED, dlg.GetState());
        wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
        dlg.ProcessWindowEvent(cancel);
      });
    }
    EXPECT_EQ(cancelAtOnce ? wxID_CANCEL : wxID_OK, uitest::ShowModalForReal(dlg));
    EXPECT_TRUE(dlg.JobEnded());
    EXPECT_EQ(static_cast<DWORD>(wxTHREAD_NO_RESOURCE + 10000), runner.GetResult());
  }
}

struct Language {
  const char* tag;
  int language;
};
void PrintTo(const Language& language, std::ostream* out) { *out << language.tag; }

class ProgressDialogLanguageTest : public ProgressDialogWindowTest, public testing::WithParamInterface<Language> {
 protected:
  void SetUp() override {
    ProgressDialogWindowTest::SetUp();
    language = std::make_unique<CLanguageHelper>(nullptr);
    language->SetConfigFiles(wxEmptyString, wxString::FromUTF8(machine / "language.ini"));
    EXPECT_EQ(GetParam().language != wxLANGUAGE_ENGLISH_US, language->Load(GetParam().language));
  }
  void TearDown() override {
    ProgressDialogWindowTest::TearDown();
    language.reset();
  }
  std::unique_ptr<CLanguageHelper> language;
};

// A check of an image at a long path: the description takes as many lines
// as it needs inside the dialog, the file name on the last, with the same
// border on the right as on the left; two images whose names differ look
// different.
TEST_P(ProgressDialogLanguageTest, ALongDescriptionWrapsInsideTheDialog) {
  std::string folder = "/srv/backups";
  while (folder.size() < 220) folder += "/weekly-images-of-the-office-machines";
  struct Shown {
    std::string path;
    wxImage shown;
    wxString label;
  };
  std::vector<Shown> images = {{folder + "/office-a.hpi", {}, {}}, {folder + "/office-b.hpi", {}, {}}};
  ASSERT_GE(images[0].path.size(), 243u);
  for (auto& one : images) {
    SCOPED_TRACE(one.path);
    const wxString description = wxString::Format(_("Check image: %s"), wxString::FromUTF8(one.path));
    TestRunner<CVerifyImageRunner> runner(Check());
    runner.held = true;
    CTaskProgressDlg dlg(&runner, _("Checking image..."), description, frame);
    uitest::WhileModal([&] {
      EXPECT_TRUE(uitest::PumpUntil([&] { return dlg.IsShownOnScreen(); }));
      uitest::PumpUntilIdle();
      wxWindow* text = dlg.GetChildren()[0];
      const wxRect rect = text->GetRect();
      one.label = text->GetLabel();
      EXPECT_EQ(16, rect.x);
      EXPECT_LE(rect.GetRight() + 1, dlg.GetClientSize().GetWidth() - 16) << "the right border";
      EXPECT_TRUE(wxRect(wxPoint(0, 0), dlg.GetClientSize()).Contains(rect));
      EXPECT_TRUE(wxDisplay(0u).GetGeometry().Contains(dlg.GetScreenRect()));
      one.shown = uitest::Snapshot(text);
      uitest::SaveScreenshot(&dlg, std::string("ProgressDialog.long_description.") + GetParam().tag);
      runner.Release();
    });
    uitest::ShowModalForReal(dlg);
    // Every character of the description is shown, in its order.
    wxString joined = one.label;
    joined.Replace("\n", "");
    wxString expected = description;
    expected.Replace(" ", "");
    joined.Replace(" ", "");
    EXPECT_EQ(expected, joined);
    EXPECT_GT(one.label.Freq('\n'), 0) << one.label;
    EXPECT_TRUE(one.label.AfterLast('\n').Contains("office-")) << one.label;
  }
  EXPECT_NE(images[0].label, images[1].label);
  ASSERT_EQ(images[0].shown.GetSize(), images[1].shown.GetSize());
  EXPECT_NE(0, memcmp(images[0].shown.GetData(), images[1].shown.GetData(),
                      size_t(images[0].shown.GetWidth()) * images[0].shown.GetHeight() * 3));
}

// Yes to the stop question: the button says at once, in the user's language,
// that the job is stopping, its text whole, while the job has not ended.
TEST_P(ProgressDialogLanguageTest, CancelSaysAtOnceThatTheJobIsStopping) {
  TestRunner<CCreateImageRunner> runner(Backup());
  runner.held = true;
  CTaskProgressDlg dlg(&runner, _("Create image..."), wxString::Format(_("Backup %s to %s"), "Disk 0", "disk0.hpi"),
                       frame);
  wxString label;
  uitest::WhileModal([&] {
    EXPECT_TRUE(uitest::PumpUntil([&] { return dlg.IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
    dialogs().Answer(wxID_YES);
    uitest::Click(CancelButton(dlg));
    uitest::PumpUntilIdle();
    label = CancelButton(dlg)->GetLabel();
    EXPECT_FALSE(CancelButton(dlg)->IsEnabled());
    EXPECT_LE(CancelButton(dlg)->GetBestSize().GetWidth(), CancelButton(dlg)->GetSize().GetWidth());
    EXPECT_TRUE(wxRect(wxPoint(0, 0), dlg.GetClientSize()).Contains(CancelButton(dlg)->GetRect()));
    uitest::SaveScreenshot(&dlg, std::string("ProgressDialog.stopping.") + GetParam().tag);
    runner.Release();
  });
  EXPECT_EQ(wxID_CANCEL, uitest::ShowModalForReal(dlg));
  EXPECT_EQ(_("Stopping..."), label);
  EXPECT_EQ(TASK_RESULT_USER_ABORT, runner.ran.load());
}

INSTANTIATE_TEST_SUITE_P(Languages, ProgressDialogLanguageTest,
                         testing::Values(Language{"en", wxLANGUAGE_ENGLISH_US},
                                         Language{"zh_CN", wxLANGUAGE_CHINESE_SIMPLIFIED},
                                         Language{"zh_TW", wxLANGUAGE_CHINESE_TRADITIONAL}),
                         [](const testing::TestParamInfo<Language>& info) { return std::string(info.param.tag); });

}  // namespace
