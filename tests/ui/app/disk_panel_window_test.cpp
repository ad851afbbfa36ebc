// The "Disks" page on a generated machine (an MBR disk with an extended
// partition, a GPT disk whose table lists its partitions out of disk order
// with a slot left empty, a blank disk): its caption and map, the context
// menu for each kind of map item, and the records its four entries hand to
// the backup and restore flows, whose partition sets name each partition by
// the number sfdisk's table gives it, not by its place on the map.
#include "ui/app/disk_panel.h"

#include <wx/frame.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "support/sfdisk_table.h"
#include "support/temp_folder.h"
#include "ui/app/job_flows.h"
#include "ui/app/language_helper.h"
#include "ui/controls/disk_map_panel.h"
#include "ui/controls/support/disk_views.h"
#include "ui/support/window/window_test.h"

namespace {

using namespace diskviews;

// The GPT disk laid out again with the same partitions and data: its table
// lists the data partition (E:) first and the EFI and reserved partitions in
// slots 3 and 4, so the map's order and the table's numbers differ.
bool ReorderGptDisk(testsupport::TestMachine& machine) {
  int status = -1;
  const std::string out = testsupport::RunShell(
      "sfdisk -q --no-reread --no-tell-kernel " + testsupport::ShellQuote(machine.Image(1)) + " <<'EOF'\n"
      "label: gpt\n"
      "label-id: D15C0002-1111-4222-8333-444455556666\n"
      "disk1.img1 : start=55296, size=131072, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
      "uuid=D15C0002-0003-4000-8000-000000000003, name=\"Basic data partition\"\n"
      "disk1.img3 : start=2048, size=20480, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
      "uuid=D15C0002-0001-4000-8000-000000000001, name=\"EFI system partition\"\n"
      "disk1.img4 : start=22528, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, "
      "uuid=D15C0002-0002-4000-8000-000000000002, name=\"Microsoft reserved partition\"\n"
      "EOF\n",
      &status, {}, testsupport::Errors::kMerge);
  EXPECT_EQ(status, 0) << out;
  // The data partition is now the first numbered one.
  return status == 0 && testsupport::ReplaceInFile(machine.Description(), R"({"number": 3, "letters": ["E:"]})",
                                                   R"({"number": 1, "letters": ["E:"]})");
}

// The partition at `start` bytes of a disk image as sfdisk's table numbers
// it (Windows' way: primaries in table order, then logical drives; 0 for an
// extended partition).
std::uint32_t TableNumber(const std::string& image, std::uint64_t start) {
  for (const testsupport::OracleRecord& r : testsupport::OracleRecords(testsupport::SfdiskTable(image), true)) {
    if (r.start == start) return r.number;
    for (const testsupport::OracleRecord& l : r.children)
      if (l.start == start) return l.number;
  }
  ADD_FAILURE() << "sfdisk lists no partition at " << start << " of " << image;
  return 0;
}

std::optional<CreateImageParams> g_backup;
std::optional<RestoreImageParams> g_restore;
wxWindow* g_parent = nullptr;

void RecordBackup(CreateImageParams& params, wxWindow* parent) {
  g_backup = params;
  g_parent = parent;
}
void RecordRestore(RestoreImageParams& params, wxWindow* parent) {
  g_restore = params;
  g_parent = parent;
}

// The menu's entries in order, 0 for a separator.
std::vector<int> MenuIds(const PartitionViewItem& item) {
  wxMenu menu;
  CDiskPanel::FillContextMenu(menu, item);
  std::vector<int> ids;
  for (const wxMenuItem* entry : menu.GetMenuItems()) ids.push_back(entry->IsSeparator() ? 0 : entry->GetId());
  return ids;
}

class DiskPanelWindowTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    machine_ = std::make_unique<MachineSnapshot>([this](testsupport::TestMachine& m) { return Change(m); });
    ASSERT_TRUE(machine_->ok());
    g_DiskMap = new CDiskMap;
    ASSERT_EQ(g_DiskMap->Rebuild(), 0u);
    CDiskPanel::s_BackupFlow = RecordBackup;
    CDiskPanel::s_RestoreFlow = RecordRestore;
    frame_ = new wxFrame(nullptr, wxID_ANY, "Disks", wxPoint(40, 40), wxSize(900, 520));
    panel_ = new CDiskPanel(frame_);
    map_ = panel_->GetDiskMap()->GetMap();
    frame_->Show();
    ASSERT_TRUE(uitest::PumpUntil([this] { return frame_->IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
    uitest::Snapshot(map_);
  }
  void TearDown() override {
    WindowTest::TearDown();
    CDiskPanel::s_BackupFlow = DoBackup;
    CDiskPanel::s_RestoreFlow = DoRestore;
    g_backup.reset();
    g_restore.reset();
    g_parent = nullptr;
    DeleteDiskMap();
    machine_.reset();
  }
  // The machine's edits before the layer is handed it.
  virtual bool Change(testsupport::TestMachine& machine) { return ReorderGptDisk(machine); }
  wxPoint At(const PartitionViewItem& item) const { return Inside(item); }
  // The bit of the item's partition as sfdisk numbers it; 0 for a gap or
  // an extended partition.
  DWORD TableBit(const PartitionViewItem& item) const {
    if (item.RealPartition.Type == PT_UNALLOCATED) return 0;
    const std::uint32_t n =
        TableNumber(machine_->Image(item.DiskNumber), static_cast<std::uint64_t>(item.RealPartition.Entry.StartingOffset.QuadPart));
    return n == 0 ? 0 : 1u << (n - 1);
  }
  void Choose(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    panel_->ProcessWindowEvent(event);
  }

  std::unique_ptr<MachineSnapshot> machine_;
  wxFrame* frame_ = nullptr;
  CDiskPanel* panel_ = nullptr;
  CDiskVisualPanelImpl* map_ = nullptr;
};

TEST(DiskPanelMenu, EntriesFollowTheItemKind) {
  const auto item = [](int type, DWORD number) {
    PartitionViewItem i;
    i.RealPartition.Type = type;
    i.RealPartition.Entry.PartitionNumber = number;
    i.RealPartition.Index = 1;  // the map's place says nothing of the set's bit
    return i;
  };
  const std::vector<int> all = {ID_DISKPANEL_BACKUP_DISK, ID_DISKPANEL_BACKUP_PARTITION, 0,
                                ID_DISKPANEL_RESTORE_DISK, ID_DISKPANEL_RESTORE_PARTITION};
  // A partition set has no bit for 32 and above: no partition entries there.
  const std::vector<int> diskOnly = {ID_DISKPANEL_BACKUP_DISK, 0, ID_DISKPANEL_RESTORE_DISK};
  // A partition restore cannot write above partition 16: it backs up alone.
  const std::vector<int> backupOnly = {ID_DISKPANEL_BACKUP_DISK, ID_DISKPANEL_BACKUP_PARTITION, 0,
                                       ID_DISKPANEL_RESTORE_DISK};
  const struct {
    const char* what;
    PartitionViewItem item;
    std::vector<int> ids;
  } cases[] = {
      {"gap", item(PT_UNALLOCATED, 0), {ID_DISKPANEL_RESTORE_DISK}},
      {"primary 1", item(PT_PRIMARY, 1), all},
      {"logical 5", item(PT_LOGICAL, 5), all},
      {"partition 0", item(PT_PRIMARY, 0), all},
      {"partition 16", item(PT_LOGICAL, 16), all},
      {"partition 17", item(PT_LOGICAL, 17), backupOnly},
      {"partition 31", item(PT_LOGICAL, 31), backupOnly},
      {"partition 32", item(PT_LOGICAL, 32), diskOnly},
      {"partition 33", item(PT_LOGICAL, 33), diskOnly},
  };
  for (const auto& c : cases) EXPECT_EQ(MenuIds(c.item), c.ids) << c.what;

  wxMenu menu;
  CDiskPanel::FillContextMenu(menu, item(PT_PRIMARY, 1));
  const char* texts[] = {"Backup Disk", "Backup Partition", "", "Restore Disk", "Restore Partition"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(menu.FindItemByPosition(i)->GetItemLabelText(), texts[i]);
    EXPECT_TRUE(menu.FindItemByPosition(i)->GetHelp().empty());
  }
}

TEST_F(DiskPanelWindowTest, ShowsTheCaptionAboveTheMap) {
  auto* caption = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName("staticText", panel_));
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->GetLabel(), "Disks");
  EXPECT_EQ(caption->GetPosition().y, 5);
  EXPECT_EQ(panel_->GetDiskMap()->GetPosition().y, caption->GetRect().GetBottom() + 1 + 5);
  EXPECT_EQ(panel_->GetName(), "panel");
  EXPECT_EQ(g_DiskMap->Models.size(), 3u);
  uitest::SaveScreenshot(frame_, "DiskPanel.Machine");
}

TEST_F(DiskPanelWindowTest, EntriesPresetTheRecordOfTheSelectedItem) {
  // Every box of the map a click can reach (the extended partition lies
  // under its logical drives): the MBR disk's primaries and logical drives,
  // the GPT disk's partitions and the blank disk's gap.
  std::vector<PartitionViewItem*> items;
  for (DiskViewModel& model : g_DiskMap->Models)
    for (PartitionViewItem& item : model.Partitions) {
      if (item.RealPartition.Type != PT_EXTENDED) items.push_back(&item);
      for (PartitionViewItem& child : item.Children)
        if (child.RealPartition.Type != PT_UNALLOCATED) items.push_back(&child);
    }
  ASSERT_GE(items.size(), 9u);
  PartitionViewItem& system = g_DiskMap->Models[0].Partitions[0];
  ASSERT_EQ(g_DiskMap->Models[2].Partitions[0].RealPartition.Type, PT_UNALLOCATED);

  int differ = 0;
  for (PartitionViewItem* item : items) {
    uitest::Click(map_, At(*item));
    ASSERT_EQ(map_->GetSelectedItem(), item);
    const DWORD bit = TableBit(*item);
    if (bit != 0 && bit != 1u << (item->RealPartition.Index - 1)) ++differ;
    SCOPED_TRACE(testing::Message() << "disk " << item->DiskNumber << " box \"" << item->Labels[0].Text << "\"");
    g_backup.reset();
    Choose(ID_DISKPANEL_BACKUP_DISK);
    ASSERT_TRUE(g_backup);
    EXPECT_EQ(g_backup->diskNumber, static_cast<DWORD>(item->DiskNumber));
    EXPECT_EQ(g_backup->PartitionSet, 0u);
    EXPECT_EQ(g_backup->dataSet, 0u);
    EXPECT_EQ(g_backup->differential, 0u);
    EXPECT_EQ(g_parent, panel_);

    g_backup.reset();
    Choose(ID_DISKPANEL_BACKUP_PARTITION);
    ASSERT_TRUE(g_backup);
    EXPECT_EQ(g_backup->diskNumber, static_cast<DWORD>(item->DiskNumber));
    EXPECT_EQ(g_backup->PartitionSet, bit);

    g_restore.reset();
    Choose(ID_DISKPANEL_RESTORE_DISK);
    ASSERT_TRUE(g_restore);
    EXPECT_EQ(g_restore->destinationDisk, item->DiskNumber);
    EXPECT_EQ(g_restore->sourcePartitionSet, 0u);
    EXPECT_EQ(g_restore->destinationPartitionSet, 0u);

    g_restore.reset();
    Choose(ID_DISKPANEL_RESTORE_PARTITION);
    ASSERT_TRUE(g_restore);
    EXPECT_EQ(g_restore->destinationPartitionSet, bit);
    EXPECT_EQ(g_parent, panel_);
  }
  // Logical drives behind the extended partition and the GPT disk's
  // reordered table: the map's places are not the table's numbers.
  EXPECT_GE(differ, 4);

  // A partition number without a bit starts no flow rather than the whole
  // disk's.
  system.RealPartition.Entry.PartitionNumber = 32;
  uitest::Click(map_, At(system));
  g_backup.reset();
  g_restore.reset();
  Choose(ID_DISKPANEL_BACKUP_PARTITION);
  Choose(ID_DISKPANEL_RESTORE_PARTITION);
  EXPECT_FALSE(g_backup);
  EXPECT_FALSE(g_restore);
}

TEST_F(DiskPanelWindowTest, ARightClickOpensTheMenuWhoseEntryStartsTheFlow) {
  PartitionViewItem& logical = g_DiskMap->Models[0].Partitions[2].Children[0];
  // The menu holds the pointer and keyboard while it is open: the keys that
  // pick its second entry come from a timer.
  wxTimer keys;
  int step = 0;
  keys.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    wxUIActionSimulator simulator;
    if (step < 2) simulator.Char(WXK_DOWN);
    else if (step == 2) simulator.Char(WXK_RETURN);
    if (++step > 2) keys.Stop();
  });
  keys.Start(300);
  uitest::Click(map_, At(logical), wxMOUSE_BTN_RIGHT);
  ASSERT_TRUE(uitest::PumpUntil([] { return g_backup.has_value(); })) << "no entry was chosen";
  keys.Stop();
  EXPECT_EQ(g_backup->diskNumber, static_cast<DWORD>(logical.DiskNumber));
  EXPECT_EQ(g_backup->PartitionSet, TableBit(logical));
}

// The issue's case: "Backup Partition" and "Restore Partition" on the box of
// DATA (D:) name partition 3, the number the machine's description gives
// the letter D:, and the GPT disk's E: partition 1 although the map shows
// it third.
TEST_F(DiskPanelWindowTest, TheLettersBoxesNameTheirOwnPartitions) {
  const struct {
    const char* label;
    DWORD set;
  } cases[] = {{"DATA (D:)", 1u << 2}, {"WORK (E:)", 1u << 0}, {"SYSTEM (C:)", 1u << 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const PartitionViewItem* box = nullptr;
    for (DiskViewModel& model : g_DiskMap->Models)
      for (PartitionViewItem& item : model.Partitions) {
        if (item.Labels[0].Text == c.label) box = &item;
        for (PartitionViewItem& child : item.Children)
          if (child.Labels[0].Text == c.label) box = &child;
      }
    ASSERT_NE(box, nullptr);
    uitest::Click(map_, At(*box));
    g_backup.reset();
    g_restore.reset();
    Choose(ID_DISKPANEL_BACKUP_PARTITION);
    Choose(ID_DISKPANEL_RESTORE_PARTITION);
    ASSERT_TRUE(g_backup && g_restore);
    EXPECT_EQ(g_backup->PartitionSet, c.set);
    EXPECT_EQ(g_restore->destinationPartitionSet, c.set);
  }
  uitest::SaveScreenshot(frame_, "DiskPanel.ReorderedGpt");
}

TEST_F(DiskPanelWindowTest, ARightClickOnACutLabelOpensTheMenuOfItsBox) {
  // Narrow: the map's labels are cut, and their tips stand over them.
  frame_->SetSize(wxSize(420, 520));
  uitest::PumpUntilIdle();
  uitest::Snapshot(map_);
  const CutLabel cut = FindCut(g_DiskMap->Models[0].Partitions);
  ASSERT_NE(cut.item, nullptr);
  ASSERT_NE(cut.item->RealPartition.Type, PT_UNALLOCATED);
  const wxPoint on = OnLabel(*cut.label);
  uitest::MovePointer(map_, on);
  ASSERT_TRUE(uitest::PumpUntil([this] { return !Tips(map_).empty(); })) << "no tip over " << cut.label->Text;

  // The menu holds the pointer and keyboard while it is open: the keys that
  // pick its first entry come from a timer.
  int opened = 0;
  panel_->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
    ++opened;
    event.Skip();
  });
  wxTimer keys;
  int step = 0;
  keys.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    wxUIActionSimulator simulator;
    simulator.Char(step == 0 ? WXK_DOWN : WXK_RETURN);
    if (++step > 1) keys.Stop();
  });
  keys.Start(300);
  wxUIActionSimulator simulator;
  ASSERT_TRUE(simulator.MouseClick(wxMOUSE_BTN_RIGHT));
  ASSERT_TRUE(uitest::PumpUntil([] { return g_backup.has_value(); })) << "no menu entry was chosen";
  keys.Stop();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(map_->GetSelectedItem(), cut.item);
  EXPECT_EQ(g_backup->diskNumber, static_cast<DWORD>(cut.item->DiskNumber));
  EXPECT_EQ(g_backup->PartitionSet, 0u);  // "Backup Disk"
  EXPECT_EQ(TipWindows(map_), 0u);
}

// The map in each language of the program: the hidden partition's box
// names the file system its probe did not know in the user's language, in
// the box whose cut label the pointer opens a tip over (the word from the
// catalogs).
struct MapLanguage {
  const char* tag;
  int language;
  const char* unknown;  // the catalog's word for "Unknown", in UTF-8
};
void PrintTo(const MapLanguage& language, std::ostream* out) { *out << language.tag; }

class DiskPanelLanguageTest : public DiskPanelWindowTest, public testing::WithParamInterface<MapLanguage> {
 protected:
  void SetUp() override {
    language_ = std::make_unique<CLanguageHelper>(nullptr);
    language_->SetConfigFiles(wxString::FromUTF8(settings_ / "local.ini"), wxString::FromUTF8(settings_ / "global.ini"));
    language_->Load(GetParam().language);
    DiskPanelWindowTest::SetUp();
  }
  void TearDown() override {
    DiskPanelWindowTest::TearDown();
    language_.reset();
  }
  testsupport::TempFolder settings_{"disk-panel-language"};
  std::unique_ptr<CLanguageHelper> language_;
};

TEST_P(DiskPanelLanguageTest, AHiddenPartitionsUnknownFileSystemIsInTheUsersLanguage) {
  // The MBR disk's second primary partition: hidden, 8 MiB, no file system.
  const PartitionViewItem& hidden = g_DiskMap->Models[0].Partitions[1];
  ASSERT_TRUE(hidden.RealPartition.Hidden);
  const wxString expected = wxString::FromUTF8(std::string("8 MB ") + GetParam().unknown);
  EXPECT_EQ(hidden.Labels[1].Text, expected);

  // Narrow: the label is cut, and the pointer over it shows the tip.
  frame_->SetSize(wxSize(420, 520));
  uitest::PumpUntilIdle();
  uitest::Snapshot(map_);
  ASSERT_FALSE(hidden.Labels[1].Fits);
  uitest::MovePointer(map_, OnLabel(hidden.Labels[1]));
  EXPECT_TRUE(uitest::PumpUntil([this] { return !Tips(map_).empty(); })) << "no tip over the hidden box";
  EXPECT_EQ(hidden.Labels[1].Text, expected) << "the text changed under the pointer";
}

INSTANTIATE_TEST_SUITE_P(Languages, DiskPanelLanguageTest,
                         testing::Values(MapLanguage{"en", wxLANGUAGE_ENGLISH_US, "Unknown"},
                                         MapLanguage{"zh_CN", wxLANGUAGE_CHINESE_SIMPLIFIED, "\xE6\x9C\xAA\xE7\x9F\xA5"},
                                         MapLanguage{"zh_TW", wxLANGUAGE_CHINESE_TRADITIONAL, "\xE6\x9C\xAA\xE7\x9F\xA5"}),
                         [](const testing::TestParamInfo<MapLanguage>& info) { return std::string(info.param.tag); });

// The same machine as a running system's: C: (the MBR disk's partition 1)
// holds Windows, E: (the GPT disk's partition 1) its page file. "Restore
// Partition" on either says why it cannot be restored and starts no flow;
// on D: it starts the flow as before, and "Restore Disk" always does.
class DiskPanelRunningSystemTest : public DiskPanelWindowTest {
 protected:
  bool Change(testsupport::TestMachine& machine) override {
    return ReorderGptDisk(machine) &&
           testsupport::ReplaceInFile(
               machine.Description(), "\"Trovex Blank Disk\"}\n  ]",
               "\"Trovex Blank Disk\"}\n  ],\n  \"systemVolume\": {\"disk\": 0, \"partition\": 1},\n  \"registry\": "
               R"({"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management": )"
               R"({"ExistingPageFiles": {"multi": ["\\??\\E:\\pagefile.sys"]}}})");
  }
};

TEST_F(DiskPanelRunningSystemTest, RestorePartitionOnTheSystemsPartitionsSaysWhyAndStartsNoFlow) {
  const struct {
    const char* label;
    bool held;
  } cases[] = {{"SYSTEM (C:)", true}, {"WORK (E:)", true}, {"DATA (D:)", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const PartitionViewItem* box = nullptr;
    for (DiskViewModel& model : g_DiskMap->Models)
      for (PartitionViewItem& item : model.Partitions) {
        if (item.Labels[0].Text == c.label) box = &item;
        for (PartitionViewItem& child : item.Children)
          if (child.Labels[0].Text == c.label) box = &child;
      }
    ASSERT_NE(box, nullptr);
    uitest::Click(map_, At(*box));
    ASSERT_EQ(map_->GetSelectedItem(), box);
    g_restore.reset();
    const size_t before = dialogs().shown().size();
    if (c.held) dialogs().Answer(wxID_OK);
    Choose(ID_DISKPANEL_RESTORE_PARTITION);
    if (c.held) {
      EXPECT_FALSE(g_restore);
      ASSERT_EQ(before + 1, dialogs().shown().size());
      const uitest::ShownDialog& shown = dialogs().shown().back();
      EXPECT_TRUE(shown.message.EndsWith(" is in use by the running system (it holds Windows, its boot manager or a "
                                         "page file) and cannot be restored while that system runs."))
          << shown.message;
      EXPECT_TRUE(shown.message.StartsWith("Partition ")) << shown.message;
      EXPECT_NE(0, shown.style & wxICON_EXCLAMATION);
    } else {
      ASSERT_TRUE(g_restore);
      EXPECT_EQ(g_restore->destinationPartitionSet, TableBit(*box));
      EXPECT_EQ(before, dialogs().shown().size());
    }
    g_restore.reset();
    Choose(ID_DISKPANEL_RESTORE_DISK);
    EXPECT_TRUE(g_restore);
  }
  EXPECT_EQ(dialogs().shown().front().message, "Partition 1 is in use by the running system (it holds Windows, its "
                                                "boot manager or a page file) and cannot be restored while that "
                                                "system runs.");
}

}  // namespace
