// The "Disks" page on a generated machine (an MBR disk with an extended
// partition, a GPT disk, a blank disk): its caption and map, the context
// menu for each kind of map item, and the records its four entries hand to
// the backup and restore flows.
#include "ui/app/disk_panel.h"

#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <memory>
#include <optional>
#include <vector>

#include "ui/app/job_flows.h"
#include "ui/controls/disk_map_panel.h"
#include "ui/controls/support/disk_views.h"
#include "ui/support/window/window_test.h"

namespace {

using namespace diskviews;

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
    machine_ = std::make_unique<MachineSnapshot>();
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
  wxPoint At(const PartitionViewItem& item) const { return Inside(item); }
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
    i.RealPartition.Index = number;
    return i;
  };
  const std::vector<int> all = {ID_DISKPANEL_BACKUP_DISK, ID_DISKPANEL_BACKUP_PARTITION, 0,
                                ID_DISKPANEL_RESTORE_DISK, ID_DISKPANEL_RESTORE_PARTITION};
  // A partition set has no bit for 32 and above: no partition entries there.
  const std::vector<int> diskOnly = {ID_DISKPANEL_BACKUP_DISK, 0, ID_DISKPANEL_RESTORE_DISK};
  const struct {
    const char* what;
    PartitionViewItem item;
    std::vector<int> ids;
  } cases[] = {
      {"gap", item(PT_UNALLOCATED, 0), {ID_DISKPANEL_RESTORE_DISK}},
      {"primary 1", item(PT_PRIMARY, 1), all},
      {"logical 5", item(PT_LOGICAL, 5), all},
      {"partition 0", item(PT_PRIMARY, 0), all},
      {"partition 31", item(PT_LOGICAL, 31), all},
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
  DiskViewModel& mbr = g_DiskMap->Models[0];
  PartitionViewItem& system = mbr.Partitions[0];
  PartitionViewItem& logical = mbr.Partitions[2].Children[0];
  PartitionViewItem& gpt = g_DiskMap->Models[1].Partitions[1];
  PartitionViewItem& blank = g_DiskMap->Models[2].Partitions[0];
  ASSERT_EQ(system.RealPartition.Index, 1u);
  ASSERT_EQ(logical.RealPartition.Type, PT_LOGICAL);
  ASSERT_EQ(blank.RealPartition.Type, PT_UNALLOCATED);

  for (PartitionViewItem* item : {&system, &logical, &gpt, &blank}) {
    uitest::Click(map_, At(*item));
    ASSERT_EQ(map_->GetSelectedItem(), item);
    const DWORD number = item->RealPartition.Index;
    const DWORD bit = number == 0 ? 0 : 1u << (number - 1);
    SCOPED_TRACE(testing::Message() << "disk " << item->DiskNumber << " partition " << number);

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

  // A partition number without a bit starts no flow rather than the whole
  // disk's.
  system.RealPartition.Index = 32;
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
  EXPECT_EQ(g_backup->PartitionSet, 1u << (logical.RealPartition.Index - 1));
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

}  // namespace
