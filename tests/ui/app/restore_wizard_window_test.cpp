// The restore flow from the window, over images the engine made on a
// generated machine: the wizard's pages driven by real input, the question,
// the job under the progress dialog and its record. A disk image goes back
// with its layout, a partition into a larger partition, a volume image to a
// volume and a restore point of a differential chain; the refusals write
// nothing; a damaged or cut image is said to be so, with the disk's state.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "engine/current_task.h"
#include "engine/task_result.h"
#include "platform/faults.h"
#include "platform/timeouts.h"
#include "engine/support/restore_machine.h"
#include "engine/support/verify_images.h"
#include "support/sfdisk_table.h"
#include "support/test_support.h"
#include "ui/app/confirm_page.h"
#include "ui/app/job_flows.h"
#include "ui/app/job_manager.h"
#include "ui/app/language_helper.h"
#include "ui/app/progress_dialog.h"
#include "ui/app/resize_workshop_dlg.h"
#include "ui/app/resize_workshop_plan.h"
#include "ui/app/restore_destination_page.h"
#include "ui/app/restore_panel.h"
#include "ui/app/restore_source_page.h"
#include "ui/app/restore_version_page.h"
#include "ui/app/restore_volume_dst_page.h"
#include "ui/app/restore_wizard.h"
#include "ui/app/support/engine_jobs.h"
#include "ui/app/support/modal_driver.h"
#include "ui/controls/checked_list_ctrl.h"
#include "ui/controls/disk_ctrl.h"
#include "ui/controls/support/disk_views.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/partition_tree_ctrl.h"
#include "ui/controls/storage_snapshot.h"
#include "ui/support/window/window_test.h"

namespace {

using namespace restoretest;

const char kKey[] = "restore key";
constexpr unsigned long long kMiB = 1ull << 20;

class RestoreWizardWindowTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    uitest::WindowTest::SetUp();
    ASSERT_TRUE(machine.Make()) << machine.log;
    frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxPoint(20, 20), wxSize(880, 640));
    frame->Bind(wxEventTypeTag<wxCommandEvent>(EVT_MYFRAME_REFRESH_STORAGE), [this](wxCommandEvent&) { posted.push_back("storage"); });
    frame->Bind(wxEventTypeTag<wxCommandEvent>(EVT_MYFRAME_REFRESH_RESTORE_JOBS), [this](wxCommandEvent&) { posted.push_back("restore jobs"); });
    frame->Show();
    ASSERT_TRUE(uitest::PumpUntil([&] { return frame->IsShownOnScreen(); }));
    manager.reset(CJobManager::Instance());
    g_StorageSnapshot = new CStorageSnapshot;
    Refresh();
  }
  void TearDown() override {
    ResetCurrentTaskCancel();
    uitest::WindowTest::TearDown();
    delete g_StorageSnapshot;
    g_StorageSnapshot = nullptr;
    manager.reset();
  }

  void Refresh() { ASSERT_EQ(0u, g_StorageSnapshot->Refresh()); }
  // After an edit of the machine's disks or its description.
  void Reload(const std::string& description = "machine.json") {
    ASSERT_EQ(0u, UseMachineDescription(machine.Wide(description).c_str()));
    Refresh();
  }
  void Shell(const std::string& command) {
    std::string out;
    ASSERT_EQ(0, machine.Run(command, &out)) << out;
  }
  // Two FAT volumes on the spare disk: 8 MiB, then one too small for it.
  void PartitionSpare(const std::string& description = "machine.json") {
    Shell("printf 'label: dos\\nlabel-id: 0x5fa4e000\\nstart=2048, size=24576, type=6\\nstart=26624, size=8192, "
          "type=1\\n' | sfdisk -q --no-reread --no-tell-kernel disk6.img && "
          "mkfs.vfat -F 16 -s 2 -n OTHER --offset=2048 disk6.img 12288 >/dev/null && "
          "mkfs.vfat -F 12 -n SMALL --offset=26624 disk6.img 4096 >/dev/null");
    Reload(description);
  }

  // Runs the flow: `drive` acts on the wizard inside its modal loop (it
  // presses Finish or Cancel), then the erase question gets `answer` and,
  // when Yes, the job runs under the real progress dialog and its result box
  // is answered. The result box's text, or "" when there was none.
  // `progress`, when given, takes the progress dialog's step (and the steps
  // of what it opens); with `resultBox` false no result box is awaited.
  wxString Restore(RestoreImageParams& params, const std::function<void()>& drive, bool finished = true,
                   int answer = wxID_YES, std::function<int(wxDialog&)> progress = nullptr, bool resultBox = true) {
    dialogs().Then([&, drive, progress, resultBox](wxDialog& dialog) {
      wizard = dynamic_cast<CRestoreWizard*>(&dialog);
      EXPECT_NE(nullptr, wizard);
      uitest::WhileModal([&, drive, finished, answer, progress, resultBox] {
        uitest::PumpUntilIdle();
        drive();
        // Queued only now, so dialogs the wizard opens take steps of their own.
        if (finished) dialogs().Answer(answer);
        if (finished && answer == wxID_YES) {
          if (progress) {
            dialogs().Then(progress);
          } else {
            dialogs().Then([](wxDialog&) { return wxID_NONE; });
          }
          if (resultBox) dialogs().Answer(wxID_OK);
        }
      });
      return wxID_NONE;
    });
    const size_t before = dialogs().shown().size();
    DoRestore(params, frame);
    wizard = nullptr;
    uitest::PumpUntilIdle();
    const auto& shown = dialogs().shown();
    if (finished && shown.size() > before + 1) question = shown[before + 1];
    if (!finished || answer != wxID_YES || shown.size() < before + 4) return "";
    return shown.back().message;
  }

  template <class T>
  T* Find(int id) {
    return wxDynamicCast(wizard->GetCurrentPage()->FindWindow(id), T);
  }
  wxWindow* NextButton() { return wizard->FindWindow(wxID_FORWARD); }
  void Next() {
    wxWindow* before = wizard->GetCurrentPage();
    uitest::Click(NextButton());
    uitest::PumpUntil([&] { return wizard == nullptr || wizard->GetCurrentPage() != before || !wizard->IsModal(); },
                      std::chrono::seconds(2));
    uitest::PumpUntilIdle();
  }
  void Back() {
    uitest::Click(wizard->FindWindow(wxID_BACKWARD));
    uitest::PumpUntilIdle();
  }
  void Shot(const std::string& name) { uitest::SaveScreenshot(wizard, "RestoreWizard." + name); }

  // The image chosen on the source page and the version page passed: the
  // destination page is shown.
  void ToDestinationPage(const std::wstring& image) {
    ChooseImage(image);
    Next();
    Next();
    ASSERT_EQ(wizard->GetDestinationPage(), wizard->GetCurrentPage());
  }
  // The destination page's layout box clicked until it shows `ticked`.
  void ClickLayout(bool ticked) {
    auto* layout = Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT);
    ASSERT_NE(nullptr, layout);
    uitest::Click(layout);
    ASSERT_TRUE(uitest::PumpUntil([&] { return layout->GetValue() == ticked; }));
    uitest::PumpUntilIdle();
  }

  // Source page: the path typed in, and the key.
  void ChooseImage(const std::wstring& path, const char* key = nullptr) {
    ASSERT_EQ(wizard->GetSourcePage(), wizard->GetCurrentPage());
    auto* text = Find<wxTextCtrl>(CRestoreSourcePage::ID_IMAGE_PATH);
    ASSERT_NE(nullptr, text);
    text->SetValue(path);
    if (key != nullptr) Find<wxTextCtrl>(CRestoreSourcePage::ID_KEY)->SetValue(key);
    uitest::PumpUntilIdle();
  }
  void SelectDisk(int number) {
    auto* disks = Find<wxComboBox>(CRestoreDestinationPage::ID_DISKS);
    ASSERT_NE(nullptr, disks);
    for (unsigned i = 0; i < disks->GetCount(); ++i) {
      if (static_cast<const DiskDesc*>(disks->GetClientData(i))->Number != number) continue;
      disks->SetSelection(static_cast<int>(i));
      wxCommandEvent selected(wxEVT_COMBOBOX, CRestoreDestinationPage::ID_DISKS);
      selected.SetInt(static_cast<int>(i));
      selected.SetEventObject(disks);
      disks->ProcessWindowEvent(selected);
      uitest::PumpUntilIdle();
      return;
    }
    ADD_FAILURE() << "disk " << number << " not offered";
  }
  std::vector<int> OfferedDisks() {
    std::vector<int> numbers;
    auto* disks = Find<wxComboBox>(CRestoreDestinationPage::ID_DISKS);
    for (unsigned i = 0; i < disks->GetCount(); ++i)
      numbers.push_back(static_cast<const DiskDesc*>(disks->GetClientData(i))->Number);
    return numbers;
  }
  // A click on the check box of partition n in a tree of the page.
  void ClickPartition(int treeId, DWORD n) {
    auto* tree = Find<CPartitionTreeCtrl>(treeId);
    ASSERT_NE(nullptr, tree);
    wxTreeItemId found;
    std::function<void(const wxTreeItemId&)> walk = [&](const wxTreeItemId& item) {
      wxTreeItemIdValue cookie;
      for (wxTreeItemId c = tree->GetFirstChild(item, cookie); c.IsOk(); c = tree->GetNextChild(item, cookie)) {
        const PartitionDesc* p = tree->PartitionOf(c);
        if (p != nullptr && p->Entry.PartitionNumber == n && p->Type != PT_EXTENDED) found = c;
        walk(c);
      }
    };
    walk(tree->GetRootItem());
    ASSERT_TRUE(found.IsOk()) << "no partition " << n;
    tree->ScrollTo(found);
    uitest::PumpUntilIdle();
    wxRect text;
    ASSERT_TRUE(tree->GetBoundingRect(found, text, true));
    uitest::Click(tree, wxPoint(text.x - 9, text.y + text.height / 2));
    uitest::PumpUntilIdle();
  }
  void ClickRow(wxCheckedListCtrl* list, long row) {
    wxRect rect;
    ASSERT_TRUE(list->GetItemRect(row, rect));
    uitest::Click(list, wxPoint(rect.x + 8, rect.y + rect.height / 2));
    uitest::PumpUntilIdle();
  }
  // Chooses the destination disk as a user does: the box gets the focus and
  // the arrow keys move its choice. The entry's text as the box shows it.
  wxString ChooseDiskByKeys(int number) {
    auto* disks = Find<wxComboBox>(CRestoreDestinationPage::ID_DISKS);
    int wanted = -1;
    for (unsigned i = 0; i < disks->GetCount(); ++i)
      if (static_cast<const DiskDesc*>(disks->GetClientData(i))->Number == number) wanted = static_cast<int>(i);
    EXPECT_GE(wanted, 0) << "disk " << number << " not offered";
    disks->SetFocus();
    uitest::PumpUntilIdle();
    for (int steps = wanted - disks->GetSelection(); steps != 0; steps += steps > 0 ? -1 : 1)
      uitest::PressKey(steps > 0 ? WXK_DOWN : WXK_UP);
    EXPECT_TRUE(uitest::PumpUntil([&] { return disks->GetSelection() == wanted; }));
    uitest::PumpUntilIdle();
    return disks->GetStringSelection();
  }
  wxString ShownDisk() { return Find<wxComboBox>(CRestoreDestinationPage::ID_DISKS)->GetStringSelection(); }

  // Opens the resize workshop with "Resize partitions..." and runs `inside`
  // in it; `inside` ends it.
  void InWorkshop(const std::function<void(CResizeWorkshopDlg&)>& inside) {
    bool done = false;
    dialogs().Then([&](wxDialog& d) {
      auto* workshop = dynamic_cast<CResizeWorkshopDlg*>(&d);
      EXPECT_NE(nullptr, workshop);
      wxTheApp->CallAfter([&, workshop] {
        EXPECT_TRUE(uitest::PumpUntil([&] { return workshop->IsShownOnScreen(); }));
        uitest::PumpUntilIdle();
        inside(*workshop);
        if (workshop->IsModal()) workshop->EndModal(wxID_ABORT);
        done = true;
      });
      return wxID_NONE;
    });
    uitest::Click(Find<wxButton>(CRestoreDestinationPage::ID_RESIZE));
    EXPECT_TRUE(uitest::PumpUntil([&] { return done; }, std::chrono::seconds(30)));
    uitest::PumpUntilIdle();
  }
  // In the workshop: a double click on partition `index`, `size` typed into
  // "New size" and the field left, OK pressed; `answer` answers the message
  // box that follows, when one is expected.
  void GrowInWorkshop(CResizeWorkshopDlg& workshop, DWORD index, int size, int answer = 0) {
    bool done = false;
    dialogs().Then([&, size](wxDialog& d) {
      wxTheApp->CallAfter([&, size] {
        EXPECT_TRUE(uitest::PumpUntil([&] { return d.IsShownOnScreen(); }));
        uitest::PumpUntilIdle();
        auto* spin = wxDynamicCast(d.FindWindow(142), wxSpinCtrl);
        EXPECT_NE(nullptr, spin) << d.GetTitle();
        if (spin != nullptr) {
          spin->SetFocus();
          uitest::PumpUntilIdle();
          uitest::PressKey('A', wxMOD_CONTROL);
          uitest::TypeText(std::to_string(size).c_str());
          uitest::PressKey(WXK_TAB);
          uitest::PumpUntilIdle();
        }
        uitest::Click(d.FindWindow(wxID_OK));
        if (d.IsModal()) d.EndModal(wxID_ABORT);
        done = true;
      });
      return wxID_NONE;
    });
    if (answer != 0) dialogs().Answer(answer);
    auto* control = wxDynamicCast(workshop.FindWindow(140), CDiskCtrl);
    const PartitionViewItem* item = FindResizeItem(control->m_model->Partitions, index, nullptr, nullptr);
    ASSERT_NE(nullptr, item) << "no partition " << index;
    uitest::DoubleClick(control, diskviews::Inside(*item));
    EXPECT_TRUE(uitest::PumpUntil([&] { return done; }));
    uitest::PumpUntilIdle();
  }
  static std::vector<wxString> WorkshopRows(CResizeWorkshopDlg& workshop) {
    auto* list = wxDynamicCast(workshop.FindWindow(143), wxListCtrl);
    std::vector<wxString> rows;
    for (long i = 0; i < list->GetItemCount(); ++i) rows.push_back(list->GetItemText(i, 1));
    return rows;
  }

  bool NextEnabled() { return NextButton()->IsEnabled(); }
  // The check state (1, 0, or -1 without a box) of each partition item of a
  // tree of the page, by the start of its partition in bytes.
  std::map<unsigned long long, int> TreeStates(int treeId) {
    std::map<unsigned long long, int> states;
    auto* tree = Find<CPartitionTreeCtrl>(treeId);
    if (tree == nullptr) return states;
    std::function<void(const wxTreeItemId&)> walk = [&](const wxTreeItemId& item) {
      wxTreeItemIdValue cookie;
      for (wxTreeItemId c = tree->GetFirstChild(item, cookie); c.IsOk(); c = tree->GetNextChild(item, cookie)) {
        const PartitionDesc* p = tree->PartitionOf(c);
        if (p != nullptr && p->Type != PT_EXTENDED)
          states[static_cast<unsigned long long>(p->Entry.StartingOffset.QuadPart)] = tree->GetItemState(c);
        walk(c);
      }
    };
    if (tree->GetRootItem().IsOk()) walk(tree->GetRootItem());
    return states;
  }
  // What sfdisk's table says of a disk: each partition's start in bytes,
  // with its number (Windows' way, 0 for an extended partition) and its
  // place on the disk (the running index the windows show).
  struct TablePartition {
    unsigned long long start = 0, sectors = 0;
    DWORD number = 0, index = 0;
  };
  std::map<int, TablePartition> TableByNode(DWORD disk) {
    const testsupport::OracleTable table = testsupport::SfdiskTable(machine.Image(disk));
    std::map<int, TablePartition> byNode;
    std::map<unsigned long long, int> nodeAt;
    for (const auto& p : table.partitions) nodeAt[p.start * table.sectorSize] = p.node;
    std::function<void(const std::vector<testsupport::OracleRecord>&)> add =
        [&](const std::vector<testsupport::OracleRecord>& records) {
          for (const testsupport::OracleRecord& r : records) {
            byNode[nodeAt[r.start]] = {r.start, r.size / table.sectorSize, r.number, r.index};
            add(r.children);
          }
        };
    add(testsupport::OracleRecords(table, true));
    return byNode;
  }
  // The expected check states of the tree, from (start, state) pairs.
  static std::map<unsigned long long, int> States(std::initializer_list<std::pair<unsigned long long, int>> list) {
    return std::map<unsigned long long, int>(list.begin(), list.end());
  }
  // The source disk's table written on the same-sized blank disk: the same
  // layout, nothing in its partitions.
  void CopyTableToTheSameSizedDisk() {
    machine.Blank(MBR_SAME);
    Shell("sfdisk -d disk0.img | sfdisk -q --no-reread --no-tell-kernel disk1.img");
    Refresh();
  }
  // The erase question for partition `index` (as the windows number it) of
  // a disk.
  static wxString EraseQuestion(DWORD disk, DWORD index) {
    return wxString::Format("All data on \r\n\tDisk %u, Partition %u\r\nwill be erased after restore task "
                            "started.\r\n\r\nAre you sure you want to start the task?",
                            unsigned(disk), unsigned(index));
  }
  // The MBR source backed up, its table written on the same-sized disk, and
  // that disk's partitions as sfdisk numbers them: its FAT, ext and logical
  // NTFS partitions (nodes 1, 2 and 5).
  std::map<int, TablePartition> BackUpOntoTheSameLayout(const std::wstring& image) {
    EXPECT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
    CopyTableToTheSameSizedDisk();
    return TableByNode(MBR_SAME);
  }
  bool ZeroAt(DWORD disk, unsigned long long startSector, unsigned long long sectors) {
    const std::vector<unsigned char> bytes = ReadDisk(machine, disk, startSector * 512, sectors * 512);
    return bytes.size() == sectors * 512 && std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
  }
  wxString Summary() { return wizard->GetConfirmPage()->GetSummary(); }
  // The destination page's line that says why a disk is not offered or
  // Next cannot go on.
  wxStaticText* ReasonText() {
    return wxDynamicCast(wizard->GetDestinationPage()->FindWindow("reason"), wxStaticText);
  }
  // Its words, wherever the page's width breaks its lines (a break after a
  // space drops the space).
  static wxString Words(wxString text) {
    text.Replace("\n", wxString());
    text.Replace(" ", wxString());
    return text;
  }
  wxString Reason() { return ReasonText() != nullptr ? Words(ReasonText()->GetLabelText()) : "(no reason line)"; }
  // The line lies within the page and each of its lines within the line's
  // width: nothing is cut off.
  void ReasonFits() {
    wxStaticText* reason = ReasonText();
    ASSERT_NE(nullptr, reason);
    const wxRect rect = reason->GetRect();
    EXPECT_TRUE(wxRect(wizard->GetDestinationPage()->GetClientSize()).Contains(rect)) << rect.x << "," << rect.y;
    for (const wxString& line : wxSplit(reason->GetLabelText(), '\n'))
      EXPECT_LE(reason->GetTextExtent(line).GetWidth(), rect.width) << line;
  }

  // The partition tables as sfdisk reads them, the disk's own size aside.
  static std::string Table(const testsupport::OracleTable& t) {
    std::string out = t.label + " " + t.id + "\n";
    for (const auto& p : t.partitions)
      out += std::to_string(p.start) + "+" + std::to_string(p.size) + " " + p.type + " " + p.uuid + "\n";
    return out;
  }
  std::string Table(DWORD disk) { return Table(testsupport::SfdiskTable(machine.Image(disk))); }
  bool AllZero(DWORD disk) {
    std::ifstream in(machine.Image(disk), std::ios::binary);
    std::vector<char> chunk(kMiB);
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
      if (std::any_of(chunk.begin(), chunk.begin() + in.gcount(), [](char c) { return c != 0; })) return false;
    }
    return true;
  }

  RestoreMachine machine;
  std::unique_ptr<CJobManager> manager;
  wxFrame* frame = nullptr;
  CRestoreWizard* wizard = nullptr;
  std::vector<std::string> posted;
  uitest::ShownDialog question;
};

TEST_F(RestoreWizardWindowTest, ADiskImageGoesBackWithItsLayoutToTheBlankDisk) {
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image, kKey));
  RestoreImageParams params;
  params.destinationDisk = -1;
  const wxString result = Restore(params, [&] {
    EXPECT_FALSE(NextEnabled());
    ChooseImage(image, kKey);
    EXPECT_TRUE(NextEnabled());
    Shot("source");
    // "Show" changes how the key reads, never what it is.
    auto* key = Find<wxTextCtrl>(CRestoreSourcePage::ID_KEY);
    auto* show = Find<wxCheckBox>(CRestoreSourcePage::ID_SHOW_KEY);
    uitest::Click(show);
    EXPECT_TRUE(uitest::PumpUntil([&] { return !(key->GetWindowStyleFlag() & wxTE_PASSWORD); }));
    uitest::Click(show);
    EXPECT_TRUE(uitest::PumpUntil([&] { return (key->GetWindowStyleFlag() & wxTE_PASSWORD) != 0; }));
    EXPECT_EQ(kKey, key->GetValue());
    Next();
    ASSERT_EQ(wizard->GetVersionPage(), wizard->GetCurrentPage());
    auto* points = Find<wxListCtrl>(CRestoreVersionPage::ID_VERSIONS);
    ASSERT_EQ(1, points->GetItemCount());
    EXPECT_EQ(ImageKindText(false), points->GetItemText(0, 1));
    EXPECT_EQ(wxString(image), points->GetItemText(0, 3));
    EXPECT_TRUE(NextEnabled());
    Next();
    ASSERT_EQ(wizard->GetDestinationPage(), wizard->GetCurrentPage());
    // No preset destination: the first disk of the image's layout, the
    // source itself, is chosen; the user takes the blank one of its size.
    EXPECT_EQ(MBR_SOURCE, wizard->GetDestinationPage()->GetSelectedDisk()->Number);
    EXPECT_TRUE(Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT)->GetValue());
    SelectDisk(MBR_SAME);
    EXPECT_TRUE(NextEnabled());
    // Exactly the backed-up size: nothing to grow into.
    EXPECT_FALSE(Find<wxButton>(CRestoreDestinationPage::ID_RESIZE)->IsEnabled());
    Shot("disk_destination_layout");
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    const wxString summary = Summary();
    EXPECT_TRUE(summary.StartsWith("Restore image:\r\n    " + wxString(image) + "\r\n    timestamp: ")) << summary;
    EXPECT_TRUE(summary.EndsWith("To destination:\r\n    " + FormatDiskText(*g_StorageSnapshot->FindDisk(MBR_SAME)) +
                                 "\r\n    Restore drive layout: Yes"))
        << summary;
    Shot("confirm_disk");
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  EXPECT_EQ(wxString::Format("All data on \r\n\t%s\r\nwill be erased after restore task started.\r\n\r\nAre you "
                             "sure you want to start the task?",
                             FormatDiskName(*g_StorageSnapshot->FindDisk(MBR_SAME))),
            question.message);
  EXPECT_EQ(wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION, question.style & 0xFFF);

  EXPECT_EQ(Table(MBR_SOURCE), Table(MBR_SAME));
  EXPECT_EQ("", CompareRestoredDisk(machine, MBR_SOURCE, MBR_SAME, false, true));
  EXPECT_EQ("", CheckFileSystem(machine, MBR_SAME, "fat", 2048, 16384));
  EXPECT_EQ("", CheckFileSystem(machine, MBR_SAME, "ext", 18432, 16384));
  EXPECT_EQ("", CheckFileSystem(machine, MBR_SAME, "ntfs", 36864, 16384));

  ASSERT_EQ(1u, manager->m_RestoreJobs.size());
  const RestoreJob& job = manager->m_RestoreJobs[0];
  EXPECT_EQ(0, job.result);
  EXPECT_EQ(0u, job.parameters.force);
  EXPECT_EQ(0x80000000u, job.parameters.sourcePartitionSet & 0x80000000u);
  EXPECT_EQ(0u, job.parameters.destinationPartitionSet);
  EXPECT_EQ('\0', job.parameters.key[0]);
  EXPECT_EQ(wxString::Format("Restore image %s to %s", wxString(image),
                             FormatDiskName(*g_StorageSnapshot->FindDisk(MBR_SAME))),
            job.description);
  EXPECT_TRUE(job.summary.StartsWith("Restore image:")) << job.summary;
  EXPECT_EQ((std::vector<std::string>{"storage", "restore jobs"}), posted);
}

TEST_F(RestoreWizardWindowTest, APartitionGoesIntoALargerPartition) {
  PartitionSpare();
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  // As "Restore Partition" on the spare disk's first partition.
  RestoreImageParams params;
  params.destinationDisk = SPARE;
  params.destinationPartitionSet = 1;
  const wxString result = Restore(params, [&] {
    ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
    EXPECT_FALSE(Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT)->GetValue());
    EXPECT_FALSE(Find<wxButton>(CRestoreDestinationPage::ID_RESIZE)->IsEnabled());
    EXPECT_EQ(SPARE, wizard->GetDestinationPage()->GetSelectedDisk()->Number);
    EXPECT_FALSE(NextEnabled());
    ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 1);
    // The 4 MiB partition cannot take the 8 MiB one; the 12 MiB one can.
    ClickPartition(CRestoreDestinationPage::ID_DESTINATION_TREE, 2);
    EXPECT_FALSE(NextEnabled());
    ClickPartition(CRestoreDestinationPage::ID_DESTINATION_TREE, 1);
    EXPECT_EQ(1u, Find<CPartitionTreeCtrl>(CRestoreDestinationPage::ID_DESTINATION_TREE)->GetCheckedMask());
    EXPECT_TRUE(NextEnabled());
    Shot("disk_destination_partition");
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    EXPECT_TRUE(Summary().EndsWith("\r\n    Restore drive layout: No")) << Summary();
    EXPECT_NE(wxNOT_FOUND, Summary().Find("\r\n        ")) << Summary();
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  EXPECT_EQ("", CheckFileSystem(machine, SPARE, "fat", 2048, 24576));
  ASSERT_EQ(1u, manager->m_RestoreJobs.size());
  EXPECT_EQ(1u, manager->m_RestoreJobs[0].parameters.sourcePartitionSet);
  EXPECT_EQ(1u, manager->m_RestoreJobs[0].parameters.destinationPartitionSet);
  EXPECT_EQ(wxString::Format("Restore image %s to Disk %u, Partition 1", wxString(image), unsigned(SPARE)),
            manager->m_RestoreJobs[0].description);
  // The partition was written: what shows the disks is read again too.
  EXPECT_EQ((std::vector<std::string>{"storage", "restore jobs"}), posted);
}

TEST_F(RestoreWizardWindowTest, AVolumeImageGoesToAVolumeAndNoStaleDiskChoiceFollowsIt) {
  PartitionSpare();
  const std::wstring disk = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, disk));
  const std::wstring volume = machine.Wide("fat.hpi");
  ASSERT_EQ(0u, WriteVolumeImage(machine, MBR_SOURCE, kMiB, 8 * kMiB, volume));
  RestoreImageParams params;
  params.destinationDisk = -1;
  const wxString result = Restore(params, [&] {
    // First a partition restore of the disk image, left at the summary...
    ChooseImage(disk);
    Next();
    Next();
    Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT)->SetValue(false);
    wxCommandEvent toggled(wxEVT_CHECKBOX, CRestoreDestinationPage::ID_RESTORE_LAYOUT);
    Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT)->ProcessWindowEvent(toggled);
    SelectDisk(SPARE);
    ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 1);
    ClickPartition(CRestoreDestinationPage::ID_DESTINATION_TREE, 1);
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    EXPECT_EQ(1u, params.destinationPartitionSet);
    // ... then back to the start for the volume image.
    Back();
    Back();
    Back();
    ASSERT_EQ(wizard->GetSourcePage(), wizard->GetCurrentPage());
    ChooseImage(volume);
    Next();
    ASSERT_EQ(wizard->GetVersionPage(), wizard->GetCurrentPage());
    Next();
    ASSERT_EQ(wizard->GetVolumeDstPage(), wizard->GetCurrentPage());
    auto* source = Find<wxCheckedListCtrl>(CRestoreVolumeDstPage::ID_SOURCE);
    auto* destinations = Find<wxCheckedListCtrl>(CRestoreVolumeDstPage::ID_DESTINATION);
    ASSERT_EQ(1, source->GetItemCount());
    EXPECT_TRUE(source->IsChecked(0));
    EXPECT_FALSE(source->IsItemEnabled(0));
    EXPECT_EQ(FormatSize(8 * kMiB), source->GetItemText(0, 1));
    ASSERT_EQ(static_cast<int>(g_StorageSnapshot->volumes.size()), destinations->GetItemCount());
    long large = -1, small = -1;
    for (long row = 0; row < destinations->GetItemCount(); ++row) {
      const VolumeDesc& v = g_StorageSnapshot->volumes[static_cast<size_t>(row)];
      if (v.Label == L"OTHER") large = row;
      if (v.Label == L"SMALL") small = row;
    }
    ASSERT_GE(large, 0);
    ASSERT_GE(small, 0);
    EXPECT_TRUE(destinations->IsItemEnabled(large));
    EXPECT_FALSE(destinations->IsItemEnabled(small));
    EXPECT_FALSE(NextEnabled());
    ClickRow(destinations, small);
    EXPECT_FALSE(destinations->IsChecked(small));
    ClickRow(destinations, large);
    EXPECT_TRUE(destinations->IsChecked(large));
    EXPECT_TRUE(NextEnabled());
    Shot("volume_destination");
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    const VolumeDesc& target = g_StorageSnapshot->volumes[static_cast<size_t>(large)];
    EXPECT_TRUE(Summary().EndsWith("To destination:\r\n    " + FormatVolumeName(target.MountPath, target.Label) +
                                   "\r\n"))
        << Summary();
    Shot("confirm_volume");
    // Back returns to the volume page, the one that was used.
    Back();
    EXPECT_EQ(wizard->GetVolumeDstPage(), wizard->GetCurrentPage());
    Next();
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  EXPECT_EQ("", CheckFileSystem(machine, SPARE, "fat", 2048, 16384));
  ASSERT_EQ(1u, manager->m_RestoreJobs.size());
  const RestoreJob& job = manager->m_RestoreJobs[0];
  EXPECT_EQ(0u, job.parameters.restoreToDisk);
  EXPECT_EQ(0u, job.parameters.destinationPartitionSet);
  EXPECT_EQ(0u, job.parameters.sourcePartitionSet);
  EXPECT_EQ((std::vector<std::string>{"storage", "restore jobs"}), posted);
}

TEST_F(RestoreWizardWindowTest, ARestorePointOfADifferentialChainIsTheDiskAsItWasThen) {
  const std::wstring base = machine.Wide("chain.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, base));
  Shell("printf 'first\\n' > one.txt && mcopy -i disk0.img@@1048576 one.txt ::/");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, base, nullptr, 1));
  Shell("cp --sparse=always disk0.img then.img");
  Shell("printf 'second\\n' > two.txt && mcopy -i disk0.img@@1048576 two.txt ::/");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, base, nullptr, 1));
  // Under another name: the chain names its base inside.
  std::filesystem::rename(machine.Folder() + "/chain.hdi", machine.Folder() + "/LATER.HDI");
  const std::wstring chain = machine.Wide("LATER.HDI");

  RestoreImageParams params;
  params.destinationDisk = MBR_SAME;  // as "Restore Disk" on the blank disk
  const wxString result = Restore(params, [&] {
    ChooseImage(chain);
    Next();
    auto* points = Find<wxListCtrl>(CRestoreVersionPage::ID_VERSIONS);
    ASSERT_EQ(3, points->GetItemCount());
    EXPECT_EQ(2, points->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
    EXPECT_EQ("Full", points->GetItemText(0, 1));
    EXPECT_EQ("Differential", points->GetItemText(1, 1));
    EXPECT_EQ(wxString(base), points->GetItemText(0, 3));
    EXPECT_EQ(wxString(chain), points->GetItemText(1, 3));
    EXPECT_EQ("...", points->GetItemText(2, 3));
    // Every cell and caption reads whole: restore points made minutes apart
    // differ only in the timestamp's last digits.
    for (int column = 0; column < points->GetColumnCount(); ++column) {
      wxListItem caption;
      caption.SetMask(wxLIST_MASK_TEXT);
      points->GetColumn(column, caption);
      EXPECT_LE(points->GetTextExtent(caption.GetText()).x + 8, points->GetColumnWidth(column)) << caption.GetText();
      for (long row = 0; row < points->GetItemCount(); ++row)
        EXPECT_LE(points->GetTextExtent(points->GetItemText(row, column)).x + 8, points->GetColumnWidth(column))
            << points->GetItemText(row, column);
    }
    Shot("restore_points");
    points->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    uitest::PumpUntilIdle();
    Next();
    ASSERT_EQ(wizard->GetDestinationPage(), wizard->GetCurrentPage());
    EXPECT_EQ(MBR_SAME, wizard->GetDestinationPage()->GetSelectedDisk()->Number);
    EXPECT_TRUE(NextEnabled());
    Next();
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  // The first partition holds what it held at the first version, byte for
  // byte; the file of the later version is not there.
  std::ifstream then(machine.Folder() + "/then.img", std::ios::binary);
  std::vector<char> expected(8 * kMiB);
  then.seekg(kMiB);
  then.read(expected.data(), expected.size());
  const std::vector<unsigned char> restored = ReadDisk(machine, MBR_SAME, kMiB, 8 * kMiB);
  EXPECT_TRUE(std::equal(restored.begin(), restored.end(), expected.begin(),
                         [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
  std::string out;
  machine.Run("MTOOLS_SKIP_CHECK=1 mtype -i disk1.img@@1048576 ::/one.txt", &out);
  EXPECT_EQ("first\n", out);
  EXPECT_EQ("", CheckFileSystem(machine, MBR_SAME, "ext", 18432, 16384));
  // The record keeps the chosen file and row; the job ran on the version.
  ASSERT_EQ(1u, manager->m_RestoreJobs.size());
  EXPECT_EQ(chain, manager->m_RestoreJobs[0].parameters.imagePath);
  EXPECT_EQ(1u, manager->m_RestoreJobs[0].parameters.versionIndex);
  EXPECT_EQ(chain, params.imagePath);
  EXPECT_EQ(0u, params.versionIndex);
}

TEST_F(RestoreWizardWindowTest, RefusalsWriteNothing) {
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  // A disk smaller than the image's, and the spare disk with a volume whose
  // root is the folder that holds the image.
  Shell("truncate -s 32M disk7.img && mkdir -p groot && cp mbr.hpi groot/ && "
        "sed 's/{\"image\": \"disk6.img\"}/{\"image\": \"disk6.img\", \"partitions\": [{\"number\": 1, \"volume\": "
        "true, \"letters\": [\"G:\"], \"hostRoot\": \"groot\"}]}, {\"image\": \"disk7.img\"}/' machine.json > "
        "machine-g.json");
  PartitionSpare("machine-g.json");
  const std::wstring onSpare = machine.Wide("groot/mbr.hpi");

  {
    SCOPED_TRACE("too small, then on the destination");
    RestoreImageParams params;
    params.destinationDisk = -1;
    Restore(
        params,
        [&] {
          ChooseImage(onSpare);
          Next();
          Next();
          SelectDisk(7);
          EXPECT_FALSE(NextEnabled());
          EXPECT_FALSE(Find<wxButton>(CRestoreDestinationPage::ID_RESIZE)->IsEnabled());
          SelectDisk(MBR_LARGER);
          EXPECT_TRUE(NextEnabled());
          EXPECT_TRUE(Find<wxButton>(CRestoreDestinationPage::ID_RESIZE)->IsEnabled());
          SelectDisk(SPARE);
          EXPECT_TRUE(NextEnabled());
          dialogs().Answer(wxID_OK);
          Next();
          EXPECT_EQ(wizard->GetDestinationPage(), wizard->GetCurrentPage());
          EXPECT_EQ("Image file should not be on the selected destination disk/partitions.",
                    dialogs().shown().back().message);
          uitest::Click(wizard->FindWindow(wxID_CANCEL));
        },
        false);
  }
  {
    SCOPED_TRACE("No to the question");
    RestoreImageParams params;
    params.destinationDisk = MBR_SAME;
    EXPECT_EQ("", Restore(
                      params,
                      [&] {
                        ChooseImage(image);
                        Next();
                        Next();
                        Next();
                        Next();
                      },
                      true, wxID_NO));
    EXPECT_TRUE(AllZero(MBR_SAME));
  }
  EXPECT_TRUE(manager->m_RestoreJobs.empty());
  EXPECT_TRUE(posted.empty());
}

TEST_F(RestoreWizardWindowTest, TheDiskThatHoldsThePageFileIsNotOfferedAndTheJobRefusesIt) {
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  PartitionSpare();
  // The same machine with the page file on the spare disk's first volume.
  std::string text = testsupport::ReadTextFile(machine.Folder() + "/machine.json");
  const std::string plain = R"({"image": "disk6.img"})";
  ASSERT_NE(std::string::npos, text.find(plain));
  text.replace(text.find(plain), plain.size(),
               R"({"image": "disk6.img", "partitions": [{"number": 1, "volume": true, "letters": ["G:"]}]})");
  ASSERT_NE(std::string::npos, text.rfind("]}"));
  text.replace(text.rfind("]}"), 2,
               R"(], "registry": {"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\)"
               R"(Memory Management": {"PagingFiles": {"multi": ["G:\\pagefile.sys 0 0"]}}}})");
  std::ofstream(machine.Folder() + "/machine-pf.json") << text;
  Reload("machine-pf.json");
  {
    SCOPED_TRACE("as \"Restore Disk\" on that disk");
    RestoreImageParams params;
    params.destinationDisk = SPARE;
    Restore(
        params,
        [&] {
          ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
          const std::vector<int> offered = OfferedDisks();
          EXPECT_EQ(offered.end(), std::find(offered.begin(), offered.end(), int(SPARE)));
          // Nothing chosen in its place.
          EXPECT_EQ(nullptr, wizard->GetDestinationPage()->GetSelectedDisk());
          EXPECT_FALSE(NextEnabled());
          Shot("disk_destination_nothing_offered");
          uitest::Click(wizard->FindWindow(wxID_CANCEL));
        },
        false);
  }
  // The page file moves there while the wizard runs: the snapshot still
  // offers the disk, the job refuses it before writing.
  Reload();
  const std::vector<unsigned char> before = ReadDisk(machine, SPARE, 0, 16 * kMiB);
  RestoreImageParams params;
  params.destinationDisk = SPARE;
  const wxString result = Restore(params, [&] {
    ChooseImage(image);
    Next();
    Next();
    EXPECT_EQ(SPARE, wizard->GetDestinationPage()->GetSelectedDisk()->Number);
    EXPECT_TRUE(NextEnabled());
    ASSERT_EQ(0u, UseMachineDescription(machine.Wide("machine-pf.json").c_str()));
    Next();
    Next();
  });
  EXPECT_TRUE(before == ReadDisk(machine, SPARE, 0, 16 * kMiB));
  ASSERT_EQ(1u, manager->m_RestoreJobs.size());
  // Refused in the checks before the disk is cleaned, as a system volume is.
  EXPECT_EQ(87, manager->m_RestoreJobs[0].result);
  // Under the fixed line, the engine's own words, as the job kept them.
  wxString message(manager->m_RestoreJobs[0].message);
  message.Trim();
  EXPECT_NE(wxNOT_FOUND, message.Find("was not changed")) << message;
  EXPECT_EQ(wxString::Format("Task failed, Failure(%u)", 87u) + "\r\n\r\n" + message, result);
}

// The spare disk as a running system's: C: (partition 1) is its system
// volume, D: (partition 2) holds its page file, E: (partition 3) is neither.
// "Restore Partition" on E: offers E: alone in the destination tree; C: and
// D: have no check box and say why, and the job writes E: only. A job that
// still names D: because the page file moved there after the windows looked
// is refused (87) with the disk as it was.
TEST_F(RestoreWizardWindowTest, TheRunningSystemsPartitionsAreNotOfferedAndSayWhy) {
  ASSERT_TRUE(MakeRunningSystemSpare(machine)) << machine.log;
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  Reload("machine-running.json");
  std::map<int, TablePartition> table = TableByNode(SPARE);
  const TablePartition system = table[1], paging = table[2], plain3 = table[3];
  const auto bytes = [&](const TablePartition& p) {
    std::string sum;
    machine.Run("dd if=disk6.img bs=512 skip=" + std::to_string(p.start / 512) + " count=" + std::to_string(p.sectors) +
                    " status=none | sha256sum",
                &sum);
    return sum;
  };
  const std::string systemBefore = bytes(system), pagingBefore = bytes(paging);
  // The destination tree's item texts, by the start of their partitions.
  const auto texts = [&] {
    std::map<unsigned long long, std::string> out;
    auto* tree = Find<CPartitionTreeCtrl>(CRestoreDestinationPage::ID_DESTINATION_TREE);
    wxTreeItemIdValue cookie;
    for (wxTreeItemId c = tree->GetFirstChild(tree->GetRootItem(), cookie); c.IsOk();
         c = tree->GetNextChild(tree->GetRootItem(), cookie))
      out[static_cast<unsigned long long>(tree->PartitionOf(c)->Entry.StartingOffset.QuadPart)] =
          tree->GetItemText(c).ToStdString();
    return out;
  };
  {
    SCOPED_TRACE("\"Restore Partition\" on E:");
    RestoreImageParams params;
    params.destinationDisk = SPARE;
    params.destinationPartitionSet = 1u << (plain3.number - 1);
    const wxString result = Restore(params, [&] {
      ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
      ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 1);
      EXPECT_EQ(States({{system.start, -1}, {paging.start, -1}, {plain3.start, 1}}),
                TreeStates(CRestoreDestinationPage::ID_DESTINATION_TREE));
      const std::string why = "(In use by the system)";
      std::map<unsigned long long, std::string> shownTexts = texts();
      for (const TablePartition& p : {system, paging})
        EXPECT_TRUE(shownTexts[p.start].ends_with(why)) << shownTexts[p.start];
      EXPECT_EQ(std::string::npos, shownTexts[plain3.start].find(why)) << shownTexts[plain3.start];
      // Clicking where C:'s box would be checks nothing.
      ClickPartition(CRestoreDestinationPage::ID_DESTINATION_TREE, system.number);
      EXPECT_EQ(States({{system.start, -1}, {paging.start, -1}, {plain3.start, 1}}),
                TreeStates(CRestoreDestinationPage::ID_DESTINATION_TREE));
      Shot("running_system_not_offered");
      EXPECT_TRUE(NextEnabled());
      Next();
      ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
      Next();
    });
    EXPECT_EQ("Task completed successfully.", result);
    EXPECT_EQ("", CheckFileSystem(machine, SPARE, "fat", plain3.start / 512, plain3.sectors));
    EXPECT_EQ(systemBefore, bytes(system));
    EXPECT_EQ(pagingBefore, bytes(paging));
  }
  {
    SCOPED_TRACE("the page file moves to D: while the wizard runs");
    Reload("machine-letters.json");
    const std::vector<unsigned char> before = ReadDisk(machine, SPARE, 0, 40 * kMiB);
    RestoreImageParams params;
    params.destinationDisk = SPARE;
    params.destinationPartitionSet = 1u << (paging.number - 1);
    const wxString result = Restore(params, [&] {
      ChooseImage(image);
      Next();
      Next();
      ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 1);
      EXPECT_EQ(1, TreeStates(CRestoreDestinationPage::ID_DESTINATION_TREE)[paging.start]);
      EXPECT_TRUE(NextEnabled());
      ASSERT_EQ(0u, UseMachineDescription(machine.Wide("machine-running.json").c_str()));
      Next();
      Next();
    });
    EXPECT_NE(std::string::npos, result.find("(87)")) << result;
    EXPECT_TRUE(before == ReadDisk(machine, SPARE, 0, 40 * kMiB));
    ASSERT_EQ(2u, manager->m_RestoreJobs.size());
    EXPECT_EQ(87, manager->m_RestoreJobs[1].result);
  }
}

TEST_F(RestoreWizardWindowTest, APlannedMoveIsShownAndReplayedOnTheLargerDisk) {
  const std::wstring image = machine.Wide("gpt.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(GPT_SOURCE, image));
  // The ext4 partition moves 16 MiB towards the end of the disk.
  const ResizeOperation move{3, 3, 0, 0, 8 * (long long)kMiB, 16 * (long long)kMiB, 0};
  RestoreImageParams params;
  params.destinationDisk = -1;
  const wxString result = Restore(params, [&] {
    ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
    SelectDisk(GPT_LARGER);
    auto* resize = Find<wxButton>(CRestoreDestinationPage::ID_RESIZE);
    EXPECT_TRUE(resize->IsEnabled());
    // The workshop opens on the plan so far and keeps what it gives back on
    // OK; Cancel leaves the plan as it was.
    params.plannedChanges = {move};
    dialogs().Answer(wxID_OK);
    uitest::Click(resize);
    uitest::PumpUntilIdle();
    EXPECT_EQ("Resize Workshop", dialogs().shown().back().title);
    EXPECT_EQ(1u, params.plannedChanges.size());
    dialogs().Answer(wxID_CANCEL);
    uitest::Click(resize);
    uitest::PumpUntilIdle();
    EXPECT_EQ(1u, params.plannedChanges.size());
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    EXPECT_TRUE(Summary().EndsWith("Restore drive layout: Yes\r\n\r\n" + FormatResizeStep(move) + "\r\n"))
        << Summary();
    // Another disk drops the plan made for this one.
    Back();
    SelectDisk(GPT_SAME);
    EXPECT_TRUE(params.plannedChanges.empty());
    SelectDisk(GPT_LARGER);
    params.plannedChanges = {move};
    Next();
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  std::string table;
  machine.Run("sfdisk -d disk5.img", &table);
  EXPECT_NE(std::string::npos, table.find("start=       67584, size=       16384")) << table;
  EXPECT_EQ("", CheckFileSystem(machine, GPT_LARGER, "fat", 2048, 16384));
  EXPECT_EQ("", CheckFileSystem(machine, GPT_LARGER, "ext", 67584, 16384));
  ASSERT_EQ(1u, manager->m_RestoreJobs.size());
  EXPECT_EQ(1u, manager->m_RestoreJobs[0].parameters.plannedChanges.size());
}

// Back, then Next, on the disk destination page: the disk the user chose and
// the plan made for it stay, though another disk has the image's layout.
TEST_F(RestoreWizardWindowTest, BackThenNextKeepsTheChosenDiskAndItsPlan) {
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  RestoreImageParams params;
  params.destinationDisk = -1;
  Restore(
      params,
      [&] {
        ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
        const wxString chosen = ChooseDiskByKeys(MBR_LARGER);
        EXPECT_TRUE(chosen.StartsWith(wxString::Format("Disk %d, ", int(MBR_LARGER)))) << chosen;
        // The NTFS logical drive (the fourth partition listed) grows by 4 MiB.
        InWorkshop([&](CResizeWorkshopDlg& workshop) {
          GrowInWorkshop(workshop, 4, 12);
          EXPECT_EQ(std::vector<wxString>{"Grow partition 4 by 4 MB"}, WorkshopRows(workshop));
          uitest::Click(workshop.FindWindow(wxID_OK));
        });
        Back();
        ASSERT_EQ(wizard->GetVersionPage(), wizard->GetCurrentPage());
        Next();
        ASSERT_EQ(wizard->GetDestinationPage(), wizard->GetCurrentPage());
        EXPECT_EQ(chosen, ShownDisk());
        Shot("disk_destination_after_back");
        Next();
        ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
        EXPECT_TRUE(Summary().EndsWith("To destination:\r\n    " + chosen +
                                       "\r\n    Restore drive layout: Yes\r\n\r\nGrow partition 4 by 4 MB\r\n"))
            << Summary();
        uitest::Click(wizard->FindWindow(wxID_CANCEL));
      },
      false);
  EXPECT_TRUE(manager->m_RestoreJobs.empty());
}

// The workshop refuses, with its reason, a grow of a file system the restore
// cannot grow (FAT keeps its size) and takes the grows of NTFS and ext; the
// restore then makes them, and every file system checks clean.
TEST_F(RestoreWizardWindowTest, TheWorkshopTakesOnlyGrowsTheRestoreCanMake) {
  // The spare disk: FAT16, NTFS and ext4, 4 MiB each, 9 MiB apart (more
  // than the cylinder a gap needs to be shown).
  Shell("printf 'label: dos\\nlabel-id: 0x5fa4e001\\nstart=2048, size=8192, type=6\\nstart=28672, size=8192, "
        "type=7\\nstart=55296, size=8192, type=83\\n' | sfdisk -q --no-reread --no-tell-kernel disk6.img && "
        "mkfs.vfat -F 16 -s 1 -n GROWFAT --offset=2048 disk6.img 4096 >/dev/null && "
        "MTOOLS_SKIP_CHECK=1 mcopy -i disk6.img@@1048576 -s -m files/hello.txt files/dir ::/ && "
        "truncate -s 4M grow-ntfs.img && mkntfs -q -F -Q -H 255 -S 63 -p 28672 -L GROWNTFS -T grow-ntfs.img "
        ">/dev/null 2>&1 && ntfscp -q -f grow-ntfs.img files/hello.txt hello.txt >/dev/null 2>&1 && "
        "dd if=grow-ntfs.img of=disk6.img bs=512 seek=28672 conv=notrunc status=none && rm grow-ntfs.img && "
        "mke2fs -q -F -t ext4 -b 1024 -E offset=$((55296 * 512)) -L growext -d files disk6.img 4096");
  Reload();
  const std::wstring image = machine.Wide("grow.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(SPARE, image));
  RestoreImageParams params;
  params.destinationDisk = MBR_LARGER;  // as "Restore Disk" on the larger blank disk
  const wxString result = Restore(params, [&] {
    ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
    InWorkshop([&](CResizeWorkshopDlg& workshop) {
      GrowInWorkshop(workshop, 1, 6, wxID_OK);
      EXPECT_EQ("The restore cannot grow partition 1 (file system: FAT16). Only partitions that hold an NTFS or ext "
                "file system can be made larger.",
                dialogs().shown().back().message);
      EXPECT_TRUE(WorkshopRows(workshop).empty());
      GrowInWorkshop(workshop, 2, 6);
      GrowInWorkshop(workshop, 3, 8);
      EXPECT_EQ((std::vector<wxString>{"Grow partition 2 by 2 MB", "Grow partition 3 by 4 MB"}),
                WorkshopRows(workshop));
      uitest::SaveScreenshot(&workshop, "RestoreWizard.workshop_grows");
      uitest::Click(workshop.FindWindow(wxID_OK));
    });
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    EXPECT_TRUE(Summary().EndsWith("Grow partition 2 by 2 MB\r\nGrow partition 3 by 4 MB\r\n")) << Summary();
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  const testsupport::OracleTable table = testsupport::SfdiskTable(machine.Image(MBR_LARGER));
  ASSERT_EQ(3u, table.partitions.size());
  EXPECT_EQ(8192u, table.partitions[0].size);
  EXPECT_EQ(12288u, table.partitions[1].size);
  EXPECT_EQ(16384u, table.partitions[2].size);
  EXPECT_EQ("", CheckFileSystem(machine, MBR_LARGER, "fat", 2048, 8192));
  EXPECT_EQ("", CheckFileSystem(machine, MBR_LARGER, "ntfs", 28672, 12288));
  EXPECT_EQ("", CheckFileSystem(machine, MBR_LARGER, "ext", 55296, 16384));
  // The ext file system fills its grown partition.
  std::string out;
  machine.Run("dd if=disk2.img of=grown.img bs=512 skip=55296 count=16384 status=none && "
              "dumpe2fs -h grown.img 2>/dev/null | grep -E '^Block count:' | tr -s ' '; rm -f grown.img",
              &out);
  EXPECT_EQ("Block count: 8192\n", out);
}

TEST_F(RestoreWizardWindowTest, ADiskOfTheSameLayoutMirrorsTheChosenPartitions) {
  PartitionSpare();
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  RestoreImageParams params;
  params.destinationDisk = -1;
  Restore(
      params,
      [&] {
        ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
        auto* source = Find<CPartitionTreeCtrl>(CRestoreDestinationPage::ID_SOURCE_TREE);
        auto* destination = Find<CPartitionTreeCtrl>(CRestoreDestinationPage::ID_DESTINATION_TREE);
        // The source disk is the one of the image's layout.
        EXPECT_EQ(MBR_SOURCE, wizard->GetDestinationPage()->GetSelectedDisk()->Number);
        ASSERT_NO_FATAL_FAILURE(ClickLayout(false));
        // The image's partitions stay checked; the destination follows.
        EXPECT_EQ(7u, source->GetCheckedMask());
        EXPECT_EQ(7u, destination->GetCheckedMask());
        ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 3);
        EXPECT_EQ(3u, source->GetCheckedMask());
        EXPECT_EQ(3u, destination->GetCheckedMask());
        EXPECT_FALSE(destination->IsEnabled());
        EXPECT_TRUE(NextEnabled());
        Next();
        ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
        EXPECT_EQ(3u, params.sourcePartitionSet);
        EXPECT_EQ(3u, params.destinationPartitionSet);
        Back();
        // A disk of another layout takes one partition at a time: the
        // source checks go.
        SelectDisk(SPARE);
        EXPECT_EQ(0u, source->GetCheckedMask());
        EXPECT_TRUE(destination->IsEnabled());
        // Back to the layout: the disks of the running system stay out, the
        // others are offered.
        ASSERT_NO_FATAL_FAILURE(ClickLayout(true));
        EXPECT_EQ(SPARE, wizard->GetDestinationPage()->GetSelectedDisk()->Number);
        EXPECT_FALSE(destination->IsEnabled());
        uitest::Click(wizard->FindWindow(wxID_CANCEL));
      },
      false);
  EXPECT_TRUE(manager->m_RestoreJobs.empty());
}

TEST_F(RestoreWizardWindowTest, TheFirstRestorePointOfAChainWhoseFullImageIsGoneIsRefused) {
  const std::wstring base = machine.Wide("chain.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, base));
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, base, nullptr, 1));
  const std::wstring chain = machine.Wide("chain.hdi");
  RestoreImageParams params;
  params.destinationDisk = MBR_SAME;
  Restore(
      params,
      [&] {
        ChooseImage(chain);
        Next();
        ASSERT_EQ(wizard->GetVersionPage(), wizard->GetCurrentPage());
        auto* points = Find<wxListCtrl>(CRestoreVersionPage::ID_VERSIONS);
        ASSERT_EQ(2, points->GetItemCount());
        std::filesystem::rename(machine.Folder() + "/chain.hpi", machine.Folder() + "/moved.hpi");
        points->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        uitest::PumpUntilIdle();
        dialogs().Answer(wxID_OK);
        Next();
        EXPECT_EQ(wizard->GetVersionPage(), wizard->GetCurrentPage());
        EXPECT_EQ(wxString::Format("%s is not a valid image file.", wxString(chain)), dialogs().shown().back().message);
        uitest::Click(wizard->FindWindow(wxID_CANCEL));
      },
      false);
  EXPECT_TRUE(AllZero(MBR_SAME));
}

// "Restore Partition" on the logical drive of a disk laid out as the image's
// disk: that drive is the destination from the start and stays it when a
// source is checked; the question names it as the windows show it, and the
// job writes the source's file system there and nothing elsewhere.
TEST_F(RestoreWizardWindowTest, RestorePartitionOnADiskOfTheSameLayoutKeepsTheChosenDestination) {
  const std::wstring image = machine.Wide("mbr.hpi");
  std::map<int, TablePartition> table = BackUpOntoTheSameLayout(image);
  const TablePartition fat = table[1], ext = table[2], logical = table[5];
  ASSERT_NE(0u, logical.number);
  ASSERT_NE(logical.number, logical.index);  // the fixture tells the two apart
  RestoreImageParams params;
  params.destinationDisk = MBR_SAME;
  params.destinationPartitionSet = 1u << (logical.number - 1);
  const wxString result = Restore(params, [&] {
    ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
    EXPECT_FALSE(Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT)->GetValue());
    EXPECT_EQ(States({{fat.start, 0}, {ext.start, 0}, {logical.start, 1}}),
              TreeStates(CRestoreDestinationPage::ID_DESTINATION_TREE));
    ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, fat.number);
    EXPECT_EQ(States({{fat.start, 1}, {ext.start, 0}, {logical.start, 0}}),
              TreeStates(CRestoreDestinationPage::ID_SOURCE_TREE));
    EXPECT_EQ(States({{fat.start, 0}, {ext.start, 0}, {logical.start, 1}}),
              TreeStates(CRestoreDestinationPage::ID_DESTINATION_TREE));
    EXPECT_TRUE(NextEnabled());
    Shot("same_layout_chosen_destination");
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  EXPECT_EQ(EraseQuestion(MBR_SAME, logical.index), question.message);
  EXPECT_EQ("", CheckFileSystem(machine, MBR_SAME, "fat", logical.start / 512, fat.sectors));
  EXPECT_TRUE(ZeroAt(MBR_SAME, fat.start / 512, fat.sectors));
  EXPECT_TRUE(ZeroAt(MBR_SAME, ext.start / 512, ext.sectors));
}

// One source partition goes to one destination partition on a disk of the
// same layout: a second destination cannot be checked beside the first, so
// the question names exactly the partition the job writes.
TEST_F(RestoreWizardWindowTest, OneSourcePartitionGoesToOneDestinationPartition) {
  const std::wstring image = machine.Wide("mbr.hpi");
  std::map<int, TablePartition> table = BackUpOntoTheSameLayout(image);
  const TablePartition fat = table[1], ext = table[2], logical = table[5];
  RestoreImageParams params;
  params.destinationDisk = MBR_SAME;
  const wxString result = Restore(params, [&] {
    ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
    ASSERT_NO_FATAL_FAILURE(ClickLayout(false));
    // The image's partitions stay checked and the destination mirrors them;
    // then the FAT partition alone, and the ext one's place as destination.
    for (const TablePartition& p : {ext, logical}) ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, p.number);
    EXPECT_EQ(States({{fat.start, 1}, {ext.start, 0}, {logical.start, 0}}),
              TreeStates(CRestoreDestinationPage::ID_SOURCE_TREE));
    EXPECT_EQ(States({{fat.start, 1}, {ext.start, 0}, {logical.start, 0}}),
              TreeStates(CRestoreDestinationPage::ID_DESTINATION_TREE));
    ClickPartition(CRestoreDestinationPage::ID_DESTINATION_TREE, ext.number);
    EXPECT_EQ(States({{fat.start, 0}, {ext.start, 1}, {logical.start, 0}}),
              TreeStates(CRestoreDestinationPage::ID_DESTINATION_TREE));
    EXPECT_TRUE(NextEnabled());
    Shot("same_layout_one_destination");
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    // The summary's destination lines: one partition.
    const wxString summary = Summary();
    const wxString to = summary.Mid(summary.Find("To destination:"));
    EXPECT_EQ(1, to.Freq('\n') - 3) << summary;
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  EXPECT_EQ(EraseQuestion(MBR_SAME, ext.index), question.message);
  EXPECT_EQ("", CheckFileSystem(machine, MBR_SAME, "fat", ext.start / 512, fat.sectors));
  EXPECT_TRUE(ZeroAt(MBR_SAME, fat.start / 512, fat.sectors));
  EXPECT_TRUE(ZeroAt(MBR_SAME, logical.start / 512, logical.sectors));
}

// The issue's fixture: a 64 MiB disk of two FAT16 partitions, the first the
// running system's. Restored to itself without its layout, both checked:
// the system partition has no box, and the page refuses to send the other
// source partition's data anywhere but its own place, saying why; with the
// second alone the job writes the second and the system partition is as it
// was.
TEST_F(RestoreWizardWindowTest, ASourcePartitionWithoutItsDestinationIsRefusedWithItsReason) {
  Shell("rm -f disk6.img && truncate -s 64M disk6.img && "
        "printf 'label: dos\\nlabel-id: 0x5e570e66\\nstart=2048, size=61440, type=6\\nstart=63488, size=61440, "
        "type=6\\n' | sfdisk -q --no-reread --no-tell-kernel disk6.img && "
        "mkfs.vfat -F 16 -n SYSTEM --offset=2048 disk6.img 30720 >/dev/null && "
        "mkfs.vfat -F 16 -n SECOND --offset=63488 disk6.img 30720 >/dev/null && "
        "printf 'first\\n' > one.txt && printf 'second\\n' > two.txt && "
        "MTOOLS_SKIP_CHECK=1 mcopy -i disk6.img@@$((2048 * 512)) one.txt ::/ && "
        "MTOOLS_SKIP_CHECK=1 mcopy -i disk6.img@@$((63488 * 512)) two.txt ::/");
  std::string text = testsupport::ReadTextFile(machine.Folder() + "/machine.json");
  const std::string plain = R"({"image": "disk6.img"})";
  ASSERT_NE(std::string::npos, text.find(plain));
  text.replace(text.find(plain), plain.size(),
               R"({"image": "disk6.img", "partitions": [{"number": 1, "letters": ["C:"]}, {"number": 2, "letters": ["D:"]}]})");
  text.replace(text.rfind("]}"), 2, R"(], "systemVolume": {"disk": 6, "partition": 1}})");
  std::ofstream(machine.Folder() + "/machine-system.json") << text;
  Reload("machine-system.json");
  const std::wstring image = machine.Wide("system.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(SPARE, image));
  std::map<int, TablePartition> table = TableByNode(SPARE);
  const TablePartition system = table[1], second = table[2];
  std::string before;
  machine.Run("dd if=disk6.img bs=512 skip=" + std::to_string(system.start / 512) + " count=" +
                  std::to_string(system.sectors) + " status=none | sha256sum",
              &before);
  const std::string secondTable = Table(SPARE);

  RestoreImageParams params;
  params.destinationDisk = SPARE;
  params.destinationPartitionSet = 1u << (second.number - 1);
  const wxString result = Restore(params, [&] {
    ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
    for (const TablePartition& p : {system, second}) ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, p.number);
    EXPECT_EQ(States({{system.start, 1}, {second.start, 1}}), TreeStates(CRestoreDestinationPage::ID_SOURCE_TREE));
    EXPECT_EQ(States({{system.start, -1}, {second.start, 1}}),
              TreeStates(CRestoreDestinationPage::ID_DESTINATION_TREE));
    Shot("same_layout_system_unpaired");
    const size_t shown = dialogs().shown().size();
    dialogs().Answer(wxID_OK);
    Next();
    if (wizard->GetCurrentPage() != wizard->GetDestinationPage()) {
      ADD_FAILURE() << "the page went on with a source partition that has no destination";
      uitest::Click(wizard->FindWindow(wxID_CANCEL));
      return;
    }
    ASSERT_EQ(shown + 1, dialogs().shown().size());
    EXPECT_EQ(wxString::Format("Partition %u of the backed up disk has no destination partition: the partition of "
                               "the same number on the destination disk cannot be written.\r\n\r\nUncheck it, or "
                               "restore it alone to a partition of your choice.",
                               unsigned(system.index)),
              dialogs().shown().back().message);
    ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, system.number);
    EXPECT_EQ(States({{system.start, -1}, {second.start, 1}}),
              TreeStates(CRestoreDestinationPage::ID_DESTINATION_TREE));
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  EXPECT_EQ(secondTable, Table(SPARE));
  std::string after, files;
  machine.Run("dd if=disk6.img bs=512 skip=" + std::to_string(system.start / 512) + " count=" +
                  std::to_string(system.sectors) + " status=none | sha256sum",
              &after);
  EXPECT_EQ(before, after);
  EXPECT_EQ(0, machine.Run("MTOOLS_SKIP_CHECK=1 mtype -i disk6.img@@" + std::to_string(second.start) +
                               " ::/two.txt && MTOOLS_SKIP_CHECK=1 mlabel -s -i disk6.img@@" +
                               std::to_string(second.start) + " ::",
                           &files))
      << files;
  EXPECT_NE(std::string::npos, files.find("second\n")) << files;
  EXPECT_NE(std::string::npos, files.find("SECOND")) << files;
}

// While the layout is restored every partition of the image is written with
// its data: no source box can be unticked, by a click or by taking the layout
// off and on again, and the disk comes back whole, its second partition's
// file system too.
TEST_F(RestoreWizardWindowTest, ALayoutRestoreKeepsEverySourcePartitionTicked) {
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  // sfdisk -d of the source: FAT at 2048, ext2 at 18432, the logical NTFS at
  // 36864 (its extended container at 34816 has no box).
  const auto allTicked = States({{2048 * 512, 1}, {18432 * 512, 1}, {36864 * 512, 1}});
  RestoreImageParams params;
  params.destinationDisk = -1;
  const wxString result = Restore(params, [&] {
    ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
    auto* layout = Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT);
    ASSERT_TRUE(layout->GetValue());
    SelectDisk(MBR_SAME);
    EXPECT_EQ(allTicked, TreeStates(CRestoreDestinationPage::ID_SOURCE_TREE));
    // Windows numbers the logical drive 3, after the two primaries.
    ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 2);
    ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 3);
    EXPECT_EQ(allTicked, TreeStates(CRestoreDestinationPage::ID_SOURCE_TREE));
    Shot("layout_sources_stay_ticked");
    // Off: the blank disk takes one partition at a time, and the checks go;
    // on again: all of them are back.
    ASSERT_NO_FATAL_FAILURE(ClickLayout(false));
    ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 1);
    EXPECT_EQ(States({{2048 * 512, 1}, {18432 * 512, 0}, {36864 * 512, 0}}),
              TreeStates(CRestoreDestinationPage::ID_SOURCE_TREE));
    ASSERT_NO_FATAL_FAILURE(ClickLayout(true));
    EXPECT_EQ(allTicked, TreeStates(CRestoreDestinationPage::ID_SOURCE_TREE));
    SelectDisk(MBR_SAME);
    EXPECT_TRUE(NextEnabled());
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    EXPECT_TRUE(Summary().EndsWith("\r\n    Restore drive layout: Yes")) << Summary();
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  EXPECT_EQ(Table(MBR_SOURCE), Table(MBR_SAME));
  EXPECT_EQ("", CompareRestoredDisk(machine, MBR_SOURCE, MBR_SAME, false, true));
  EXPECT_EQ("", CheckFileSystem(machine, MBR_SAME, "fat", 2048, 16384));
  EXPECT_EQ("", CheckFileSystem(machine, MBR_SAME, "ext", 18432, 16384));
  EXPECT_EQ("", CheckFileSystem(machine, MBR_SAME, "ntfs", 36864, 16384));
}

// A GPT disk of 20 partitions made with sgdisk: 1 MiB each, the 18th of
// 8 MiB with a FAT file system and the machine's files on it.
void MakeTwentyPartitions(RestoreMachine& machine) {
  std::string command = "sgdisk -Z disk6.img >/dev/null 2>&1; sgdisk -o disk6.img >/dev/null";
  for (int n = 1; n <= 20; ++n)
    command += " && sgdisk -n " + std::to_string(n) + ":0:+" + (n == 18 ? "8M" : "1M") + " -t " + std::to_string(n) +
               ":0700 disk6.img >/dev/null";
  command += " && start=$(sgdisk -i 18 disk6.img | sed -n 's/^First sector: \\([0-9]*\\).*/\\1/p')"
             " && mkfs.vfat -F 16 -s 2 -n GPT18 --offset=$start disk6.img 8192 >/dev/null"
             " && MTOOLS_SKIP_CHECK=1 mcopy -i disk6.img@@$((start * 512)) -s -m files/hello.txt files/dir ::/";
  std::string out;
  ASSERT_EQ(0, machine.Run(command, &out)) << out;
}

// On a GPT disk of 20 partitions, a partition restore offers as destinations
// the partitions 1 to 16 only, those the restore writes; the partitions 17 to
// 20 show without a box. A backup of partition 18 alone goes back into a
// partition of another disk and reads as made.
TEST_F(RestoreWizardWindowTest, OnlyPartitionsTheRestoreWritesAreOfferedAndPartition18GoesBack) {
  MakeTwentyPartitions(machine);
  // One 12 MiB partition on the larger blank MBR disk.
  Shell("printf 'label: dos\\nstart=2048, size=24576, type=6\\n' | sfdisk -q --no-reread --no-tell-kernel disk2.img");
  Reload();
  std::map<int, TablePartition> table = TableByNode(SPARE);
  ASSERT_EQ(20u, table.size());
  const std::wstring image = machine.Wide("p18.hpi");
  ASSERT_EQ(0u, uitest::BackUpPartitions(SPARE, 1u << 17, image));

  RestoreImageParams params;
  params.destinationDisk = -1;
  const wxString result = Restore(params, [&] {
    ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
    // An image of partition 18 alone holds no drive layout to restore.
    auto* layout = Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT);
    EXPECT_FALSE(layout->GetValue());
    EXPECT_FALSE(layout->IsEnabled());
    uitest::Click(layout);
    uitest::PumpUntilIdle();
    EXPECT_FALSE(layout->GetValue());
    SelectDisk(SPARE);
    std::map<unsigned long long, int> states = TreeStates(CRestoreDestinationPage::ID_DESTINATION_TREE);
    ASSERT_EQ(20u, states.size());
    for (const auto& [node, p] : table)
      EXPECT_EQ(node <= 16 ? 0 : -1, states[p.start]) << "partition " << node;
    // The destination's last partitions in view: 16 has a box, 17 to 20 none.
    auto* destination = Find<CPartitionTreeCtrl>(CRestoreDestinationPage::ID_DESTINATION_TREE);
    destination->ScrollTo(destination->GetLastChild(destination->GetRootItem()));
    uitest::PumpUntilIdle();
    Shot("gpt_twenty_partitions");
    SelectDisk(MBR_LARGER);
    ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 18);
    ClickPartition(CRestoreDestinationPage::ID_DESTINATION_TREE, 1);
    EXPECT_TRUE(NextEnabled());
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  EXPECT_EQ(EraseQuestion(MBR_LARGER, 1), question.message);
  EXPECT_EQ("", CheckFileSystem(machine, MBR_LARGER, "fat", 2048, 24576));
}

// The spare disk as a running system's whose system volume has no drive
// letter: the machine description's flag alone says so. A layout restore
// does not offer the disk and the page says why; a partition restore gives
// the system partition no box and says why; nothing is written.
TEST_F(RestoreWizardWindowTest, ASystemVolumeWithoutALetterIsTheSystemAllTheSame) {
  ASSERT_TRUE(MakeRunningSystemSpare(machine)) << machine.log;
  std::string text = testsupport::ReadTextFile(machine.Folder() + "/machine-running.json");
  const std::string lettered = R"({"number": 1, "volume": true, "letters": ["C:"]})";
  ASSERT_NE(std::string::npos, text.find(lettered));
  text.replace(text.find(lettered), lettered.size(), R"({"number": 1, "volume": true})");
  std::ofstream(machine.Folder() + "/machine-unlettered.json") << text;
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  Reload("machine-unlettered.json");
  const std::vector<unsigned char> before = ReadDisk(machine, SPARE, 0, 40 * kMiB);
  const TablePartition system = TableByNode(SPARE)[1];
  RestoreImageParams params;
  params.destinationDisk = -1;
  Restore(
      params,
      [&] {
        ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
        ASSERT_TRUE(Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT)->GetValue());
        const std::vector<int> offered = OfferedDisks();
        EXPECT_EQ(offered.end(), std::find(offered.begin(), offered.end(), int(SPARE)));
        EXPECT_EQ(Words("Disk 6 is not offered: it holds the running system."), Reason());
        Shot("unlettered_system_not_offered");
        // Without the layout the disk is offered, its system partition
        // without a box.
        uitest::Click(Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT));
        uitest::PumpUntilIdle();
        SelectDisk(SPARE);
        ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 1);
        EXPECT_EQ(-1, TreeStates(CRestoreDestinationPage::ID_DESTINATION_TREE)[system.start]);
        auto* tree = Find<CPartitionTreeCtrl>(CRestoreDestinationPage::ID_DESTINATION_TREE);
        wxTreeItemIdValue cookie;
        const wxTreeItemId first = tree->GetFirstChild(tree->GetRootItem(), cookie);
        ASSERT_TRUE(first.IsOk());
        EXPECT_TRUE(tree->GetItemText(first).EndsWith("(In use by the system)")) << tree->GetItemText(first);
        Shot("unlettered_system_partition");
        uitest::Click(wizard->FindWindow(wxID_CANCEL));
      },
      false);
  EXPECT_TRUE(before == ReadDisk(machine, SPARE, 0, 40 * kMiB));
}

// An image of the ext2 and NTFS partitions (with the disk's layout) restored
// with its layout: the summary lists the partitions restored and the one
// created without its data, and the disk comes back so, read by sfdisk,
// fsck and a look at the empty partition's bytes.
TEST_F(RestoreWizardWindowTest, ALayoutRestoreOfSomePartitionsSaysWhichComeWithoutData) {
  std::map<int, TablePartition> source = TableByNode(MBR_SOURCE);
  const TablePartition fat = source[1], ext = source[2], ntfs = source[5];
  const std::wstring image = machine.Wide("some.hpi");
  ASSERT_EQ(0u, uitest::BackUpPartitions(MBR_SOURCE,
                                         0x80000000u | (1u << (ext.number - 1)) | (1u << (ntfs.number - 1)), image));
  RestoreImageParams params;
  params.destinationDisk = -1;
  const wxString result = Restore(params, [&] {
    ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
    ASSERT_TRUE(Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT)->GetValue());
    SelectDisk(MBR_SAME);
    Next();
    ASSERT_EQ(wizard->GetConfirmPage(), wizard->GetCurrentPage());
    const wxString summary = Summary();
    const DiskDesc& backedUp = wizard->GetDestinationPage()->GetBackedUpDisk();
    const auto line = [&](const TablePartition& p) {
      const PartitionDesc* found = FindPartitionDesc(backedUp.Partitions, p.number);
      EXPECT_NE(nullptr, found) << p.number;
      return found != nullptr ? "        " + FormatPartitionText(*found) + "\r\n" : wxString();
    };
    EXPECT_NE(wxNOT_FOUND, summary.Find("\r\n    Partitions restored:\r\n" + line(ext) + line(ntfs) +
                                        "    Partitions created without their data:\r\n" + line(fat)))
        << summary;
    EXPECT_TRUE(line(fat).StartsWith(wxString::Format("        Partition %u", unsigned(fat.index))));
    EXPECT_TRUE(summary.EndsWith("Restore drive layout: Yes")) << summary;
    Shot("confirm_layout_some_partitions");
    Next();
  });
  EXPECT_EQ("Task completed successfully.", result);
  EXPECT_EQ(Table(MBR_SOURCE), Table(MBR_SAME));
  EXPECT_EQ("", CheckFileSystem(machine, MBR_SAME, "ext", ext.start / 512, ext.sectors));
  EXPECT_EQ("", CheckFileSystem(machine, MBR_SAME, "ntfs", ntfs.start / 512, ntfs.sectors));
  EXPECT_TRUE(ZeroAt(MBR_SAME, fat.start / 512, fat.sectors)) << "the partition without data holds data";
}

// Cancel while the restore reads a slow image before its task: the button
// says at once that the job is stopping, the job ends after the read in hand
// without another, as a stop, and says that the disk was not changed; the
// disk is as blank as it was.
TEST_F(RestoreWizardWindowTest, CancelDuringASlowStartStopsAtTheReadInHand) {
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  ULONGLONG readsAtStop = 0, readsAtEnd = 0;
  wxString label;
  bool enabled = true;
  std::chrono::steady_clock::time_point stopped, ended;
  CTaskProgressDlg* shown = nullptr;
  std::wstring message;
  const auto progress = [&](wxDialog& d) {
    shown = dynamic_cast<CTaskProgressDlg*>(&d);
    EXPECT_NE(nullptr, shown);
    // From the job's start on every read of the image takes 1.5 s.
    EXPECT_TRUE(ArmFaultOnPath(image, IoFault::Delay(1500).Reads().Always()));
    uitest::WhileModal([&] {
      EXPECT_TRUE(uitest::PumpUntil([&] { return PathFaultMatches(image) >= 2; }, std::chrono::seconds(60)));
      EXPECT_EQ(0u, shown->GetTotalBytes()) << "the job is still at its slow start";
      readsAtStop = PathFaultMatches(image);
      dialogs().Answer(wxID_YES);
      stopped = std::chrono::steady_clock::now();
      uitest::Click(shown->FindWindow(wxID_CANCEL));
      label = shown->FindWindow(wxID_CANCEL)->GetLabel();
      enabled = shown->FindWindow(wxID_CANCEL)->IsEnabled();
      uitest::SaveScreenshot(shown, "ProgressDialog.stopping");
    });
    return wxID_NONE;
  };
  RestoreImageParams params;
  params.destinationDisk = MBR_SAME;
  Restore(
      params,
      [&] {
        ChooseImage(image);
        Next();
        Next();
        ASSERT_EQ(MBR_SAME, wizard->GetDestinationPage()->GetSelectedDisk()->Number);
        Next();
        Next();
      },
      true, wxID_YES, progress, false);
  ended = std::chrono::steady_clock::now();
  readsAtEnd = PathFaultMatches(image);
  ClearFaults();
  EXPECT_EQ("Stopping...", label);
  EXPECT_FALSE(enabled);
  EXPECT_LE(readsAtEnd, readsAtStop + 1) << "the job read on after the stop";
  // The read in hand, then the end: far from the 9 s of a job that reads on.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - stopped).count(), 1500 + 2000 + 1500);
  ASSERT_EQ(1u, manager->m_RestoreJobs.size());
  EXPECT_EQ(TASK_RESULT_USER_ABORT, DWORD(manager->m_RestoreJobs[0].result));
  EXPECT_EQ(L"User abort; disk 1 was not changed", manager->m_RestoreJobs[0].message);
  EXPECT_TRUE(AllZero(MBR_SAME));
  // The jobs list says it once: the stop, then the disk's state.
  auto* panel = new CRestorePanel(frame);
  panel->RefreshJobList();
  auto* list = wxDynamicCast(wxWindow::FindWindowByName("listCtrl", panel), wxListCtrl);
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(1, list->GetItemCount());
  EXPECT_EQ("User abort: disk 1 was not changed", list->GetItemText(0, 3));
}

struct Language {
  const char* tag;
  int language;
};
void PrintTo(const Language& language, std::ostream* out) { *out << language.tag; }

// The same flows in each of the program's languages, for what they say.
class RestoreWizardLanguageTest : public RestoreWizardWindowTest, public testing::WithParamInterface<Language> {
 protected:
  void SetUp() override {
    RestoreWizardWindowTest::SetUp();
    language = std::make_unique<CLanguageHelper>(nullptr);
    language->SetConfigFiles(wxEmptyString, wxString::FromUTF8(machine.Folder() + "/language.ini"));
    EXPECT_EQ(GetParam().language != wxLANGUAGE_ENGLISH_US, language->Load(GetParam().language));
  }
  void TearDown() override {
    RestoreWizardWindowTest::TearDown();
    language.reset();
  }
  bool English() const { return GetParam().language == wxLANGUAGE_ENGLISH_US; }
  // The destination as a restore into it finds it: the spare disk with its
  // two partitions, or any other disk blank; no restore job recorded yet.
  void FreshDestination(Disk disk, bool partition) {
    if (partition) {
      PartitionSpare();
    } else {
      machine.Blank(disk);
      Refresh();
    }
    manager->m_RestoreJobs.clear();
  }
  // The wizard walked with Next: the image, its last restore point, the
  // destination as preset (for a partition, the source's first ticked), the
  // summary.
  void WalkThrough(const std::wstring& image, bool partition) {
    ChooseImage(image);
    Next();
    Next();
    if (partition) ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 1);
    Next();
    Next();
  }
  // The restore jobs page over the frame, its list filled.
  CRestorePanel* ShowJobs(wxListCtrl*& list) {
    auto* panel = new CRestorePanel(frame);
    panel->SetSize(frame->GetClientSize());
    panel->RefreshJobList();
    uitest::PumpUntilIdle();
    list = wxDynamicCast(wxWindow::FindWindowByName("listCtrl", panel), wxListCtrl);
    return panel;
  }
  std::unique_ptr<CLanguageHelper> language;
};

// A restore that fails, in each way it walks: the result box and the restore
// jobs' list say what the engine said of it, in the user's language, under
// the fixed line; the list's text fits its column; and the destination read
// back from outside is in the state the message gives it.
enum class DiskState { kNoTable, kUnchanged };
struct FailedRestore {
  const char* name;
  Disk destination;     // the disk written, or the one holding the partition
  bool gpt;             // the GPT source's image, else the MBR source's
  bool partition;       // into the spare disk's first partition, else the whole disk
  IoFault fault;        // armed on the destination disk
  DWORD result;
  DiskState state;
  const char* english;  // the engine's words, as each language shows them
  const char* simplified;
  const char* traditional;
};

// Where the MBR source's logical NTFS drive begins (sfdisk's node 5).
constexpr unsigned long long kLogicalStart = 36864ull * 512;

const FailedRestore kFailedRestores[] = {
    {"a_write_fails", MBR_SAME, false, false, IoFault::FailAt(2048ull * 512, 112).Writes(), 112,
     DiskState::kNoTable,
     "The restore stopped: a transfer failed(112), the destination is not complete; the disk is full; disk 1 has no "
     "partition table",
     "还原已停止：一次传输失败(112)，目标不完整；磁盘已满；磁盘 1 没有分区表",
     "還原已停止：一次傳輸失敗(112)，目的地不完整；磁碟已滿；磁碟 1 沒有磁碟分割表"},
    {"a_write_of_the_logical_drive_fails", MBR_SAME, false, false, IoFault::FailAt(kLogicalStart, 1117).Writes(),
     1117, DiskState::kNoTable,
     "The restore stopped: a transfer failed(1117), the destination is not complete; an I/O error; disk 1 has no "
     "partition table",
     "还原已停止：一次传输失败(1117)，目标不完整；发生 I/O 错误；磁盘 1 没有分区表",
     "還原已停止：一次傳輸失敗(1117)，目的地不完整；發生 I/O 錯誤；磁碟 1 沒有磁碟分割表"},
    {"a_control_of_the_checks_fails", MBR_SAME, false, false, IoFault::FailNth(1, 1117).Controls(), 1117,
     DiskState::kUnchanged, "Disk 1 could not be read: an I/O error(1117); disk 1 was not changed",
     "无法读取磁盘 1：发生 I/O 错误(1117)；磁盘 1 未被更改", "無法讀取磁碟 1：發生 I/O 錯誤(1117)；磁碟 1 未被變更"},
    {"a_control_of_the_checks_stalls", MBR_SAME, false, false, IoFault::Stall().Controls().Nth(1), 1460,
     DiskState::kUnchanged, "Disk 1 could not be read: the disk stopped answering(1460); disk 1 was not changed",
     "无法读取磁盘 1：磁盘停止响应(1460)；磁盘 1 未被更改", "無法讀取磁碟 1：磁碟停止回應(1460)；磁碟 1 未被變更"},
    {"a_write_of_the_gpt_disk_fails", GPT_SAME, true, false, IoFault::FailAt(2048ull * 512, 112).Writes(), 112,
     DiskState::kNoTable,
     "The restore stopped: a transfer failed(112), the destination is not complete; the disk is full; disk 4 has no "
     "partition table",
     "还原已停止：一次传输失败(112)，目标不完整；磁盘已满；磁盘 4 没有分区表",
     "還原已停止：一次傳輸失敗(112)，目的地不完整；磁碟已滿；磁碟 4 沒有磁碟分割表"},
    // The partition's first sector is written twice: its old boot sector
    // wiped before any data, the image's last of all.
    {"the_partitions_boot_sector_cannot_be_written", SPARE, false, true,
     IoFault::FailAt(2048ull * 512, 112).Writes().Nth(2), 112, DiskState::kUnchanged,
     "Disk 6 partition 1, its boot sector could not be written(112); the disk is full; disk 6 partition 1 is "
     "incomplete",
     "磁盘 6 分区 1 的引导扇区无法写入(112)；磁盘已满；磁盘 6 分区 1 不完整",
     "磁碟 6 分割區 1 的開機磁區無法寫入(112)；磁碟已滿；磁碟 6 分割區 1 不完整"},
};

TEST_P(RestoreWizardLanguageTest, AFailedRestoreSaysWhatHappenedAndTheDisksState) {
  const std::wstring mbr = machine.Wide("mbr.hpi"), gpt = machine.Wide("gpt.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, mbr));
  ASSERT_EQ(0u, uitest::BackUpDisk(GPT_SOURCE, gpt));
  ASSERT_EQ(kLogicalStart, TableByNode(MBR_SOURCE)[5].start) << "the fixture's logical drive moved";
  for (const FailedRestore& way : kFailedRestores) {
    SCOPED_TRACE(way.name);
    FreshDestination(way.destination, way.partition);
    const std::vector<unsigned char> before = ReadDisk(machine, way.destination, 0, 40 * kMiB);
    const std::string tableBefore = way.partition ? Table(way.destination) : std::string();
    // The spare disk's second partition, which a restore into its first leaves alone.
    const std::vector<unsigned char> other = ReadDisk(machine, way.destination, 26624ull * 512, 8192ull * 512);
    // A stall ends at the transfer time-out, shortened here.
    SystemTimeouts timeouts;
    timeouts.ioTransferMs = 1500;
    SetSystemTimeoutsForTest(timeouts);
    ASSERT_TRUE(ArmFaultOnPath(L"\\\\.\\PhysicalDrive" + std::to_wstring(way.destination), way.fault));
    RestoreImageParams params;
    params.destinationDisk = way.destination;
    if (way.partition) params.destinationPartitionSet = 1;
    const wxString result = Restore(params, [&] { WalkThrough(way.gpt ? gpt : mbr, way.partition); });
    ClearFaults();
    ResetSystemTimeoutsForTest();
    ASSERT_EQ(1u, manager->m_RestoreJobs.size());
    const RestoreJob& job = manager->m_RestoreJobs[0];
    EXPECT_EQ(int(way.result), job.result);
    std::printf("engine message: %s\n", wxString(job.message).utf8_str().data());
    const wxString fixed = wxString::Format(_("Task failed, %s(%u)"), ImageTaskResultText(way.result), way.result);
    // What failed, the words for its code, and the disk's state.
    const char* said = English() ? way.english
                       : GetParam().language == wxLANGUAGE_CHINESE_SIMPLIFIED ? way.simplified
                                                                               : way.traditional;
    EXPECT_EQ(fixed + "\r\n\r\n" + wxString::FromUTF8(said), result);

    wxListCtrl* list = nullptr;
    CRestorePanel* panel = ShowJobs(list);
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(1, list->GetItemCount());
    const wxString row = list->GetItemText(0, 3);
    EXPECT_EQ(TaskResultText(way.result) + _(": ") + wxString::FromUTF8(said), row);
    EXPECT_GE(list->GetColumnWidth(3), list->GetTextExtent(row).GetWidth()) << "the result is cut off";
    // The list runs past the page's edge; under it the job clicked on says
    // its result whole, in lines within the page.
    wxRect rect;
    ASSERT_TRUE(list->GetItemRect(0, rect));
    uitest::Click(list, wxPoint(rect.x + 24, rect.y + rect.height / 2));
    uitest::PumpUntilIdle();
    EXPECT_EQ(0, list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
    auto* details = wxDynamicCast(wxWindow::FindWindowByName("jobDetails", panel), wxStaticText);
    ASSERT_NE(nullptr, details) << "nothing under the list says the result whole";
    EXPECT_TRUE(details->IsShown());
    EXPECT_EQ(Words(row), Words(details->GetLabelText()));
    EXPECT_TRUE(wxRect(panel->GetClientSize()).Contains(details->GetRect()));
    for (const wxString& line : wxSplit(details->GetLabelText(), '\n'))
      EXPECT_LE(details->GetTextExtent(line).GetWidth(), panel->GetClientSize().GetWidth()) << line;
    uitest::SaveScreenshot(panel, std::string("RestoreJobs.failed.") + way.name + "." + GetParam().tag);
    panel->Destroy();
    // What the message says of the disk, read back.
    if (way.state == DiskState::kNoTable) {
      EXPECT_EQ("", testsupport::SfdiskTable(machine.Image(way.destination)).label) << "sfdisk still finds a table";
      EXPECT_NE("", CompareRestoredDisk(machine, way.gpt ? GPT_SOURCE : MBR_SOURCE, way.destination, way.gpt, true));
    } else if (way.partition) {
      // The table is as it was; only the partition written is incomplete.
      EXPECT_EQ(tableBefore, Table(way.destination));
      EXPECT_TRUE(other == ReadDisk(machine, SPARE, 26624ull * 512, 8192ull * 512)) << "the other partition changed";
    } else {
      EXPECT_TRUE(before == ReadDisk(machine, way.destination, 0, 40 * kMiB)) << "the disk was changed";
    }
  }
}

// A restore the user stops, in each place it can be stopped: once it has
// written the destination, a result box says the state the disk is left in
// (the stop alone is the user's own doing and is not news), under its own
// line, in the user's language; the jobs list says the same after "User
// abort". Stopped while the image is still read, before the disk is written,
// the stop stays quiet and the list says the disk was not changed. The disk
// read back from outside is in the state said.
struct StoppedRestore {
  const char* name;
  Disk destination;
  bool partition;  // into the spare disk's first partition, else the whole disk
  bool written;    // stopped while the destination is written, else at the image's slow start
  DiskState state;
  // The state after "User abort" in the jobs list, in each language; the
  // box, when there is one, says it with a capital letter in English.
  const char* english;
  const char* englishBox;
  const char* simplified;
  const char* traditional;
};

const StoppedRestore kStoppedRestores[] = {
    {"while_the_disk_is_written", MBR_SAME, false, true, DiskState::kNoTable, "disk 1 has no partition table",
     "Disk 1 has no partition table", "磁盘 1 没有分区表", "磁碟 1 沒有磁碟分割表"},
    {"while_a_partition_is_written", SPARE, true, true, DiskState::kUnchanged, "disk 6 partition 1 is incomplete",
     "Disk 6 partition 1 is incomplete", "磁盘 6 分区 1 不完整", "磁碟 6 分割區 1 不完整"},
    {"before_the_disk_is_written", MBR_SAME, false, false, DiskState::kUnchanged, "disk 1 was not changed", nullptr,
     "磁盘 1 未被更改", "磁碟 1 未被變更"},
};

TEST_P(RestoreWizardLanguageTest, AStoppedRestoreSaysTheDisksStateOnceItWroteTheDisk) {
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  for (const StoppedRestore& way : kStoppedRestores) {
    SCOPED_TRACE(way.name);
    FreshDestination(way.destination, way.partition);
    const std::string tableBefore = Table(way.destination);
    const std::vector<unsigned char> other = ReadDisk(machine, way.destination, 26624ull * 512, 8192ull * 512);
    const std::wstring drive = L"\\\\.\\PhysicalDrive" + std::to_wstring(way.destination);
    // Every transfer of the side watched is slow, so the stop comes while
    // one is under way: the destination's writes, or the image's reads.
    const std::wstring watched = way.written ? drive : image;
    const auto progress = [&](wxDialog& d) {
      auto* shown = dynamic_cast<CTaskProgressDlg*>(&d);
      EXPECT_NE(nullptr, shown);
      EXPECT_TRUE(ArmFaultOnPath(watched, way.written ? IoFault::Delay(1500).Writes().Always()
                                                      : IoFault::Delay(1500).Reads().Always()));
      uitest::WhileModal([&, shown] {
        EXPECT_TRUE(uitest::PumpUntil([&] { return PathFaultMatches(watched) >= (way.written ? 1u : 2u); },
                                      std::chrono::seconds(60)));
        dialogs().Answer(wxID_YES);
        // The result box, when one comes, after the stop question.
        if (way.englishBox != nullptr) dialogs().Answer(wxID_OK);
        uitest::Click(shown->FindWindow(wxID_CANCEL));
      });
      return wxID_NONE;
    };
    RestoreImageParams params;
    params.destinationDisk = way.destination;
    if (way.partition) params.destinationPartitionSet = 1;
    const size_t before = dialogs().shown().size();
    Restore(params, [&] { WalkThrough(image, way.partition); }, true, wxID_YES, progress, false);
    ClearFaults();
    const auto& shown = dialogs().shown();
    ASSERT_EQ(1u, manager->m_RestoreJobs.size());
    const RestoreJob& job = manager->m_RestoreJobs[0];
    EXPECT_EQ(int(TASK_RESULT_USER_ABORT), job.result);
    std::printf("engine message: %s\n", wxString(job.message).utf8_str().data());
    const char* said = English() ? way.english
                       : GetParam().language == wxLANGUAGE_CHINESE_SIMPLIFIED ? way.simplified
                                                                               : way.traditional;
    if (way.englishBox != nullptr) {
      ASSERT_EQ(before + 5, shown.size()) << "no result box";
      const uitest::ShownDialog& result = shown.back();
      EXPECT_EQ(_("The restore was stopped.") + "\r\n\r\n" + wxString::FromUTF8(English() ? way.englishBox : said),
                result.message);
      EXPECT_EQ(long(wxICON_WARNING), result.style & (wxICON_WARNING | wxICON_ERROR | wxICON_INFORMATION));
    } else {
      // Wizard, erase question, progress dialog, stop question: no box.
      EXPECT_EQ(before + 4, shown.size()) << shown.back().message;
    }

    wxListCtrl* list = nullptr;
    CRestorePanel* panel = ShowJobs(list);
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(1, list->GetItemCount());
    EXPECT_EQ(TaskResultText(TASK_RESULT_USER_ABORT) + _(": ") + wxString::FromUTF8(said), list->GetItemText(0, 3));
    uitest::SaveScreenshot(panel, std::string("RestoreJobs.stopped.") + way.name + "." + GetParam().tag);
    panel->Destroy();

    if (way.state == DiskState::kNoTable) {
      EXPECT_EQ("", testsupport::SfdiskTable(machine.Image(way.destination)).label) << "sfdisk still finds a table";
    } else if (way.partition) {
      // The table is as it was; the partition written no longer reads as
      // a file system, the other one is untouched.
      EXPECT_EQ(tableBefore, Table(way.destination));
      EXPECT_TRUE(other == ReadDisk(machine, SPARE, 26624ull * 512, 8192ull * 512)) << "the other partition changed";
      std::string out;
      EXPECT_NE(0, machine.Run("blkid -p -O " + std::to_string(2048ull * 512) + " disk6.img", &out)) << out;
    } else {
      EXPECT_TRUE(AllZero(way.destination)) << "the disk was changed";
    }
    // A box that never came would leave its answer to the next wizard.
    if (HasFailure()) break;
  }
}

// A partition restored into a larger one takes the image partition's size:
// the summary says so before the disk is written, and the table read back
// has it so, the rest of the partition free.
TEST_P(RestoreWizardLanguageTest, ThePartitionALargerOneShrinksToIsSaidOnTheSummary) {
  PartitionSpare();
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  // The fixture: the source's first partition of 8 MiB, the spare disk's
  // first of 12 MiB with its second behind it.
  std::map<int, TablePartition> source = TableByNode(MBR_SOURCE), spare = TableByNode(SPARE);
  ASSERT_EQ(16384u, source[1].sectors);
  ASSERT_EQ(24576u, spare[1].sectors);
  RestoreImageParams params;
  params.destinationDisk = SPARE;
  params.destinationPartitionSet = 1;
  wxString summary;
  const wxString result = Restore(params, [&] {
    ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
    // The destination partition comes ticked, as "Restore Partition" sets it.
    ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 1);
    Next();
    if (wizard->GetCurrentPage() != wizard->GetConfirmPage()) {
      ADD_FAILURE() << "the summary did not come";
      uitest::Click(wizard->FindWindow(wxID_CANCEL));
      return;
    }
    summary = Summary();
    Shot(std::string("confirm_partition_made_smaller.") + GetParam().tag);
    Next();
  });
  const wxString line = English() ? wxString("Partition 1 will be made 8 MB; 4 MB becomes unallocated")
                                  : wxString::Format(_("Partition %u will be made %s; %s becomes unallocated"), 1u,
                                                     "8 MB", "4 MB");
  EXPECT_NE(wxNOT_FOUND, summary.Find("\r\n    " + line + "\r\n")) << summary;
  EXPECT_TRUE(summary.EndsWith(wxString::Format(_("Restore drive layout: %s"), YesNoText(false)))) << summary;
  EXPECT_EQ(_("Task completed successfully."), result);
  const std::map<int, TablePartition> after = TableByNode(SPARE);
  ASSERT_EQ(2u, after.size());
  EXPECT_EQ(spare[1].start, after.at(1).start);
  EXPECT_EQ(source[1].sectors, after.at(1).sectors);
  EXPECT_EQ(spare[2].start, after.at(2).start);
  // What lies between the partitions is the 4 MiB the summary said.
  EXPECT_EQ(8192u, (after.at(2).start - after.at(1).start) / 512 - after.at(1).sectors);
}

// The wizard driven with Return alone, on every page: from "Show" reached
// with Tab from the key field (which it leaves as it was), from the restore
// points list, from the destination page and from the summary, whose Finish
// leads to the erase question; answered No, no job is made.
TEST_P(RestoreWizardLanguageTest, ReturnTakesEveryPageOnwards) {
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  RestoreImageParams params;
  params.destinationDisk = MBR_SAME;
  std::vector<wxString> titles;
  const auto press = [&] {
    wxWindow* before = wizard->GetCurrentPage();
    uitest::PressKey(WXK_RETURN);
    uitest::PumpUntil([&] { return !wizard->IsModal() || wizard->GetCurrentPage() != before; },
                      std::chrono::seconds(5));
    uitest::PumpUntilIdle();
    titles.push_back(wizard->IsModal() ? wizard->GetCurrentPage()->GetPageTitle() : wxString("(finished)"));
  };
  // Where Return left a page, the wizard is ended by hand.
  const auto on = [&](wxWizardPage* page) {
    if (wizard->GetCurrentPage() == page) return true;
    ADD_FAILURE() << "Return did not go on from " << wizard->GetCurrentPage()->GetPageTitle();
    uitest::Click(wizard->FindWindow(wxID_CANCEL));
    return false;
  };
  Restore(
      params,
      [&] {
        ChooseImage(image);
        auto* show = Find<wxCheckBox>(CRestoreSourcePage::ID_SHOW_KEY);
        ASSERT_NE(nullptr, show);
        uitest::Click(Find<wxTextCtrl>(CRestoreSourcePage::ID_KEY));
        uitest::PressKey(WXK_TAB);
        EXPECT_TRUE(uitest::PumpUntil([&] { return wxWindow::FindFocus() == show; }));
        press();
        EXPECT_FALSE(show->GetValue()) << "Return toggled \"Show\"";
        if (!on(wizard->GetVersionPage())) return;
        // Into the list as a user goes there: a click on its row.
        auto* list = Find<wxListCtrl>(CRestoreVersionPage::ID_VERSIONS);
        wxRect row;
        EXPECT_TRUE(list != nullptr && list->GetItemRect(0, row));
        uitest::Click(list, wxPoint(row.x + 24, row.y + row.height / 2));
        uitest::PumpUntilIdle();
        EXPECT_EQ(list, wxWindow::FindFocus());
        Shot(std::string("return_on_the_restore_points.") + GetParam().tag);
        press();
        if (!on(wizard->GetDestinationPage())) return;
        press();
        if (!on(wizard->GetConfirmPage())) return;
        press();
        on(nullptr);
      },
      true, wxID_NO);
  EXPECT_EQ((std::vector<wxString>{_("Select restore point"), _("Customize source and select destination"),
                                   _("Confirm configuration and start job"), "(finished)"}),
            titles);
  EXPECT_EQ(wxString::Format(_("All data on \r\n\t%s\r\nwill be erased after restore task started.\r\n\r\nAre you "
                               "sure you want to start the task?"),
                             FormatDiskName(*g_StorageSnapshot->FindDisk(MBR_SAME))),
            question.message);
  EXPECT_TRUE(manager->m_RestoreJobs.empty());
}

// The page says why it refuses: a destination disk smaller than the image's
// (Next greyed), the running system's disk, which a layout restore does not
// offer, and a destination partition smaller than the source partition.
TEST_P(RestoreWizardLanguageTest, RefusalsSayWhyOnThePage) {
  ASSERT_TRUE(MakeRunningSystemSpare(machine)) << machine.log;
  const std::wstring image = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, image));
  // The blank disk of the source's size cut to 32 MiB; the larger one with
  // a single partition of 4 MiB.
  Shell("truncate -s 32M disk1.img && printf 'label: dos\\nlabel-id: 0x5fa4e002\\nstart=2048, size=8192, "
        "type=6\\n' | sfdisk -q --no-reread --no-tell-kernel disk2.img");
  Reload("machine-running.json");
  RestoreImageParams params;
  params.destinationDisk = -1;
  Restore(
      params,
      [&] {
        ASSERT_NO_FATAL_FAILURE(ToDestinationPage(image));
        auto* layout = Find<wxCheckBox>(CRestoreDestinationPage::ID_RESTORE_LAYOUT);
        ASSERT_TRUE(layout->GetValue());
        const wxString held =
            wxString::Format(_("%s is not offered: it holds the running system."),
                             wxString::Format(_("Disk %u"), 6u));
        SelectDisk(MBR_SAME);
        EXPECT_FALSE(NextEnabled());
        EXPECT_EQ(Words(held + "\n" +
                        wxString::Format(_("The destination disk (%s) is smaller than the backed up disk (%s)."),
                                         FormatSize(32 * kMiB), FormatSize(40 * kMiB))),
                  Reason());
        ReasonFits();
        Shot(std::string("refused_smaller_disk.") + GetParam().tag);
        // Without the layout: the FAT partition of 8 MiB into the one of 4.
        uitest::Click(layout);
        uitest::PumpUntilIdle();
        SelectDisk(MBR_LARGER);
        EXPECT_EQ(wxString(), Reason());
        ClickPartition(CRestoreDestinationPage::ID_SOURCE_TREE, 1);
        ClickPartition(CRestoreDestinationPage::ID_DESTINATION_TREE, 1);
        EXPECT_FALSE(NextEnabled());
        EXPECT_EQ(Words(wxString::Format(_("The destination partition (%s) is smaller than the source partition (%s)."),
                                         FormatSize(4 * kMiB), FormatSize(8 * kMiB))),
                  Reason());
        ReasonFits();
        Shot(std::string("refused_smaller_partition.") + GetParam().tag);
        uitest::Click(wizard->FindWindow(wxID_CANCEL));
      },
      false);
  EXPECT_TRUE(manager->m_RestoreJobs.empty());
}

// An image the restore finds damaged: cut short, found as it is opened,
// before the disk is touched; or with a changed byte in a block of its
// data, met while the disk is written. The result box names the image, says
// what is wrong with it (not a fault of the disk) and the disk's state, in
// the user's language, and the disk read back from outside is in that state.
TEST_P(RestoreWizardLanguageTest, ADamagedImageIsSaidToBeSoWithTheDisksState) {
  const std::wstring mbr = machine.Wide("mbr.hpi");
  ASSERT_EQ(0u, uitest::BackUpDisk(MBR_SOURCE, mbr));
  const std::string whole = machine.Folder() + "/mbr.hpi";
  const uint64_t size = std::filesystem::file_size(whole);
  // Cut inside its data; the header names the file's size less its tail copy.
  const uint64_t cutTo = std::min<uint64_t>(3000000, size / 2);
  Shell("cp mbr.hpi cut.hpi && truncate -s " + std::to_string(cutTo) + " cut.hpi");
  std::vector<uint8_t> bytes = verifytest::ReadFileBytes(whole);
  const std::vector<verifytest::StoredExtent> stored = verifytest::ListStoredExtents(bytes);
  ASSERT_GT(stored.size(), 4u);
  const verifytest::StoredExtent& middle = stored[stored.size() / 2];
  bytes[middle.filePosition + middle.storedCount / 2] ^= 0x5A;
  verifytest::WriteFileBytes(machine.Folder() + "/flipped.hpi", bytes);
  const wxString cut(machine.Wide("cut.hpi")), flipped(machine.Wide("flipped.hpi"));
  const wxString held = wxString::Format("%llu", static_cast<unsigned long long>(cutTo));
  const wxString named = wxString::Format("%llu", static_cast<unsigned long long>(size - 0x10000));
  const struct {
    const char* name;
    wxString image;
    DWORD result;
    DiskState state;
    wxString english, simplified, traditional;
  } ways[] = {
      {"cut_short", cut, 0x70000002, DiskState::kUnchanged,
       "Could not initialize image, rc: 1879048194. Image " + cut + " is cut short: the file holds " + held +
           " bytes, its header names " + named + "; disk 1 was not changed",
       wxString::FromUTF8("无法初始化镜像，返回码：1879048194。镜像 ") + cut +
           wxString::FromUTF8(" 已被截断：文件仅有 ") + held + wxString::FromUTF8(" 字节，而其文件头标明应有 ") + named +
           wxString::FromUTF8(" 字节；磁盘 1 未被更改"),
       wxString::FromUTF8("無法初始化映像檔，傳回碼：1879048194。映像檔 ") + cut +
           wxString::FromUTF8(" 已被截斷：檔案僅有 ") + held + wxString::FromUTF8(" 位元組，而其檔頭標明應有 ") +
           named + wxString::FromUTF8(" 位元組；磁碟 1 未被變更")},
      {"a_block_damaged", flipped, 23, DiskState::kNoTable,
       "Image " + flipped + " is damaged: a block of its data does not match its checksum(23); disk 1 has no "
                            "partition table",
       wxString::FromUTF8("镜像 ") + flipped + wxString::FromUTF8(" 已损坏：其中一个数据块与其校验和不符(23)；磁盘 1 没有分区表"),
       wxString::FromUTF8("映像檔 ") + flipped +
           wxString::FromUTF8(" 已損毀：其中一個資料區塊與其總和檢查碼不符(23)；磁碟 1 沒有磁碟分割表")},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    machine.Blank(MBR_SAME);
    Refresh();
    manager->m_RestoreJobs.clear();
    const std::vector<unsigned char> before = ReadDisk(machine, MBR_SAME, 0, 40 * kMiB);
    RestoreImageParams params;
    params.destinationDisk = MBR_SAME;
    const wxString result = Restore(params, [&] {
      ChooseImage(way.image.ToStdWstring());
      Next();
      Next();
      Next();
      Next();
    });
    ASSERT_EQ(1u, manager->m_RestoreJobs.size());
    EXPECT_EQ(int(way.result), manager->m_RestoreJobs[0].result);
    const wxString said = English() ? way.english
                          : GetParam().language == wxLANGUAGE_CHINESE_SIMPLIFIED ? way.simplified
                                                                                  : way.traditional;
    const wxString fixed = wxString::Format(_("Task failed, %s(%u)"), ImageTaskResultText(way.result), way.result);
    EXPECT_EQ(fixed + "\r\n\r\n" + said, result);
    EXPECT_EQ(wxString::npos, result.find("I/O")) << "a damaged image read as a disk fault";
    wxListCtrl* list = nullptr;
    CRestorePanel* panel = ShowJobs(list);
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(1, list->GetItemCount());
    wxRect rect;
    ASSERT_TRUE(list->GetItemRect(0, rect));
    uitest::Click(list, wxPoint(rect.x + 24, rect.y + rect.height / 2));
    uitest::PumpUntilIdle();
    auto* details = wxDynamicCast(wxWindow::FindWindowByName("jobDetails", panel), wxStaticText);
    ASSERT_NE(nullptr, details);
    EXPECT_EQ(Words(TaskResultText(way.result) + _(": ") + said), Words(details->GetLabelText()));
    uitest::SaveScreenshot(panel, std::string("RestoreJobs.damaged_image.") + way.name + "." + GetParam().tag);
    panel->Destroy();
    if (way.state == DiskState::kNoTable)
      EXPECT_EQ("", testsupport::SfdiskTable(machine.Image(MBR_SAME)).label) << "sfdisk still finds a table";
    else
      EXPECT_TRUE(before == ReadDisk(machine, MBR_SAME, 0, 40 * kMiB)) << "the disk was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, RestoreWizardLanguageTest,
                         testing::Values(Language{"en", wxLANGUAGE_ENGLISH_US},
                                         Language{"zh_CN", wxLANGUAGE_CHINESE_SIMPLIFIED},
                                         Language{"zh_TW", wxLANGUAGE_CHINESE_TRADITIONAL}),
                         [](const testing::TestParamInfo<Language>& info) { return std::string(info.param.tag); });

}  // namespace
