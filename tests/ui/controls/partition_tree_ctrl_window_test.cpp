// The partition tree over a generated machine's disk: check boxes where a
// partition can be chosen (never on an extended partition, a system partition
// with that option, one the image does not hold, or a number above 31),
// real clicks on them in both choice modes, and the partition set answered.
#include <vector>

#include <wx/frame.h>
#include <wx/sizer.h>

#include "storage/partition_mask.h"
#include "support/test_support.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/partition_tree_ctrl.h"
#include "ui/controls/storage_snapshot.h"
#include "ui/support/window/partition_tree_items.h"
#include "ui/support/window/window_test.h"

namespace {

class PartitionTreeWindowTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    uitest::WindowTest::SetUp();
    // Primaries 1 and 2 and an extended partition, numbered 0 as Windows
    // numbers it, with logical drives 3, 4 and 5.
    ASSERT_TRUE(machine.ok());
    ASSERT_EQ(snapshot.Refresh(), 0u);
    ASSERT_EQ(snapshot.disks.size(), 1u);
    ASSERT_EQ(disk.Assign(snapshot.disks[0]), 0u);
    frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxPoint(60, 60), wxSize(460, 240));
    tree = new CPartitionTreeCtrl(frame, 120);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(tree, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Bind(wxEVT_TREE_STATE_IMAGE_CLICK, [this](wxTreeEvent& e) {
      EXPECT_EQ(e.GetId(), 120);
      clicks.push_back(tree->IsChecked(e.GetItem()));
    });
  }

  void Open() {
    frame->Show();
    ASSERT_TRUE(uitest::PumpUntil([this] { return frame->IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
  }

  // The item of partition number n, depth first.
  wxTreeItemId ItemOf(DWORD n) { return uitest::PartitionItem(tree, n); }

  PartitionDesc* Find(DWORD n) {
    for (PartitionDesc& p : disk.Partitions) {
      if (p.Entry.PartitionNumber == n) return &p;
      for (PartitionDesc& c : p.Children) {
        if (c.Entry.PartitionNumber == n) return &c;
      }
    }
    return nullptr;
  }

  // The state image lies just left of the item's text.
  void ClickBox(DWORD n) {
    wxRect text;
    ASSERT_TRUE(tree->GetBoundingRect(ItemOf(n), text, true));
    uitest::Click(tree, wxPoint(text.x - 9, text.y + text.height / 2));
  }

  std::vector<DWORD> WithBoxes() {
    std::vector<DWORD> numbers;
    for (DWORD n : {0u, 1u, 2u, 3u, 4u, 5u, 32u, 33u}) {
      const wxTreeItemId item = ItemOf(n);
      if (item.IsOk() && tree->HasCheckBox(item)) numbers.push_back(n);
    }
    return numbers;
  }

  testsupport::TestMachine machine{"extended", testsupport::Presented::kYes};
  CStorageSnapshot snapshot;
  DiskDesc disk;
  wxFrame* frame = nullptr;
  CPartitionTreeCtrl* tree = nullptr;
  std::vector<bool> clicks;
};

TEST_F(PartitionTreeWindowTest, EveryPartitionButTheExtendedHasABox) {
  tree->SetDisk(&disk, 0);
  Open();
  EXPECT_EQ(tree->GetItemText(tree->GetRootItem()), FormatDiskText(disk));
  EXPECT_EQ(WithBoxes(), (std::vector<DWORD>{1, 2, 3, 4, 5}));
  ASSERT_EQ(Find(0)->Type, PT_EXTENDED);
  EXPECT_EQ(tree->GetItemText(ItemOf(0)), FormatPartitionText(*Find(0)));
  EXPECT_EQ(tree->GetItemParent(ItemOf(4)), ItemOf(0));
  EXPECT_EQ(tree->GetCheckedMask(), 0u);
  EXPECT_EQ(tree->GetFirstChecked(tree->GetRootItem()), nullptr);

  tree->SetDisk(&disk, PartitionMaskBit(2) | PartitionMaskBit(4));
  EXPECT_EQ(tree->GetCheckedMask(), PartitionMaskBit(2) | PartitionMaskBit(4));
  // Depth first: the logical drive inside the extended partition comes first.
  EXPECT_EQ(tree->GetFirstChecked(tree->GetRootItem()), Find(4));
  tree->ApplyMask(tree->GetRootItem(), PartitionMaskBit(1) | PartitionMaskBit(3));
  EXPECT_EQ(tree->GetCheckedMask(), PartitionMaskBit(1) | PartitionMaskBit(3));
  tree->UncheckAll();
  EXPECT_EQ(tree->GetCheckedMask(), 0u);
  tree->ApplyMask(tree->GetRootItem(), PartitionMaskBit(2) | PartitionMaskBit(4));
  uitest::SaveScreenshot(frame, "PartitionTree");
}

TEST_F(PartitionTreeWindowTest, ClicksToggleAndThenReachTheParent) {
  tree->SetDisk(&disk, PartitionMaskBit(1));
  Open();
  ClickBox(3);
  ASSERT_TRUE(uitest::PumpUntil([this] { return clicks.size() == 1; }));
  EXPECT_TRUE(clicks[0]);
  EXPECT_EQ(tree->GetCheckedMask(), PartitionMaskBit(1) | PartitionMaskBit(3));
  ClickBox(1);
  ASSERT_TRUE(uitest::PumpUntil([this] { return clicks.size() == 2; }));
  EXPECT_FALSE(clicks[1]);
  EXPECT_EQ(tree->GetCheckedMask(), PartitionMaskBit(3));
  // The extended partition has no box: nothing happens.
  ClickBox(0);
  uitest::PumpUntilIdle();
  EXPECT_EQ(clicks.size(), 2u);
}

TEST_F(PartitionTreeWindowTest, SingleChoiceLeavesAtMostOneChecked) {
  tree->SetExtraStyle(PARTITIONTREE_SINGLE_CHOICE);
  tree->SetDisk(&disk, PartitionMaskBit(1) | PartitionMaskBit(2));
  Open();
  // The window's own extra style is not the tree's option.
  EXPECT_FALSE(tree->GetExtraStyle() & PARTITIONTREE_SINGLE_CHOICE);
  ClickBox(4);
  ASSERT_TRUE(uitest::PumpUntil([this] { return clicks.size() == 1; }));
  EXPECT_EQ(tree->GetCheckedMask(), PartitionMaskBit(4));
  ClickBox(4);
  ASSERT_TRUE(uitest::PumpUntil([this] { return clicks.size() == 2; }));
  EXPECT_EQ(tree->GetCheckedMask(), 0u);
}

TEST_F(PartitionTreeWindowTest, NoBoxForTheSystemUnsavedOrHighNumbers) {
  Find(2)->System = 1;
  tree->SetExtraStyle(PARTITIONTREE_NO_SYSTEM);
  tree->SetDisk(&disk, PartitionMaskBit(2));
  Open();
  EXPECT_EQ(WithBoxes(), (std::vector<DWORD>{1, 3, 4, 5}));
  tree->ApplyMask(tree->GetRootItem(), 0xFFFFFFFF);
  EXPECT_FALSE(tree->HasCheckBox(ItemOf(2)));
  EXPECT_EQ(tree->GetCheckedMask(), PartitionMaskBit(1) | PartitionMaskBit(3) | PartitionMaskBit(4) |
                                        PartitionMaskBit(5));
  // The system's partition says why it has no box; the others do not.
  EXPECT_EQ(tree->GetItemText(ItemOf(2)), FormatPartitionText(*Find(2)) + " (In use by the system)");
  EXPECT_EQ(tree->GetItemText(ItemOf(1)), FormatPartitionText(*Find(1)));

  // An image that holds partitions 1 and 4 only.
  tree->SetExtraStyle(0);
  tree->m_backedUpSet = PartitionMaskBit(1) | PartitionMaskBit(4);
  tree->SetDisk(&disk, 0);
  EXPECT_EQ(WithBoxes(), (std::vector<DWORD>{1, 4}));
  EXPECT_TRUE(tree->GetItemText(ItemOf(3)).EndsWith(_("(Not backed up)")));
  EXPECT_FALSE(tree->GetItemText(ItemOf(4)).EndsWith(_("(Not backed up)")));
  EXPECT_EQ(tree->GetItemText(ItemOf(0)), FormatPartitionText(*Find(0)));

  // Numbers 32 and 33 would take the bits of the areas outside partitions
  // and of partition 1: they are offered no box and never counted.
  tree->m_backedUpSet = 0;
  Find(4)->Entry.PartitionNumber = 32;
  Find(5)->Entry.PartitionNumber = 33;
  tree->SetDisk(&disk, 0xFFFFFFFF);
  EXPECT_EQ(WithBoxes(), (std::vector<DWORD>{1, 2, 3}));
  EXPECT_EQ(tree->GetCheckedMask(), PartitionMaskBit(1) | PartitionMaskBit(2) | PartitionMaskBit(3));
  tree->ApplyMask(tree->GetRootItem(), PartitionMaskBit(1));
  EXPECT_FALSE(tree->HasCheckBox(ItemOf(33)));
  EXPECT_EQ(tree->GetCheckedMask(), PartitionMaskBit(1));
  uitest::SaveScreenshot(frame, "PartitionTreeHighNumbers");
}

}  // namespace
