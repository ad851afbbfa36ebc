// The backup flow from the window, on generated machines: the wizard's pages
// are driven with real clicks and events, the job runs under the real
// progress dialog, and the image it makes is checked by the engine. Covered:
// the partition set as chosen (bit 31 for some partitions, 0 for all), the
// compression choice and the cleared key reaching the image, the refusals
// (existing file, a base of differential images, an image on its own
// source, no disk), the job record, log line and frame notification, a disk
// that left the machine, a job that ends while its stop is being asked, and
// an existing image that a failed job leaves as it was.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "engine/current_task.h"
#include "engine/task_result.h"
#include "engine/verify_image.h"
#include "image/hbx_image.h"
#include "image/image_version_info.h"
#include "platform/faults.h"
#include "platform/machine.h"
#include "support/shell_bytes.h"
#include "support/test_support.h"
#include "ui/app/backup_panel.h"
#include "ui/app/backup_wizard.h"
#include "ui/app/job_flows.h"
#include "ui/app/job_manager.h"
#include "ui/app/progress_dialog.h"
#include "ui/app/trx_util.h"
#include "ui/app/support/engine_jobs.h"
#include "ui/app/support/modal_driver.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/partition_tree_ctrl.h"
#include "ui/controls/storage_snapshot.h"
#include "ui/support/window/partition_tree_items.h"
#include "ui/support/window/window_test.h"

namespace {

using testsupport::TestMachine;

const char kNote[] =
    "Please note that Trovex cannot guarantee the integrity of the backup if the system or other applications "
    "write to the disk during the backup.\r\n\r\nAre you sure you want to do the backup?";
const WCHAR kDisk1[] = L"\\\\.\\PhysicalDrive1";
// Disk 1 as the windows name it, and its partitions as sfdisk -d lists them
// (1, 2 and 3), from tools/make-machine.sh.
const char kDisk1Text[] = "Disk 1, Trovex USB Stick, 64 MB";
constexpr DWORD kDisk1Partitions = 0x7;
const char kOnSource[] = "Image file should not be on the selected source disk/partitions";

// The wizard's pages and controls as a user finds them.
struct WizardView {
  CBackupWizard* wizard;

  wxButton* Button(int id) const { return wxDynamicCast(wizard->FindWindow(id), wxButton); }
  wxButton* Next() const { return Button(wxID_FORWARD); }
  wxButton* Back() const { return Button(wxID_BACKWARD); }
  wxWindow* Page() const { return wizard->GetCurrentPage(); }
  wxString Title() const { return wxDynamicCast(wizard->FindWindow("staticText"), wxStaticText)->GetLabel(); }
  wxComboBox* Disks() const {
    return wxDynamicCast(wizard->SourcePage().FindWindow(CBackupSourcePage::ID_DISKS), wxComboBox);
  }
  CPartitionTreeCtrl* Tree() const {
    return wxDynamicCast(wizard->SourcePage().FindWindow(CBackupSourcePage::ID_PARTITIONS), CPartitionTreeCtrl);
  }
  wxTextCtrl* Path() const {
    return wxDynamicCast(wizard->DestinationPage().FindWindow(CBackupDestinationPage::ID_PATH), wxTextCtrl);
  }
  wxCheckBox* Compress() const {
    return wxDynamicCast(wizard->SettingsPage().FindWindow(CBackupSettingsPage::ID_COMPRESS), wxCheckBox);
  }
  wxString Summary() const { return wizard->ConfirmPage().GetSummary(); }

  void PressNext() const {
    uitest::Click(Next());
    uitest::PumpUntilIdle();
  }
  void ChooseDisk(int entry) const {
    Disks()->SetSelection(entry);
    wxCommandEvent event(wxEVT_COMBOBOX, CBackupSourcePage::ID_DISKS);
    event.SetEventObject(Disks());
    event.SetInt(entry);
    Disks()->ProcessWindowEvent(event);
    uitest::PumpUntilIdle();
  }
  wxTreeItemId ItemOf(DWORD n) const { return uitest::PartitionItem(Tree(), n); }
  // A click on the check box just left of the partition's text.
  void ToggleBox(DWORD n) const {
    wxRect text;
    ASSERT_TRUE(Tree()->GetBoundingRect(ItemOf(n), text, true));
    uitest::Click(Tree(), wxPoint(text.x - 9, text.y + text.height / 2));
    uitest::PumpUntilIdle();
  }
  void TypePath(const wxString& path) const {
    Path()->SetValue(path);  // sends the text event, as typing does
    uitest::PumpUntilIdle();
  }
};

class BackupFlowWindowTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    uitest::WindowTest::SetUp();
    ASSERT_TRUE(machine.ok()) << machine.output();
    // Files under droot lie on volume D: (logical drive 5 of disk 0).
    ASSERT_TRUE(testsupport::ReplaceInFile(machine.Description(),
                                           R"({"number": 4, "volume": true, "letters": ["D:"]})",
                                           R"({"number": 4, "volume": true, "letters": ["D:"], "hostRoot": "droot"})"));
    std::filesystem::create_directories(machine / "droot");
    ASSERT_EQ(0u, machine.Present());
    snapshot = std::make_unique<CStorageSnapshot>();
    ASSERT_EQ(0u, snapshot->Refresh());
    g_StorageSnapshot = snapshot.get();
    manager.reset(CJobManager::Instance());
    frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxPoint(20, 20), wxSize(720, 360));
    jobs = new CBackupPanel(frame);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(jobs, 1, wxEXPAND);
    frame->SetSizer(sizer);
    // In the main frame's place: refills the backup job page.
    frame->Bind(wxEventTypeTag<wxCommandEvent>(EVT_MYFRAME_REFRESH_BACKUP_JOBS), [this](wxCommandEvent& event) {
      ++notifications;
      EXPECT_EQ(0, event.GetId());
      jobs->RefreshJobList();
    });
    frame->Show();
    ASSERT_TRUE(uitest::PumpUntil([&] { return frame->IsShownOnScreen(); }));
    uitest::ClearLog();
  }
  void TearDown() override {
    ClearFaults();
    ResetCurrentTaskCancel();
    uitest::WindowTest::TearDown();
    g_StorageSnapshot = nullptr;
    snapshot.reset();
    manager.reset();
  }

  // Runs the flow; `script` drives the wizard from inside its modal loop and
  // must end it (Finish or Cancel). What follows the wizard is answered by
  // the steps the script queues before it finishes.
  void RunFlow(CreateImageParams& params, const std::function<void(const WizardView&)>& script) {
    dialogs().Then([script](wxDialog& dialog) {
      auto* wizard = dynamic_cast<CBackupWizard*>(&dialog);
      EXPECT_NE(nullptr, wizard);
      wxTheApp->CallAfter([wizard, script] {
        EXPECT_TRUE(uitest::PumpUntil([wizard] { return wizard->IsShownOnScreen(); }));
        uitest::PumpUntilIdle();
        script(WizardView{wizard});
        if (wizard->IsModal()) {
          ADD_FAILURE() << "the script left the wizard open";
          wizard->EndModal(wxID_CANCEL);
        }
      });
      return wxID_NONE;
    });
    DoBackup(params, frame);
    uitest::PumpUntilIdle();
  }

  // What follows Finish for a job that runs: the note answered Yes, the
  // progress dialog for real, the result box.
  void ExpectJobToRun() {
    dialogs().Answer(wxID_YES);
    dialogs().Then([](wxDialog&) { return wxID_NONE; });
    dialogs().Answer(wxID_OK);
  }

  // The steps from the destination page on, with compression as chosen.
  void FinishFrom(const WizardView& view, const wxString& path, bool compress = true) {
    view.TypePath(path);
    EXPECT_TRUE(view.Next()->IsEnabled());
    view.PressNext();
    ASSERT_EQ(&view.wizard->SettingsPage(), view.Page());
    if (view.Compress()->GetValue() != compress) uitest::Click(view.Compress());
    view.PressNext();
    ASSERT_EQ(&view.wizard->ConfirmPage(), view.Page());
    EXPECT_EQ("&Finish", view.Next()->GetLabel());
    ExpectJobToRun();
    view.PressNext();
  }

  const uitest::ShownDialog* Shown(const wxString& message) {
    for (const uitest::ShownDialog& d : dialogs().shown())
      if (d.message == message) return &d;
    return nullptr;
  }
  const uitest::ShownDialog& Last() { return dialogs().shown().back(); }

  wxListCtrl* JobList() const { return wxDynamicCast(jobs->FindWindow("listCtrl"), wxListCtrl); }

  static DWORD Verify(const std::wstring& path, const char* key = nullptr) { return uitest::CheckImage(path, key); }

  TestMachine machine{"filesystems"};
  std::unique_ptr<CStorageSnapshot> snapshot;
  std::unique_ptr<CJobManager> manager;
  wxFrame* frame = nullptr;
  CBackupPanel* jobs = nullptr;
  int notifications = 0;
};

TEST_F(BackupFlowWindowTest, WholeDiskBackupFromTheBackupTool) {
  const std::wstring image = machine.File("usb stick 100%.hpi");  // a '%' reaches the log unchanged
  const DiskDesc* disk1 = snapshot->FindDisk(1);
  ASSERT_NE(nullptr, disk1);
  wxString summaryShown;
  CreateImageParams params;
  params.diskNumber = static_cast<DWORD>(-1);
  RunFlow(params, [&](const WizardView& view) {
    EXPECT_EQ("Backup Wizard", view.wizard->GetTitle());
    EXPECT_EQ("Select source disk and partitions", view.Title());
    ASSERT_EQ(2u, view.Disks()->GetCount());
    EXPECT_EQ(0, view.Disks()->GetSelection());  // no disk asked for: the first
    // make-machine.sh's disk 1: a 64 MiB USB stick.
    EXPECT_EQ(kDisk1Text, view.Disks()->GetString(1));
    uitest::SaveScreenshot(view.wizard, "BackupWizard.source");
    view.ChooseDisk(1);
    EXPECT_EQ(kDisk1Partitions, view.Tree()->GetCheckedMask());
    view.PressNext();
    ASSERT_EQ(&view.wizard->DestinationPage(), view.Page());
    EXPECT_EQ("Select image destination", view.Title());
    EXPECT_FALSE(view.Next()->IsEnabled());
    view.TypePath(image);
    uitest::SaveScreenshot(view.wizard, "BackupWizard.destination");
    view.PressNext();
    ASSERT_EQ(&view.wizard->SettingsPage(), view.Page());
    EXPECT_EQ("Set backup parameters", view.Title());
    EXPECT_TRUE(view.Compress()->GetValue());
    uitest::SaveScreenshot(view.wizard, "BackupWizard.settings");
    view.PressNext();
    ASSERT_EQ(&view.wizard->ConfirmPage(), view.Page());
    EXPECT_EQ("Confirm configuration and start job", view.Title());
    EXPECT_EQ("Job summary:", view.wizard->ConfirmPage().GetLabel());
    summaryShown = view.Summary();
    uitest::SaveScreenshot(view.wizard, "BackupWizard.confirmation");
    ExpectJobToRun();
    view.PressNext();
  });

  // The record as the wizard left it: disk 1, the whole disk, compressed.
  EXPECT_EQ(1u, params.diskNumber);
  EXPECT_EQ(0u, params.PartitionSet);
  EXPECT_EQ(4u, params.compressionId);
  EXPECT_EQ(image, params.imagePath);
  const wxString expectedSummary = "Create image for:\r\n    " + wxString(kDisk1Text) + "\r\n\r\nTo destination:\r\n    " +
                                   wxString(image) + "\r\n\r\nCompress data: Yes";
  EXPECT_EQ(expectedSummary, summaryShown);

  const uitest::ShownDialog* note = Shown(kNote);
  ASSERT_NE(nullptr, note);
  EXPECT_EQ(long(wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION), note->style & 0xFFF);
  EXPECT_TRUE(std::any_of(dialogs().shown().begin(), dialogs().shown().end(),
                          [](const uitest::ShownDialog& d) { return d.title == "Create image..."; }));
  EXPECT_EQ("Task completed successfully.", Last().message);
  EXPECT_EQ(long(wxOK | wxICON_INFORMATION), Last().style & 0xFFF);

  // The job: recorded, listed, logged, notified.
  ASSERT_EQ(1u, manager->m_BackupJobs.size());
  const BackupJob& job = manager->m_BackupJobs[0];
  const wxString description = "Backup Disk 1, Trovex USB Stick to " + wxString(image);
  EXPECT_EQ(description, job.description);
  EXPECT_EQ(expectedSummary, job.summary);
  EXPECT_EQ(0, job.result);
  EXPECT_EQ(1, notifications);
  ASSERT_EQ(1, JobList()->GetItemCount());
  bool logged = false;
  for (const uitest::LogRecord& r : uitest::LoggedMessages())
    logged |= r.level == wxLOG_Message && r.text == (description + ", result: Success").utf8_string();
  EXPECT_TRUE(logged);

  // The engine's view of the image: the whole disk, compressed, no key.
  EXPECT_EQ(0u, Verify(image));
  ImageBackupInfo info;
  ASSERT_EQ(0u, HbxImageGetVersionInfo(image.c_str(), &info));
  EXPECT_EQ(0xFFFFFFFFu, info.PartitionSet);  // how an image records the whole disk
  CHbxImage reader(image.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  EXPECT_EQ(4u, reader.GetCompressionType());
  EXPECT_EQ(0u, reader.GetEncryptAlgorithm());
}

// A disk whose table a restore would refuse (GPT entry 3 made to end past
// the last usable sector, its checksums sound) is backed up whole: the
// result box says the job succeeded and, under that, why the disk was
// copied whole.
TEST_F(BackupFlowWindowTest, ADiskCopiedWholeForItsTableSaysSoUnderItsSuccess) {
  int status = -1;
  std::string out = testsupport::RunShell(std::string(testsupport::kShellGptEntryEnd) + "gpt_end disk1.img 3 131060",
                                          &status, machine.Folder(), testsupport::Errors::kMerge);
  ASSERT_EQ(0, status) << out;
  // sgdisk's own reading: entry 3 ends at 131060, past the last usable sector.
  out = testsupport::RunShell("sgdisk -p disk1.img", nullptr, machine.Folder(), testsupport::Errors::kMerge);
  ASSERT_NE(std::string::npos, out.find("last usable sector is 131038")) << out;
  ASSERT_NE(std::string::npos, out.find("   3           55296          131060")) << out;
  ASSERT_EQ(0u, machine.Present());
  ASSERT_EQ(0u, snapshot->Refresh());
  const std::wstring image = machine.File("whole.hpi");
  CreateImageParams params;
  params.diskNumber = static_cast<DWORD>(-1);
  RunFlow(params, [&](const WizardView& view) {
    view.ChooseDisk(1);
    view.PressNext();
    ASSERT_EQ(&view.wizard->DestinationPage(), view.Page());
    FinishFrom(view, image);
  });
  EXPECT_EQ("Task completed successfully.\r\n\r\nDisk 1 was copied whole, every sector, as a disk without a partition "
            "table, because a restore could not use its table: GPT entry 3 (partition 3, sectors 55296 - 131060) lies "
            "outside the usable area of the disk",
            Last().message);
  EXPECT_EQ(long(wxOK | wxICON_INFORMATION), Last().style & 0xFFF);
  ASSERT_EQ(1u, manager->m_BackupJobs.size());
  EXPECT_EQ(0, manager->m_BackupJobs[0].result);
  EXPECT_EQ(0u, Verify(image));
}

TEST_F(BackupFlowWindowTest, TwoPartitionsUncompressedAndTheCallersKeyCleared) {
  const std::wstring image = machine.File("two.hpi");
  CreateImageParams params;
  params.diskNumber = 1;  // as "Backup Disk" presets it
  params.encryptAlgorithm = 1;
  CopyKeyText(params.key, "a key the wizard never asked for");
  RunFlow(params, [&](const WizardView& view) {
    EXPECT_EQ(1, view.Disks()->GetSelection());
    const DWORD all = view.Tree()->GetCheckedMask();
    // Unchecking one partition keeps the others and adds the areas outside.
    ASSERT_TRUE(view.ItemOf(1).IsOk());
    view.ToggleBox(1);
    EXPECT_EQ(all & ~1u, view.Tree()->GetCheckedMask());
    view.PressNext();
    EXPECT_EQ((all & ~1u) | 0x80000000u, params.PartitionSet);
    // Back, checked again: the whole disk.
    uitest::Click(view.Back());
    uitest::PumpUntilIdle();
    view.ToggleBox(1);
    view.PressNext();
    EXPECT_EQ(0u, params.PartitionSet);
    uitest::Click(view.Back());
    uitest::PumpUntilIdle();
    view.ToggleBox(1);
    uitest::SaveScreenshot(view.wizard, "BackupWizard.source_some_partitions");
    view.PressNext();
    view.TypePath(image);
    view.PressNext();
    uitest::Click(view.Compress());
    view.PressNext();
    ASSERT_EQ(&view.wizard->ConfirmPage(), view.Page());
    uitest::SaveScreenshot(view.wizard, "BackupWizard.confirmation_some_partitions");
    ExpectJobToRun();
    view.PressNext();
  });
  ASSERT_EQ(1u, manager->m_BackupJobs.size());
  const BackupJob& job = manager->m_BackupJobs[0];
  const DWORD chosen = job.parameters.PartitionSet;
  EXPECT_EQ(0x80000000u, chosen & 0x80000001u);
  EXPECT_NE(0x80000000u, chosen);
  EXPECT_EQ(0u, job.parameters.compressionId);
  EXPECT_EQ(0, job.result);
  // Partition 1 unchecked: the stick's 16 MiB reserved partition 2 and its
  // 32 MiB FAT32 partition 3, DATA on E:.
  EXPECT_EQ(0x80000006u, chosen);
  EXPECT_EQ("Backup Disk 1, Partition 2, 3 to " + wxString(image), job.description);
  EXPECT_TRUE(job.summary.EndsWith("Compress data: No"));
  EXPECT_EQ(wxNOT_FOUND, job.summary.Find("Partition 1,")) << job.summary;
  EXPECT_NE(wxNOT_FOUND, job.summary.Find("\r\n        Partition 2, 16 MB\r\n        Partition 3, DATA (E:), 32 MB, "
                                          "FAT32\r\n\r\nTo destination:"))
      << job.summary;
  // The caller's key is gone from its record, and the image has none.
  EXPECT_EQ(0u, params.encryptAlgorithm);
  EXPECT_EQ(0, params.key[0]);

  EXPECT_EQ(0u, Verify(image));
  EXPECT_EQ(0u, Verify(image, "a key the wizard never asked for"));
  ImageBackupInfo info;
  ASSERT_EQ(0u, HbxImageGetVersionInfo(image.c_str(), &info));
  EXPECT_EQ(chosen, info.PartitionSet);
  CHbxImage reader(image.c_str(), 0, 1, 0);
  ASSERT_EQ(0u, reader.Initialize(nullptr));
  EXPECT_EQ(0u, reader.GetCompressionType());
  EXPECT_EQ(0u, reader.GetEncryptAlgorithm());
}

TEST_F(BackupFlowWindowTest, APresetPartitionIsCheckedAndAnotherDiskTakesAllOfIts) {
  CreateImageParams params;
  params.diskNumber = 1;
  params.PartitionSet = 0x4;  // as "Backup Partition" presets partition 3
  RunFlow(params, [&](const WizardView& view) {
    EXPECT_EQ(1, view.Disks()->GetSelection());
    EXPECT_EQ(0x4u, view.Tree()->GetCheckedMask());
    view.ChooseDisk(0);
    EXPECT_EQ(0u, params.PartitionSet);
    // Disk 0's eight partitions: sfdisk's 1 to 3 and the logical 5 to 9,
    // which Windows numbers 4 to 8.
    EXPECT_EQ(0xFFu, view.Tree()->GetCheckedMask());
    view.PressNext();
    EXPECT_EQ(0u, params.diskNumber);
    EXPECT_EQ(0u, params.PartitionSet);
    uitest::Click(view.Button(wxID_CANCEL));
  });
  EXPECT_TRUE(manager->m_BackupJobs.empty());
}

TEST_F(BackupFlowWindowTest, DestinationNamesAndRefusals) {
  const std::wstring existing = machine.File("existing.hpi");
  std::ofstream(machine / "existing.hpi") << "not yet an image";
  uitest::FileChoices files;
  files.Answer(wxString(machine.File("chosen.hpi")));
  files.Answer("");  // the user cancels the chooser
  CreateImageParams params;
  params.diskNumber = 0;
  RunFlow(params, [&](const WizardView& view) {
    view.PressNext();
    ASSERT_EQ(&view.wizard->DestinationPage(), view.Page());
    // "..." puts the chosen file into the field; a cancelled chooser keeps it.
    for (int i = 0; i < 2; ++i) {
      uitest::Click(view.wizard->DestinationPage().FindWindow(CBackupDestinationPage::ID_BROWSE));
      uitest::PumpUntilIdle();
      EXPECT_EQ(wxString(machine.File("chosen.hpi")), view.Path()->GetValue());
      EXPECT_TRUE(view.Next()->IsEnabled());
    }
    ASSERT_EQ(2u, files.requests().size());
    EXPECT_EQ("Select destination image file", files.requests()[0].message);
    EXPECT_EQ("HBX image files (*.hpi)|*.hpi", files.requests()[0].wildcard);
    EXPECT_EQ(long(wxFD_SAVE), files.requests()[0].style);
    EXPECT_EQ("filedlg", files.requests()[0].name);
    const struct {
      const char* path;
      bool next;
    } names[] = {
        {"x.hpi", true}, {"X.HPI", true}, {"x.Hpi", true}, {"x.hpi.bak", false}, {"x", false}, {"x.hdi", false}, {"", false},
    };
    for (const auto& n : names) {
      view.TypePath(machine.File(n.path));
      EXPECT_EQ(n.next, view.Next()->IsEnabled()) << n.path;
    }

    // An existing file stays unless the user agrees.
    view.TypePath(existing);
    dialogs().Answer(wxID_NO);
    view.PressNext();
    EXPECT_EQ(&view.wizard->DestinationPage(), view.Page());
    EXPECT_EQ(wxString::Format("File %s already exists, overwrite it?", wxString(existing)), Last().message);
    EXPECT_EQ(long(wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION), Last().style & 0xFFF);

    // Another name of a disk's own file (the page takes only names that end
    // in ".hpi"), also through a linked folder, would be replaced by the
    // image: refused before the question whether to overwrite it.
    std::filesystem::create_hard_link(machine.Image(1), machine / "disk1.hpi");
    std::filesystem::create_directory_symlink(machine.Folder(), machine / "up");
    for (const char* name : {"disk1.hpi", "up/disk1.hpi"}) {
      SCOPED_TRACE(name);
      const std::wstring disk = machine.File(name);
      const std::string before = testsupport::ReadTextFile(machine.Image(1));
      view.TypePath(disk);
      const size_t shown = dialogs().shown().size();
      dialogs().Answer(wxID_OK);
      view.PressNext();
      EXPECT_EQ(&view.wizard->DestinationPage(), view.Page());
      ASSERT_EQ(shown + 1, dialogs().shown().size());
      EXPECT_EQ(wxString::Format("File %s is Disk 1 of this computer: a backup to it would replace the disk. Choose "
                                 "another file.",
                                 wxString(disk)),
                Last().message);
      EXPECT_EQ(long(wxOK | wxICON_EXCLAMATION), Last().style & 0xFFF);
      EXPECT_EQ(before, testsupport::ReadTextFile(machine.Image(1)));
    }

    // The whole disk 0 holds volume D:, which holds droot.
    view.TypePath(machine.File("droot/on-d.hpi"));
    dialogs().Answer(wxID_OK);
    view.PressNext();
    EXPECT_EQ(&view.wizard->DestinationPage(), view.Page());
    EXPECT_EQ(kOnSource, Last().message);
    EXPECT_EQ(long(wxOK | wxICON_EXCLAMATION), Last().style & 0xFFF);

    // Only D:'s own partition counts when some are chosen.
    uitest::Click(view.Back());
    uitest::PumpUntilIdle();
    ASSERT_TRUE(view.ItemOf(4).IsOk());
    view.ToggleBox(4);
    view.PressNext();
    EXPECT_NE(0u, params.PartitionSet);
    const size_t before = dialogs().shown().size();
    view.PressNext();
    EXPECT_EQ(&view.wizard->SettingsPage(), view.Page());
    EXPECT_EQ(before, dialogs().shown().size());
    EXPECT_EQ(machine.File("droot/on-d.hpi"), params.imagePath);

    uitest::Click(view.Button(wxID_CANCEL));
  });
  // A cancelled wizard leaves no trace.
  EXPECT_TRUE(manager->m_BackupJobs.empty());
  EXPECT_EQ(0, notifications);
  EXPECT_EQ(std::string("not yet an image"), testsupport::ReadTextFile(machine / "existing.hpi"));
}

TEST_F(BackupFlowWindowTest, ABaseOfDifferentialImagesIsNotReplacedWithoutSayingSo) {
  const std::wstring base = machine.File("base.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(1, base));
  ASSERT_EQ(0u, uitest::BackUpDisk(1, base, nullptr, 1));
  const std::string before = testsupport::ReadTextFile(machine / "base.hpi");
  CreateImageParams params;
  params.diskNumber = 1;
  RunFlow(params, [&](const WizardView& view) {
    view.PressNext();
    view.TypePath(base);
    dialogs().Answer(wxID_NO);
    view.PressNext();
    EXPECT_EQ(&view.wizard->DestinationPage(), view.Page());
    EXPECT_TRUE(Last().message.StartsWith(wxString::Format("File %s is the full image that differential images",
                                                           wxString(base))))
        << Last().message;
    uitest::Click(view.Button(wxID_CANCEL));
  });
  EXPECT_EQ(before, testsupport::ReadTextFile(machine / "base.hpi"));
}

TEST_F(BackupFlowWindowTest, AnExistingImageIsReplacedOnlyByACompleteOne) {
  const std::wstring image = machine.File("kept.hpi");
  ArmFaultOnPath(kDisk1, IoFault::Count().Reads());
  ASSERT_EQ(0u, uitest::BackUpDisk(1, image));
  const ULONGLONG reads = PathFaultMatches(kDisk1);
  ClearFaults();
  ASSERT_GT(reads, 2u);
  const std::string before = testsupport::ReadTextFile(machine / "kept.hpi");
  // The source disk fails one of the job's last reads, while its data is
  // copied (a read that fails while used blocks are looked for makes the
  // backup copy that partition whole instead).
  ArmFaultOnPath(kDisk1, IoFault::FailNth(reads - 1, 23).Reads());
  CreateImageParams params;
  params.diskNumber = 1;
  RunFlow(params, [&](const WizardView& view) {
    view.PressNext();
    dialogs().Answer(wxID_YES);  // overwrite
    FinishFrom(view, image);
  });
  ASSERT_EQ(1u, manager->m_BackupJobs.size());
  const int failed = manager->m_BackupJobs[0].result;
  EXPECT_NE(0, failed);
  // The box and the job list say what happened and that no image was made,
  // under the code.
  const wxString why = "The backup of disk 1 stopped: a transfer failed(23); an I/O error; no image was made";
  EXPECT_EQ(23, failed);
  EXPECT_EQ("Task failed, return code: 23\r\n\r\n" + why, Last().message);
  EXPECT_EQ(long(wxOK | wxICON_ERROR), Last().style & 0xFFF);
  EXPECT_EQ(before, testsupport::ReadTextFile(machine / "kept.hpi"));
  EXPECT_EQ(1, notifications);
  ASSERT_EQ(1, JobList()->GetItemCount());
  EXPECT_EQ(TaskResultText(23) + ": " + why, JobList()->GetItemText(0, 3));

  // Without the fault the new image takes the old one's place.
  ClearFaults();
  RunFlow(params, [&](const WizardView& view) {
    view.PressNext();
    dialogs().Answer(wxID_YES);
    FinishFrom(view, image);
  });
  ASSERT_EQ(2u, manager->m_BackupJobs.size());
  EXPECT_EQ(0, manager->m_BackupJobs[1].result);
  EXPECT_NE(before, testsupport::ReadTextFile(machine / "kept.hpi"));
  EXPECT_EQ(0u, Verify(image));
  EXPECT_EQ(2, notifications);
  EXPECT_EQ(2, JobList()->GetItemCount());
}

TEST_F(BackupFlowWindowTest, NoDiskNoLastYesAndADiskThatLeftTheMachine) {
  CreateImageParams params;
  params.diskNumber = 1;
  // No answer but Yes to the note: no job.
  RunFlow(params, [&](const WizardView& view) {
    view.PressNext();
    view.TypePath(machine.File("never.hpi"));
    view.PressNext();
    view.PressNext();
    dialogs().Answer(wxID_NO);
    view.PressNext();
  });
  EXPECT_EQ(kNote, Last().message);
  EXPECT_TRUE(manager->m_BackupJobs.empty());
  EXPECT_FALSE(machine.Exists("never.hpi"));

  // The disk goes between the wizard and the job.
  RunFlow(params, [&](const WizardView& view) {
    view.PressNext();
    view.TypePath(machine.File("gone.hpi"));
    view.PressNext();
    view.PressNext();
    dialogs().Then([this](wxDialog&) {
      snapshot->disks[1].Number = 7;
      return wxID_YES;
    });
    dialogs().Answer(wxID_OK);
    view.PressNext();
  });
  EXPECT_EQ("Disk 1 is no longer present. Please refresh the storage and try again.", Last().message);
  EXPECT_EQ(long(wxOK | wxICON_ERROR), Last().style & 0xFFF);
  EXPECT_TRUE(manager->m_BackupJobs.empty());
  EXPECT_EQ(0, notifications);
  EXPECT_FALSE(machine.Exists("gone.hpi"));

  // A machine without disks: the source page does not go on.
  snapshot->disks.clear();
  CreateImageParams none;
  none.diskNumber = static_cast<DWORD>(-1);
  RunFlow(none, [&](const WizardView& view) {
    EXPECT_EQ(0u, view.Disks()->GetCount());
    view.PressNext();
    EXPECT_EQ(&view.wizard->SourcePage(), view.Page());
    uitest::Click(view.Button(wxID_CANCEL));
  });
  EXPECT_EQ(0, notifications);
}

TEST_F(BackupFlowWindowTest, AJobThatEndsWhileItsStopIsAskedKeepsTheEnginesCode) {
  // Slow reads keep the job running until the stop is asked.
  IoFault slow = IoFault::Delay(20).Reads();
  slow.times = -1;
  ArmFaultOnPath(kDisk1, slow);
  CreateImageParams params;
  params.diskNumber = 1;
  RunFlow(params, [&](const WizardView& view) {
    view.PressNext();
    view.TypePath(machine.File("raced.hpi"));
    view.PressNext();
    view.PressNext();
    dialogs().Answer(wxID_YES);
    dialogs().Then([this](wxDialog& progress) {
      auto* dlg = dynamic_cast<CTaskProgressDlg*>(&progress);
      EXPECT_NE(nullptr, dlg);
      uitest::WhileModal([this, dlg] {
        ASSERT_TRUE(uitest::PumpUntil([dlg] { return dlg->GetState() == CTaskProgressDlg::STATE_RUNNING; }));
        // The stop question: while it is up the reads become fast and the
        // job ends; then the user says Yes.
        dialogs().Then([dlg](wxDialog&) {
          ClearFaults();
          EXPECT_TRUE(uitest::PumpUntil([dlg] { return dlg->GetState() == CTaskProgressDlg::STATE_FINISHED; },
                                        std::chrono::seconds(60)));
          uitest::PumpUntilIdle();
          return wxID_YES;
        });
        wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
        dlg->ProcessWindowEvent(cancel);
      });
      return wxID_NONE;
    });
    dialogs().Answer(wxID_OK);
    view.PressNext();
  });
  EXPECT_NE(nullptr, Shown("Are you sure you want to stop the task?"));
  ASSERT_EQ(1u, manager->m_BackupJobs.size());
  EXPECT_EQ(0, manager->m_BackupJobs[0].result);
  EXPECT_EQ("Task completed successfully.", Last().message);
  EXPECT_EQ(0u, Verify(machine.File("raced.hpi")));
}

TEST_F(BackupFlowWindowTest, AWholeGptDiskTakesItsPartitionsAbove16) {
  // A GPT disk of 18 partitions; files under root18 lie on partition 18.
  testsupport::TempFolder wide("wide");
  std::string table = "label: gpt\n";
  for (int i = 0; i < 18; ++i) table += "start=" + std::to_string(2048 + 2048 * i) + ", size=2048\n";
  int status = -1;
  testsupport::RunShell("truncate -s 40M disk0.img && printf '" + table +
                            "' | sfdisk -q --no-reread --no-tell-kernel disk0.img >/dev/null",
                        &status, wide.path());
  ASSERT_EQ(0, status);
  std::filesystem::create_directories(wide / "root18");
  std::ofstream(wide / "machine.json")
      << R"({"disks": [{"image": "disk0.img", "partitions": [{"number": 18, "volume": true, "hostRoot": "root18"}]}]})";
  ASSERT_EQ(0u, UseMachineDescription(Utf8ToWide(wide / "machine.json").c_str()));
  ASSERT_EQ(0u, snapshot->Refresh());
  ASSERT_EQ(1u, snapshot->disks.size());
  const std::wstring onPartition18 = wide.File("root18/w.hpi");

  CreateImageParams params;
  params.diskNumber = 0;
  RunFlow(params, [&](const WizardView& view) {
    ASSERT_TRUE(view.ItemOf(18).IsOk());
    EXPECT_EQ(0x3FFFFu, view.Tree()->GetCheckedMask());
    view.PressNext();
    EXPECT_EQ(0u, params.PartitionSet);  // all 18: the whole disk
    view.TypePath(onPartition18);
    dialogs().Answer(wxID_OK);
    view.PressNext();
    EXPECT_EQ(&view.wizard->DestinationPage(), view.Page());
    EXPECT_EQ(kOnSource, Last().message);

    // Partition 17 left out: its bit goes, bit 31 comes, 18 is still taken.
    uitest::Click(view.Back());
    uitest::PumpUntilIdle();
    view.ToggleBox(17);
    view.PressNext();
    EXPECT_EQ(0x8002FFFFu, params.PartitionSet);
    dialogs().Answer(wxID_OK);
    view.PressNext();
    EXPECT_EQ(&view.wizard->DestinationPage(), view.Page());

    // Partition 18 left out: the image may go there.
    uitest::Click(view.Back());
    uitest::PumpUntilIdle();
    view.ToggleBox(18);
    view.PressNext();
    EXPECT_EQ(0x8000FFFFu, params.PartitionSet);
    view.PressNext();
    EXPECT_EQ(&view.wizard->SettingsPage(), view.Page());
    uitest::Click(view.Button(wxID_CANCEL));
  });
  EXPECT_TRUE(manager->m_BackupJobs.empty());
}

}  // namespace
