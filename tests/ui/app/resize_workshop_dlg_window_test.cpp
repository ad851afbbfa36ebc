// The resize workshop over the MBR disk of a generated machine, driven as a
// user does: its texts and a plan passed in and handed back, the resize
// partition dialog opened by a double click and edited in its spin controls,
// the merge prompt answered OK and Cancel, free space that cannot go below 0,
// a plan the disk restore would refuse refused here, and undo.
#include "ui/app/resize_workshop_dlg.h"

#include <functional>
#include <string>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include "engine/restore_image.h"
#include "engine/create_image.h"
#include "engine/support/restore_machine.h"
#include "engine/support/verify_images.h"
#include "engine/task_displayer.h"
#include "image/image_version_info.h"
#include "support/sfdisk_table.h"
#include "ui/app/resize_partition_dlg.h"
#include "ui/app/trx_util.h"
#include "ui/app/support/modal_driver.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/support/disk_views.h"
#include "ui/support/window/window_test.h"

namespace {

constexpr INT64 kMiB = 1 << 20;

// A partition's place as the preview shows it, in sectors.
struct OracleShown {
  INT64 start, sectors;
};

// Drives a workshop as a user does, on whatever disk a test gives it.
class WorkshopDriver : public uitest::WindowTest {
 protected:
  void OpenFrame() {
    frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxPoint(20, 20), wxSize(900, 620));
    frame->Show();
    ASSERT_TRUE(uitest::PumpUntil([&] { return frame->IsShownOnScreen(); }));
  }

  // Shows the workshop modally for real and runs `inside` in it; `inside`
  // ends it with OK or Cancel.
  int Run(CResizeWorkshopDlg& dlg, const std::function<void()>& inside) {
    workshop = &dlg;
    uitest::WhileModal([&] {
      EXPECT_TRUE(uitest::PumpUntil([&] { return dlg.IsShownOnScreen(); }));
      uitest::PumpUntilIdle();
      inside();
      if (dlg.IsModal()) dlg.EndModal(wxID_ABORT);
    });
    return uitest::ShowModalForReal(dlg);
  }

  CDiskCtrl* DiskControl() { return wxDynamicCast(workshop->FindWindow(140), CDiskCtrl); }
  wxButton* Button(int id) { return wxDynamicCast(workshop->FindWindow(id), wxButton); }
  wxListCtrl* List() { return wxDynamicCast(workshop->FindWindow(143), wxListCtrl); }
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    for (long i = 0; i < List()->GetItemCount(); ++i)
      rows.push_back((List()->GetItemText(i, 0) + " " + List()->GetItemText(i, 1)).ToStdString());
    return rows;
  }
  // The preview's item shown for partition `index` (logical drives too).
  const PartitionViewItem* Item(DWORD index) {
    return FindResizeItem(DiskControl()->m_model->Partitions, index, nullptr, nullptr);
  }
  wxPoint At(const PartitionViewItem* item) { return diskviews::Inside(*item); }
  // The second logical drive: 32 MiB with 11 MiB of free space after it.
  DWORD GrowableDrive() {
    for (const PartitionViewItem& top : DiskControl()->m_model->Partitions) {
      for (size_t i = 0; i + 1 < top.Children.size(); ++i)
        if (top.Children[i].RealPartition.Type == PT_LOGICAL && top.Children[i + 1].RealPartition.Type == 0)
          return top.Children[i].RealPartition.Index;
    }
    return 0;
  }

  // Double-clicks the partition, lets `edit` work in the resize partition
  // dialog and ends that with `end`.
  // `prompt`, when given, answers the message box that follows the dialog.
  void EditPartition(DWORD index, const std::function<void(CResizePartitionDlg&)>& edit, int prompt = 0) {
    const int end = wxID_OK;
    edited = false;
    // The step runs as the dialog starts its modal loop; the edit runs in it.
    dialogs().Then([=](wxDialog& d) {
      auto* dlg = dynamic_cast<CResizePartitionDlg*>(&d);
      EXPECT_NE(dlg, nullptr) << d.GetClassInfo()->GetClassName();
      if (dlg == nullptr) return wxID_CANCEL;
      wxTheApp->CallAfter([=] {
        EXPECT_TRUE(uitest::PumpUntil([&] { return dlg->IsShownOnScreen(); }));
        uitest::PumpUntilIdle();
        edit(*dlg);
        // An edit may end the dialog itself (Return presses OK).
        if (dlg->IsModal()) uitest::Click(dlg->FindWindow(end));
        if (dlg->IsModal()) dlg->EndModal(wxID_ABORT);
        edited = true;
      });
      return wxID_NONE;
    });
    if (prompt != 0) dialogs().Answer(prompt);
    uitest::DoubleClick(DiskControl(), At(Item(index)));
    EXPECT_TRUE(uitest::PumpUntil([&] { return edited; }));
    uitest::PumpUntilIdle();
  }
  static wxSpinCtrl* Spin(wxDialog& dlg, int id) { return wxDynamicCast(dlg.FindWindow(id), wxSpinCtrl); }
  // Types a value into a spin control and leaves it, as a user does.
  static void Type(wxDialog& dlg, int id, int value) {
    wxSpinCtrl* spin = Spin(dlg, id);
    spin->SetFocus();
    uitest::PumpUntilIdle();
    uitest::PressKey('A', wxMOD_CONTROL);
    uitest::TypeText(std::to_string(value).c_str());
    uitest::PressKey(WXK_TAB);
    uitest::PumpUntilIdle();
  }
  // The fields' texts as the user reads them: reading them commits nothing,
  // where GetValue would take a typed number first.
  static ResizeValues ShownTexts(wxDialog& dlg) {
    const auto text = [&](int id) {
      long value = -1;
      if (!Spin(dlg, id)->GetTextValue().ToLong(&value)) value = -1;
      return static_cast<int32_t>(value);
    };
    return {text(141), text(142), text(143)};
  }
  static ResizeValues Shown(wxDialog& dlg) {
    return {Spin(dlg, 141)->GetValue(), Spin(dlg, 142)->GetValue(), Spin(dlg, 143)->GetValue()};
  }

  wxFrame* frame = nullptr;
  CResizeWorkshopDlg* workshop = nullptr;
  bool edited = false;
};

class ResizeWorkshopTest : public WorkshopDriver {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    machine = std::make_unique<diskviews::MachineSnapshot>();
    ASSERT_TRUE(machine->ok());
    OpenFrame();
  }
  void TearDown() override {
    WindowTest::TearDown();
    machine.reset();
  }

  const DiskDesc& Disk() { return machine->Disk(0); }
  // The drive with free space after it gets ext4, which a restore can grow
  // (on the machine it holds no file system).
  void MakeDriveExt() {
    int status = -1;
    const std::string made = testsupport::RunShell("mke2fs -q -F -t ext4 -b 1024 -E offset=$((286720 * 512)) " +
                                                       testsupport::ShellQuote(machine->machine().Image(0)) + " 32768",
                                                   &status, "", testsupport::Errors::kMerge);
    ASSERT_EQ(0, status) << made;
    machine->Refresh();
  }

  std::unique_ptr<diskviews::MachineSnapshot> machine;
};

TEST_F(ResizeWorkshopTest, OpensOnAPlanAndHandsBackTheOneKept) {
  const std::vector<ResizeOperation> plan = {{1, 1, 0x100000, 0x100000, 64 * kMiB, 0, -8 * kMiB},
                                             {2, 2, 0x100000, 0x100000, 8 * kMiB, -8 * kMiB, 0}};
  CResizeWorkshopDlg dlg(&Disk(), Disk().Length, 255, 63, 512, plan, frame);
  EXPECT_EQ(dlg.GetTitle(), "Resize Workshop");
  EXPECT_EQ(dlg.GetName(), "dialog");
  EXPECT_EQ(dlg.GetSize(), frame->GetSize());
  const int result = Run(dlg, [&] {
    bool capacityShown = false;
    for (wxWindow* child : dlg.GetChildren())
      if (auto* text = dynamic_cast<wxStaticText*>(child))
        capacityShown |= text->GetLabel() == "New disk capacity: " + FormatSize(Disk().Length);
    EXPECT_TRUE(capacityShown);
    // The plan in the user's words: a shrink of 8 MiB, a move of 8 MiB
    // towards the start.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"1 Shrink partition 1 by 8 MB", "2 Move partition 2 forwards by 8 MB"}));
    EXPECT_FALSE(Button(141)->IsEnabled());
    EXPECT_TRUE(Button(142)->IsEnabled());
    // The preview shows the plan: partition 2 moved 8 MiB towards the start.
    EXPECT_EQ(Item(2)->RealPartition.Entry.StartingOffset.QuadPart, 133120 * 512LL - 8 * kMiB);
    uitest::SaveScreenshot(&dlg, "ResizeWorkshop.PlanPassedIn");
    uitest::Click(Button(142));
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_TRUE(Button(142)->IsEnabled());
    uitest::Click(Button(wxID_OK));
  });
  EXPECT_EQ(result, wxID_OK);
  ASSERT_EQ(dlg.Operations().size(), 1u);
  EXPECT_EQ(dlg.Operations()[0].sizeChange, -8 * kMiB);
}

// Return in the workshop's list of steps presses OK: the plan comes back.
TEST_F(ResizeWorkshopTest, ReturnInTheListOfStepsKeepsThePlan) {
  const std::vector<ResizeOperation> plan = {{1, 1, 0x100000, 0x100000, 64 * kMiB, 0, -8 * kMiB}};
  CResizeWorkshopDlg dlg(&Disk(), Disk().Length, 255, 63, 512, plan, frame);
  bool closed = false;
  const int result = Run(dlg, [&] {
    wxRect row;
    ASSERT_TRUE(List()->GetItemRect(0, row));
    uitest::Click(List(), wxPoint(row.x + row.width / 2, row.y + row.height / 2));
    uitest::PumpUntilIdle();
    ASSERT_EQ(List(), wxWindow::FindFocus());
    uitest::PressKey(WXK_RETURN);
    uitest::PumpUntilIdle();
    closed = !dlg.IsModal();
  });
  EXPECT_TRUE(closed) << "Return did not press OK";
  EXPECT_EQ(result, wxID_OK);
  ASSERT_EQ(dlg.Operations().size(), 1u);
  EXPECT_EQ(dlg.Operations()[0].sizeChange, -8 * kMiB);
}

TEST_F(ResizeWorkshopTest, TwoUndosEmptyTheListAndCancelKeepsNothing) {
  const std::vector<ResizeOperation> plan = {{1, 1, 0, 0, 64 * kMiB, 0, -8 * kMiB},
                                             {1, 1, 0, 0, 64 * kMiB, 0, -8 * kMiB}};
  std::vector<ResizeOperation> kept = plan;
  dialogs().Then([&](wxDialog& d) {
    workshop = dynamic_cast<CResizeWorkshopDlg*>(&d);
    uitest::WhileModal([&] {
      uitest::PumpUntilIdle();
      EXPECT_EQ(Rows().size(), 2u);
      uitest::Click(Button(142));
      uitest::Click(Button(142));
      EXPECT_TRUE(Rows().empty());
      EXPECT_FALSE(Button(142)->IsEnabled());
      uitest::Click(Button(wxID_CANCEL));
    });
    return wxID_NONE;
  });
  EXPECT_FALSE(RunResizeWorkshop(Disk(), Disk().Length, 255, 63, 512, kept, frame));
  EXPECT_EQ(kept.size(), 2u);
}

TEST_F(ResizeWorkshopTest, GrowsMergeAfterTheirPromptAndCancelChangesNothing) {
  MakeDriveExt();
  CResizeWorkshopDlg dlg(&Disk(), Disk().Length, 255, 63, 512, {}, frame);
  Run(dlg, [&] {
    EXPECT_FALSE(Button(142)->IsEnabled());
    const DWORD drive = GrowableDrive();
    ASSERT_NE(drive, 0u);
    EditPartition(drive, [&](CResizePartitionDlg& p) {
      EXPECT_EQ(p.GetTitle(), wxString::Format("Resize partition %u", drive));
      EXPECT_EQ(Shown(p), (ResizeValues{0, 32, 11}));
      EXPECT_EQ(Spin(p, 142)->GetMin(), 32) << "a drive never shrinks below its size in the image";
      EXPECT_EQ(Spin(p, 142)->GetMax(), 43);
      auto* choice = wxDynamicCast(p.FindWindow(144), wxChoice);
      EXPECT_EQ(choice->GetStringSelection(), "MiB");
      EXPECT_FALSE(choice->IsEnabled());
      Type(p, 142, 34);
      EXPECT_EQ(Shown(p), (ResizeValues{0, 34, 9}));
      uitest::SaveScreenshot(&p, "ResizePartitionDlg.Grown");
    });
    ASSERT_EQ(dlg.Operations().size(), 1u);
    EXPECT_EQ(dlg.Operations()[0].sizeChange, 2 * kMiB);
    EXPECT_EQ(dlg.Operations()[0].partitionOrdinal, drive);
    EXPECT_FALSE(Button(141)->IsEnabled()) << "the refreshed preview has no selection";
    EXPECT_TRUE(Button(142)->IsEnabled());

    // Another grow of the same drive: Cancel to the prompt keeps the plan.
    const int64_t shownStart = Item(drive)->RealPartition.Entry.PartitionLength.QuadPart;
    EditPartition(drive, [&](CResizePartitionDlg& p) { Type(p, 142, 35); }, wxID_CANCEL);
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_EQ(dlg.Operations()[0].sizeChange, 2 * kMiB);
    EXPECT_EQ(Item(drive)->RealPartition.Entry.PartitionLength.QuadPart, shownStart);
    const uitest::ShownDialog prompt = dialogs().shown().back();
    EXPECT_EQ(prompt.style & (wxOK | wxCANCEL | wxICON_QUESTION), wxOK | wxCANCEL | wxICON_QUESTION);
    EXPECT_NE(prompt.message.Find("will be merged with existed operation 1."), wxNOT_FOUND) << prompt.message;

    EditPartition(drive, [&](CResizePartitionDlg& p) { Type(p, 142, 35); }, wxID_OK);
    ASSERT_EQ(dlg.Operations().size(), 1u);
    EXPECT_EQ(dlg.Operations()[0].sizeChange, 3 * kMiB);
    EXPECT_EQ(Rows(), std::vector<std::string>{wxString::Format("1 Grow partition %u by 3 MB", drive).ToStdString()});
    EXPECT_EQ(Item(drive)->RealPartition.Entry.PartitionLength.QuadPart, 35 * kMiB);
    uitest::SaveScreenshot(&dlg, "ResizeWorkshop.Merged");

    // OK without a change adds nothing.
    EditPartition(drive, [](CResizePartitionDlg&) {});
    EXPECT_EQ(dlg.Operations().size(), 1u);
    uitest::Click(Button(wxID_OK));
  });
}

TEST_F(ResizeWorkshopTest, FreeSpaceNeverGoesBelowZero) {
  CResizeWorkshopDlg dlg(&Disk(), Disk().Length, 255, 63, 512, {}, frame);
  Run(dlg, [&] {
    const DWORD drive = GrowableDrive();
    EditPartition(drive, [&](CResizePartitionDlg& p) {
      // More free space before than there is: all of it, and none after.
      Type(p, 141, 40);
      EXPECT_EQ(Shown(p), (ResizeValues{11, 32, 0}));
      // A size past all the free space takes all of it, on both sides.
      Type(p, 142, 50);
      EXPECT_EQ(Shown(p), (ResizeValues{0, 43, 0}));
      Type(p, 142, 32);
      EXPECT_EQ(Shown(p), (ResizeValues{0, 32, 11}));
      Type(p, 143, 5);
      EXPECT_EQ(Shown(p), (ResizeValues{6, 32, 5}));
      EXPECT_EQ(p.Current(), (ResizeValues{6, 32, 5}));
      EXPECT_EQ(p.Current().Total(), p.Initial().Total());
    });
    ASSERT_EQ(dlg.Operations().size(), 1u);
    EXPECT_EQ(dlg.Operations()[0].moveOffset, 6 * kMiB);
    EXPECT_EQ(dlg.Operations()[0].sizeChange, 0);
    uitest::Click(Button(wxID_CANCEL));
  });
}

TEST_F(ResizeWorkshopTest, APlanTheRestoreWouldRefuseIsRefusedHere) {
  // Partition 2 moved past the end of the disk.
  const std::vector<ResizeOperation> plan = {{2, 2, 0, 0, 8 * kMiB, 512 * kMiB, 0}};
  CResizeWorkshopDlg dlg(&Disk(), Disk().Length, 255, 63, 512, plan, frame);
  const int result = Run(dlg, [&] {
    dialogs().Answer(wxID_OK);
    uitest::Click(Button(wxID_OK));
    ASSERT_FALSE(dialogs().shown().empty());
    EXPECT_EQ(dialogs().shown().back().message,
              "The planned partition changes do not fit the destination disk: a partition would lie outside the disk "
              "or over another one.");
    EXPECT_TRUE(dlg.IsModal()) << "the workshop stays open";
    uitest::Click(Button(142));
    uitest::Click(Button(wxID_OK));
  });
  EXPECT_EQ(result, wxID_OK);
  EXPECT_TRUE(dlg.Operations().empty());
}

// A size typed into "New size" counts once the field is left (Tab) or OK is
// pressed, also past the free space after the partition: the rest comes from
// the free space before it, and the other fields and the bar follow.
TEST_F(ResizeWorkshopTest, ATypedSizeCountsWhenTheFieldIsLeftOrOKPressed) {
  MakeDriveExt();
  CResizeWorkshopDlg dlg(&Disk(), Disk().Length, 255, 63, 512, {}, frame);
  Run(dlg, [&] {
    const DWORD drive = GrowableDrive();
    ASSERT_NE(drive, 0u);
    // Moved 8 MiB towards the end first: 8 MiB free before it, none after
    // (the next drive's boot record takes the rest).
    EditPartition(drive, [&](CResizePartitionDlg& p) { Type(p, 141, 8); });
    ASSERT_EQ(Rows(), std::vector<std::string>{wxString::Format("1 Move partition %u backwards by 8 MB", drive).ToStdString()});

    EditPartition(
        drive,
        [&](CResizePartitionDlg& p) {
          EXPECT_EQ(Shown(p), (ResizeValues{8, 32, 0}));
          EXPECT_EQ(Spin(p, 142)->GetMax(), 40);
          wxWindow* bar = wxWindow::FindWindowByName("ResizeCtrl", &p);
          ASSERT_NE(bar, nullptr);
          // 5 MiB from the bar's left end: free space until the partition
          // grows into it.
          const wxPoint probe(11 + (bar->GetClientSize().x - 22) * 5 / 40, bar->GetClientSize().y / 2);
          const wxColour kFree(64, 192, 64), kPartition(0, 128, 255);
          EXPECT_TRUE(uitest::SameColour(uitest::PixelAt(uitest::Snapshot(bar), probe), kFree))
              << uitest::ColourText(uitest::PixelAt(uitest::Snapshot(bar), probe));
          Type(p, 142, 36);
          EXPECT_EQ(Shown(p), (ResizeValues{4, 36, 0}));
          EXPECT_TRUE(uitest::SameColour(uitest::PixelAt(uitest::Snapshot(bar), probe), kPartition))
              << uitest::ColourText(uitest::PixelAt(uitest::Snapshot(bar), probe));
          uitest::SaveScreenshot(&p, "ResizePartitionDlg.GrownIntoTheSpaceBefore");
        },
        wxID_OK);
    EXPECT_EQ(Rows(), std::vector<std::string>{wxString::Format("1 Move partition %u backwards by 4 MB, Grow "
                                                                "partition %u by 4 MB",
                                                                drive, drive)
                                                   .ToStdString()});

    // Again from the move alone, the size typed and OK pressed without
    // leaving the field.
    uitest::Click(Button(142));
    ASSERT_TRUE(Rows().empty());
    EditPartition(drive, [&](CResizePartitionDlg& p) { Type(p, 141, 8); });
    EditPartition(
        drive,
        [&](CResizePartitionDlg& p) {
          EXPECT_EQ(Shown(p), (ResizeValues{8, 32, 0}));
          wxSpinCtrl* size = Spin(p, 142);
          size->SetFocus();
          uitest::PumpUntilIdle();
          uitest::PressKey('A', wxMOD_CONTROL);
          uitest::TypeText("36");
          uitest::PumpUntilIdle();
        },
        wxID_OK);
    EXPECT_EQ(Rows(), std::vector<std::string>{wxString::Format("1 Move partition %u backwards by 4 MB, Grow "
                                                                "partition %u by 4 MB",
                                                                drive, drive)
                                                   .ToStdString()});
    EXPECT_EQ(Item(drive)->RealPartition.Entry.PartitionLength.QuadPart, 36 * kMiB);
    uitest::Click(Button(wxID_CANCEL));
  });
}

// A number typed into "New size" and never stepped with the arrows counts
// however the user goes on: OK clicked or Enter pressed in the field, which
// presses OK, or Tab; one past the room there is takes all of it, 158 as
// much as 50, the free space before the partition too once none is left
// after it.
TEST_F(ResizeWorkshopTest, ATypedSizeCountsHoweverTheUserGoesOn) {
  MakeDriveExt();
  const struct {
    const char* what;
    const char* typed;
    int key;    // 0: OK clicked with the mouse, the field never left
    int moved;  // MiB the partition was moved towards the end first
    ResizeValues shown;
    int grown;  // MiB
  } cases[] = {
      {"158 and OK", "158", 0, 0, {0, 43, 0}, 11},
      {"158 and Enter", "158", WXK_RETURN, 0, {0, 43, 0}, 11},
      {"36 and Enter", "36", WXK_RETURN, 0, {0, 36, 7}, 4},
      {"158 and Enter after a move", "158", WXK_RETURN, 8, {0, 40, 0}, 8},
      {"36 and Tab", "36", WXK_TAB, 0, {0, 36, 7}, 4},
      {"36 and OK", "36", 0, 0, {0, 36, 7}, 4},
      {"158 and OK after a move", "158", 0, 8, {0, 40, 0}, 8},
      {"158 and Tab after a move", "158", WXK_TAB, 8, {0, 40, 0}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CResizeWorkshopDlg dlg(&Disk(), Disk().Length, 255, 63, 512, {}, frame);
    Run(dlg, [&] {
      const DWORD drive = GrowableDrive();
      ASSERT_NE(drive, 0u);
      // The next drive's boot record takes the 3 MiB after a move of 8.
      if (c.moved != 0) EditPartition(drive, [&](CResizePartitionDlg& p) { Type(p, 141, c.moved); });
      EditPartition(drive, [&](CResizePartitionDlg& p) {
        wxSpinCtrl* size = Spin(p, 142);
        // Into the field with the mouse, its text selected and typed over.
        uitest::Click(size, wxPoint(size->GetSize().x / 4, size->GetSize().y / 2));
        uitest::PumpUntilIdle();
        uitest::PressKey('A', wxMOD_CONTROL);
        uitest::TypeText(c.typed);
        uitest::PumpUntilIdle();
        if (c.key == 0) return;
        uitest::PressKey(c.key);
        uitest::PumpUntilIdle();
        if (c.key == WXK_RETURN) {
          EXPECT_FALSE(p.IsModal()) << "Return did not press OK";
          return;
        }
        EXPECT_EQ(Shown(p), c.shown);
        wxWindow* bar = wxWindow::FindWindowByName("ResizeCtrl", &p);
        ASSERT_NE(bar, nullptr);
        // Half a MiB inside the partition's new end, free space before: the
        // bar spans the MiB between its ends, 11 pixels in from each side.
        const int span = bar->GetClientSize().x - 22;
        const int total = static_cast<int>(c.shown.Total());
        const wxPoint probe(11 + span * (2 * c.shown.size - 1) / (2 * total), bar->GetClientSize().y / 2);
        const wxColour kPartition(0, 128, 255);
        const wxColour seen = uitest::PixelAt(uitest::Snapshot(bar), probe);
        EXPECT_TRUE(uitest::SameColour(seen, kPartition)) << uitest::ColourText(seen);
        // Not before: taking the picture reads the fields, the typed one too.
        uitest::SaveScreenshot(&p, "ResizePartitionDlg.Typed" + std::to_string(&c - cases));
      }, c.moved != 0 ? wxID_OK : 0);  // the merge prompt
      EXPECT_EQ(Rows(), std::vector<std::string>{wxString::Format("1 Grow partition %u by %d MB", drive, c.grown)
                                                      .ToStdString()});
      EXPECT_EQ(Item(drive)->RealPartition.Entry.PartitionLength.QuadPart, c.shown.size * kMiB);
      uitest::Click(Button(wxID_CANCEL));
    });
    // A prompt that never came would answer the next case's dialog.
    if (HasFailure()) break;
  }
}

// A number typed into any field moves the other two and the bar as it is
// typed, before the field is left; Tab then keeps what it shows. The drive
// with room after it: 32 MiB with 11 MiB free after it, none before.
TEST_F(ResizeWorkshopTest, TheOtherFieldsFollowEveryChangeOfATypedField) {
  MakeDriveExt();
  const struct {
    const char* what;
    int field;
    const char* typed;
    ResizeValues shown;
  } cases[] = {
      {"new size 36", 142, "36", {0, 36, 7}},
      {"free space following 5", 143, "5", {6, 32, 5}},
      {"free space preceding 4", 141, "4", {4, 32, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CResizeWorkshopDlg dlg(&Disk(), Disk().Length, 255, 63, 512, {}, frame);
    Run(dlg, [&] {
      const DWORD drive = GrowableDrive();
      ASSERT_NE(drive, 0u);
      EditPartition(drive, [&](CResizePartitionDlg& p) {
        EXPECT_EQ(ShownTexts(p), (ResizeValues{0, 32, 11}));
        wxSpinCtrl* spin = Spin(p, c.field);
        uitest::Click(spin, wxPoint(spin->GetSize().x / 4, spin->GetSize().y / 2));
        uitest::PumpUntilIdle();
        uitest::PressKey('A', wxMOD_CONTROL);
        uitest::TypeText(c.typed);
        uitest::PumpUntilIdle();
        EXPECT_EQ(ShownTexts(p), c.shown) << "while the field is typed in";
        wxWindow* bar = wxWindow::FindWindowByName("ResizeCtrl", &p);
        ASSERT_NE(bar, nullptr);
        // Half a MiB inside the partition's end as typed: the partition's
        // colour, the bar spanning the MiB between its ends 11 pixels in.
        const int span = bar->GetClientSize().x - 22;
        const int total = static_cast<int>(c.shown.Total());
        const int end = c.shown.before + c.shown.size;
        const wxPoint probe(11 + span * (2 * end - 1) / (2 * total), bar->GetClientSize().y / 2);
        const wxColour seen = uitest::PixelAt(uitest::Snapshot(bar), probe);
        EXPECT_TRUE(uitest::SameColour(seen, wxColour(0, 128, 255))) << uitest::ColourText(seen);
        uitest::PressKey(WXK_TAB);
        uitest::PumpUntilIdle();
        EXPECT_EQ(ShownTexts(p), c.shown) << "once the field is left with Tab";
        uitest::SaveScreenshot(&p, std::string("ResizePartitionDlg.FollowsTyping") + std::to_string(&c - cases));
      });
      EXPECT_EQ(Item(drive)->RealPartition.Entry.PartitionLength.QuadPart, c.shown.size * kMiB);
      uitest::Click(Button(wxID_CANCEL));
    });
    if (HasFailure()) break;
  }
}

// A grow the restore could not make is refused with its reason, the plan as
// it was: the file systems of the diskmap disk's first partition (FAT32) and
// of the drive with room after it before it holds one.
TEST_F(ResizeWorkshopTest, AGrowOfAFileSystemTheRestoreCannotGrowIsRefused) {
  CResizeWorkshopDlg dlg(&Disk(), Disk().Length, 255, 63, 512, {}, frame);
  Run(dlg, [&] {
    const DWORD drive = GrowableDrive();
    EditPartition(drive, [&](CResizePartitionDlg& p) { Type(p, 142, 36); }, wxID_OK);
    ASSERT_FALSE(dialogs().shown().empty());
    EXPECT_EQ(dialogs().shown().back().message,
              wxString::Format("The restore cannot grow partition %u (file system: Unknown). Only partitions that "
                               "hold an NTFS or ext file system can be made larger.",
                               drive));
    EXPECT_EQ(dialogs().shown().back().style & wxICON_ERROR, wxICON_ERROR);
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(Item(drive)->RealPartition.Entry.PartitionLength.QuadPart, 32 * kMiB);
    uitest::Click(Button(wxID_CANCEL));
  });
  // A plan passed in that grows the FAT32 partition is refused on OK.
  const std::vector<ResizeOperation> plan = {{1, 1, 0x100000, 0x100000, 64 * kMiB, 0, 4 * kMiB}};
  CResizeWorkshopDlg passed(&Disk(), Disk().Length + 64 * kMiB, 255, 63, 512, plan, frame);
  Run(passed, [&] {
    dialogs().Answer(wxID_OK);
    uitest::Click(Button(wxID_OK));
    EXPECT_EQ(dialogs().shown().back().message,
              "The restore cannot grow partition 1 (file system: FAT32). Only partitions that hold an NTFS or ext "
              "file system can be made larger.");
    EXPECT_TRUE(passed.IsModal()) << "the workshop stays open";
    uitest::Click(Button(wxID_CANCEL));
  });
}

TEST_F(ResizeWorkshopTest, ADoubleClickOnAGapOpensNothing) {
  CResizeWorkshopDlg dlg(&Disk(), Disk().Length, 255, 63, 512, {}, frame);
  Run(dlg, [&] {
    const PartitionViewItem& end = DiskControl()->m_model->Partitions.back();
    ASSERT_EQ(end.RealPartition.Type, PT_UNALLOCATED);
    uitest::DoubleClick(DiskControl(), At(&end));
    uitest::PumpUntilIdle();
    EXPECT_FALSE(Button(141)->IsEnabled());
    uitest::Click(DiskControl(), At(Item(1)));
    EXPECT_TRUE(Button(141)->IsEnabled());
    uitest::Click(Button(wxID_CANCEL));
  });
}

// A plan made in the workshop on an image of the restore tests' GPT disk,
// replayed by the disk restore onto the larger blank disk: the disk ends as
// the workshop showed it, and its file systems check clean.
class ResizeWorkshopRestoreTest : public WorkshopDriver {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(machine.Make()) << machine.log;
    OpenFrame();
    InitDiskMapResources();
  }
  void TearDown() override {
    WindowTest::TearDown();
    FreeDiskMapResources();
    g_TaskDisplayer = nullptr;
  }

  restoretest::RestoreMachine machine;
};

TEST_F(ResizeWorkshopRestoreTest, APlanMadeHereIsWhatTheRestoreMakes) {
  using namespace restoretest;
  CreateImageParams backup;
  backup.diskNumber = GPT_SOURCE;
  backup.imagePath = machine.Wide("workshop.hpi");
  verifytest::RecordingDisplayer shown;
  g_TaskDisplayer = &shown;
  ASSERT_EQ(CreateDiskImage(backup), 0u);
  ImageBackupInfo info;
  ASSERT_EQ(HbxImageGetVersionInfo(backup.imagePath.c_str(), &info), 0u);
  DiskDesc disk;
  ASSERT_EQ(TrxBackupStorageToDisk(disk, info), 0u);
  ASSERT_EQ(disk.Partitions.size(), 3u);
  // As the restore wizard hands it over: with the file systems it holds.
  ASSERT_EQ(TrxReadImageFileSystems(disk, backup.imagePath.c_str(), 0, nullptr), 0u);
  machine.Blank(GPT_LARGER);
  const UINT64 capacity = 64 * kMiB;

  // The ext4 partition moved 16 MiB up, then NTFS grown by 4 MiB into the
  // room it left.
  std::vector<OracleShown> preview;
  CResizeWorkshopDlg dlg(&disk, capacity, 255, 63, 512, {}, frame);
  ASSERT_EQ(Run(dlg, [&] {
              EditPartition(3, [&](CResizePartitionDlg& p) {
                EXPECT_EQ(Shown(p), (ResizeValues{0, 8, 38})) << "the GPT tail is no free space";
                Type(p, 141, 16);
              });
              EditPartition(2, [&](CResizePartitionDlg& p) {
                EXPECT_EQ(Shown(p), (ResizeValues{0, 8, 16}));
                Type(p, 142, 12);
              });
              for (DWORD index : {1u, 2u, 3u}) {
                const PARTITION_INFORMATION_EX& e = Item(index)->RealPartition.Entry;
                preview.push_back({e.StartingOffset.QuadPart / 512, e.PartitionLength.QuadPart / 512});
              }
              uitest::SaveScreenshot(&dlg, "ResizeWorkshop.PlannedForRestore");
              uitest::Click(Button(wxID_OK));
            }),
            wxID_OK);
  ASSERT_EQ(dlg.Operations().size(), 2u);

  DiskRestoreParams params;
  params.imagePath = backup.imagePath;
  params.destinationDisk = GPT_LARGER;
  params.sourcePartitionSet = 0x8000FFFF;
  params.plannedChanges = dlg.Operations();
  ASSERT_EQ(RestoreImageToDisk(params), 0u);
  g_TaskDisplayer = nullptr;

  const testsupport::OracleTable table = testsupport::SfdiskTable(machine.Image(GPT_LARGER));
  ASSERT_EQ(table.partitions.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<INT64>(table.partitions[i].start), preview[i].start);
    EXPECT_EQ(static_cast<INT64>(table.partitions[i].size), preview[i].sectors);
  }
  EXPECT_EQ(preview[2].start, 67584);
  EXPECT_EQ(preview[1].sectors, 24576);
  const char* kinds[] = {"fat", "ntfs", "ext"};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ("", CheckFileSystem(machine, GPT_LARGER, kinds[i], preview[i].start, preview[i].sectors)) << kinds[i];
}

}  // namespace

