// The disk control with the MBR disk of a generated machine, driven with
// real input: a disk given before the control has a size, clicks on boxes,
// gaps and the extended partition's frame with their events, a right press
// that leaves the control, the four-entry legend, and the tips that the
// timer takes away again.
#include "ui/controls/disk_ctrl.h"

#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ui/controls/display_texts.h"
#include "ui/controls/support/disk_views.h"
#include "ui/support/window/window_test.h"

namespace {

using namespace std::chrono_literals;
using namespace diskviews;
using uitest::ColourText;
using uitest::PixelAt;
using uitest::SameColour;

struct Click {
  wxEventType type;
  int x, y, id;
  wxObject* object;
  PartitionViewItem* selected;
};

bool Logged(const std::string& text) {
  for (const uitest::LogRecord& r : uitest::LoggedMessages())
    if (r.text.find(text) != std::string::npos) return true;
  return false;
}

class DiskCtrlTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    machine_ = std::make_unique<MachineSnapshot>();
    ASSERT_TRUE(machine_->ok());
  }
  void TearDown() override {
    WindowTest::TearDown();
    machine_.reset();
  }

  // A frame with the control at `width`, the MBR disk given to it before
  // the frame is shown.
  void Open(int width) {
    frame_ = new wxFrame(nullptr, wxID_ANY, "Disk", wxPoint(40, 40), wxSize(width + 20, 200));
    ctrl_ = new CDiskCtrl(frame_, 4321, "diskctrl");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(ctrl_, 1, wxEXPAND | wxALL, 10);
    frame_->SetSizer(sizer);
    for (const auto& type : {EVT_DISKCTRL_LCLICK, EVT_DISKCTRL_RCLICK, EVT_DISKCTRL_LDCLICK}) {
      frame_->Bind(type, [this](CDiskCtrlEvent& e) {
        clicks_.push_back({e.GetEventType(), e.X, e.Y, e.GetId(), e.GetEventObject(), ctrl_->m_selectedItem});
      });
    }
    // No size event has reached the control yet: the model waits for one.
    EXPECT_TRUE(ctrl_->SetDisk(&machine_->Disk(0), 0));
    ASSERT_NE(ctrl_->m_model, nullptr);
    EXPECT_TRUE(ctrl_->m_model->Partitions[0].Rect.IsEmpty());
    frame_->Show();
    ASSERT_TRUE(uitest::PumpUntil([this] { return frame_->IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
    uitest::Snapshot(ctrl_);
  }

  PartitionViewItem& Top(size_t i) { return ctrl_->m_model->Partitions[i]; }
  PartitionViewItem& Extended() { return Top(2); }
  wxPoint OnFrame() { return wxPoint(Extended().Rect.x + 2, Extended().Rect.y + 60); }
  const PartitionLabel* FindCut() { return FindCutLabel(ctrl_->m_model->Partitions); }
  // The pointer on `at` until a tip shows there; the timer may just have
  // taken one away, and then the next motion is skipped.
  bool TipAt(const wxPoint& at) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      uitest::MovePointer(ctrl_, at + wxPoint(attempt % 2, 0));
      if (uitest::PumpUntil([this] { return !Tips(ctrl_).empty(); }, 1500ms)) return true;
    }
    return false;
  }

  std::unique_ptr<MachineSnapshot> machine_;
  wxFrame* frame_ = nullptr;
  CDiskCtrl* ctrl_ = nullptr;
  std::vector<Click> clicks_;
};

TEST_F(DiskCtrlTest, ShowsTheDiskAsOneBarWithAFourEntryLegend) {
  Open(640);
  const wxSize client = ctrl_->GetClientSize();
  EXPECT_EQ(ctrl_->m_model->BarRect, wxRect(5, 5, client.x - 10, 120));
  EXPECT_EQ(ctrl_->m_model->HeaderRect, wxRect(5, 5, client.x - 10, 24));
  EXPECT_EQ(ctrl_->m_model->Weight, 1.0);
  EXPECT_EQ(ctrl_->GetBestSize(), wxSize(300, 165));
  const wxImage shown = uitest::Snapshot(ctrl_);
  const wxRect p = Top(0).Rect;
  const wxRect e = Extended().Rect;
  const wxRect l = Extended().Children[0].Rect;
  EXPECT_TRUE(SameColour(PixelAt(shown, p.x + 10, p.y + 5), kPrimary)) << ColourText(PixelAt(shown, p.x + 10, p.y + 5));
  EXPECT_TRUE(SameColour(PixelAt(shown, e.x + 2, e.y + 60), kExtended));
  EXPECT_TRUE(SameColour(PixelAt(shown, l.x + 10, l.y + 5), kLogical));
  // The legend at y 130: four swatches one step apart, no "Used space".
  wxClientDC fontDc(ctrl_);
  fontDc.SetFont(ctrl_->GetFont());
  const int step = DiskLegendStep(fontDc);
  const wxColour swatches[] = {kUnallocated, kPrimary, kExtended, kLogical};
  const int y = 130 + 2 + (30 - 4 - 10) / 2 + 5;
  for (int i = 0; i < 4; ++i) {
    const wxPoint at(5 + 2 + step * i + 5, y);
    EXPECT_TRUE(SameColour(PixelAt(shown, at), swatches[i])) << i << ": " << ColourText(PixelAt(shown, at));
  }
  EXPECT_TRUE(SameColour(PixelAt(shown, 5 + 2 + step * 4 + 5, y), uitest::SystemColour(wxSYS_COLOUR_3DFACE)));
  uitest::SaveScreenshot(frame_, "DiskCtrl.MbrDisk");

  // No disk: only the background.
  EXPECT_TRUE(ctrl_->SetDisk(nullptr, 0));
  EXPECT_EQ(ctrl_->m_model, nullptr);
  const wxImage empty = uitest::Snapshot(ctrl_);
  EXPECT_TRUE(SameColour(PixelAt(empty, p.x + 10, p.y + 5), uitest::SystemColour(wxSYS_COLOUR_3DFACE)));
}

TEST_F(DiskCtrlTest, ClicksSelectAndReportWhatTheyHit) {
  Open(640);
  PartitionViewItem& extended = Extended();
  PartitionViewItem& inner = extended.Children[2];  // the gap between the logical drives
  PartitionViewItem& end = Top(3);                  // the free space at the disk's end
  ASSERT_EQ(inner.RealPartition.Type, PT_UNALLOCATED);
  ASSERT_EQ(end.RealPartition.Type, PT_UNALLOCATED);

  // The 5-px frame of the extended partition selects it.
  uitest::Click(ctrl_, OnFrame());
  ASSERT_EQ(clicks_.size(), 1u);
  EXPECT_EQ(clicks_[0].type, wxEventType(EVT_DISKCTRL_LCLICK));
  EXPECT_EQ(wxPoint(clicks_[0].x, clicks_[0].y), OnFrame());
  EXPECT_EQ(clicks_[0].id, 4321);
  EXPECT_EQ(clicks_[0].object, ctrl_);
  EXPECT_EQ(clicks_[0].selected, &extended);
  EXPECT_TRUE(extended.Highlighted);
  const wxImage marked = uitest::Snapshot(ctrl_);
  EXPECT_TRUE(SameColour(PixelAt(marked, extended.Rect.x + 2, extended.Rect.y + 2), kHighlight));

  // A right click there selects nothing and says nothing.
  uitest::Click(ctrl_, OnFrame(), wxMOUSE_BTN_RIGHT);
  EXPECT_EQ(clicks_.size(), 1u);
  EXPECT_EQ(ctrl_->m_selectedItem, nullptr);
  EXPECT_FALSE(extended.Highlighted);

  // Gaps answer both buttons.
  uitest::Click(ctrl_, Inside(inner), wxMOUSE_BTN_RIGHT);
  ASSERT_EQ(clicks_.size(), 2u);
  EXPECT_EQ(clicks_[1].type, wxEventType(EVT_DISKCTRL_RCLICK));
  EXPECT_EQ(clicks_[1].selected, &inner);
  uitest::Click(ctrl_, Inside(end));
  ASSERT_EQ(clicks_.size(), 3u);
  EXPECT_EQ(clicks_[2].type, wxEventType(EVT_DISKCTRL_LCLICK));
  EXPECT_EQ(clicks_[2].selected, &end);
  EXPECT_FALSE(inner.Highlighted);
  const wxImage gap = uitest::Snapshot(ctrl_);
  EXPECT_TRUE(SameColour(PixelAt(gap, end.Rect.x + 2, end.Rect.y + 11), kHighlight));

  // The selected item clicked again is reported again.
  uitest::Click(ctrl_, Inside(end));
  ASSERT_EQ(clicks_.size(), 4u);
  EXPECT_EQ(clicks_[3].selected, &end);

  // A double click.
  PartitionViewItem& logical = extended.Children[0];
  uitest::DoubleClick(ctrl_, Inside(logical));
  ASSERT_FALSE(clicks_.empty());
  EXPECT_EQ(clicks_.back().type, wxEventType(EVT_DISKCTRL_LDCLICK));
  EXPECT_EQ(clicks_.back().selected, &logical);

  // Outside every box: no selection, no event.
  const size_t before = clicks_.size();
  uitest::Click(ctrl_, wxPoint(3, 3));
  EXPECT_EQ(ctrl_->m_selectedItem, nullptr);
  EXPECT_EQ(clicks_.size(), before);
}

TEST_F(DiskCtrlTest, ARightPressLeavingTheControlSendsNothingOnRelease) {
  Open(640);
  const wxPoint on = Inside(Top(0));
  wxUIActionSimulator simulator;
  uitest::MovePointer(ctrl_, on);
  ASSERT_TRUE(simulator.MouseDown(wxMOUSE_BTN_RIGHT));
  uitest::PumpUntilIdle();
  uitest::MovePointer(ctrl_, wxPoint(on.x, -30));
  uitest::MovePointer(ctrl_, on);
  ASSERT_TRUE(simulator.MouseUp(wxMOUSE_BTN_RIGHT));
  uitest::PumpUntilIdle();
  EXPECT_TRUE(clicks_.empty());
  EXPECT_EQ(ctrl_->m_selectedItem, nullptr);

  // Away from the first press, so that the toolkit does not take the two
  // for a double click.
  uitest::Click(ctrl_, on + wxPoint(20, 0), wxMOUSE_BTN_RIGHT);
  ASSERT_EQ(clicks_.size(), 1u);
  EXPECT_EQ(clicks_[0].type, wxEventType(EVT_DISKCTRL_RCLICK));
  EXPECT_EQ(clicks_[0].selected, &Top(0));
}

TEST_F(DiskCtrlTest, ATipOverACutLabelGoesOnTheSecondTimerTick) {
  Open(300);  // narrow: labels are cut
  const PartitionLabel* cut = FindCut();
  ASSERT_NE(cut, nullptr);
  const wxString text = cut->Text;
  const wxPoint row(cut->Rect.x + cut->Rect.width / 2, cut->Rect.y + cut->Rect.height / 2);
  uitest::MovePointer(ctrl_, row);
  ASSERT_TRUE(uitest::PumpUntil([this] { return !Tips(ctrl_).empty(); })) << "no tip over " << text;
  EXPECT_EQ(Tips(ctrl_)[0]->GetScreenPosition(), ctrl_->ClientToScreen(cut->Rect.GetTopLeft()));

  // Between one and two seconds: still there after half a second, gone
  // within three.
  uitest::PumpFor(500ms);
  EXPECT_EQ(Tips(ctrl_).size(), 1u);
  ASSERT_TRUE(uitest::PumpUntil([this] { return Tips(ctrl_).empty(); }, 3s)) << "the timer left the tip";
  EXPECT_TRUE(Logged("Auto-delete tip: " + text.ToStdString()));

  // The next motion is skipped, the one after shows the tip again.
  uitest::MovePointer(ctrl_, row + wxPoint(1, 0));
  uitest::PumpFor(200ms);
  EXPECT_TRUE(Tips(ctrl_).empty());
  EXPECT_TRUE(Logged("OnMotion skipped just after tip windows auto deleted"));
  uitest::MovePointer(ctrl_, row + wxPoint(2, 0));
  EXPECT_TRUE(uitest::PumpUntil([this] { return !Tips(ctrl_).empty(); })) << "no tip after the skipped motion";
}

TEST_F(DiskCtrlTest, ClicksOnACutLabelReachTheControlUnderItsTip) {
  Open(300);
  const struct {
    int button;
    wxEventType type;
  } clicks[] = {{wxMOUSE_BTN_LEFT, EVT_DISKCTRL_LCLICK}, {wxMOUSE_BTN_RIGHT, EVT_DISKCTRL_RCLICK}};
  for (const auto& click : clicks) {
    // The disk shown afresh: nothing selected.
    EXPECT_TRUE(ctrl_->SetDisk(&machine_->Disk(0), 0));
    uitest::Snapshot(ctrl_);
    const CutLabel cut = diskviews::FindCut(ctrl_->m_model->Partitions);
    ASSERT_NE(cut.item, nullptr);
    const wxPoint on = OnLabel(*cut.label);
    clicks_.clear();
    ASSERT_TRUE(TipAt(on)) << "no tip over " << cut.label->Text;
    // The tip shows the whole text over the cut one, under the pointer.
    EXPECT_TRUE(Tips(ctrl_)[0]->GetScreenRect().Contains(ctrl_->ClientToScreen(on)));
    uitest::SaveScreenshot(Tips(ctrl_)[0], "DiskCtrl.CutLabelTip");
    wxUIActionSimulator simulator;
    ASSERT_TRUE(simulator.MouseClick(click.button));
    uitest::PumpUntilIdle();
    ASSERT_EQ(clicks_.size(), 1u) << "button " << click.button;
    EXPECT_EQ(clicks_[0].type, click.type);
    EXPECT_EQ(clicks_[0].selected, cut.item);
    EXPECT_LE(std::abs(clicks_[0].x - on.x), 1);
    EXPECT_EQ(clicks_[0].y, on.y);
    // The box is marked, and the tip went as the button went down.
    const wxImage shown = uitest::Snapshot(ctrl_);
    const wxPoint mark(cut.item->Rect.x + 2, cut.item->Rect.y + 11);
    EXPECT_TRUE(SameColour(PixelAt(shown, mark), kHighlight)) << ColourText(PixelAt(shown, mark));
    EXPECT_EQ(TipWindows(ctrl_), 0u);
  }
}

TEST_F(DiskCtrlTest, ATipGoesWhenThePointerLeavesItsRowOrTheControl) {
  Open(300);
  const CutLabel cut = diskviews::FindCut(ctrl_->m_model->Partitions);
  ASSERT_NE(cut.item, nullptr);
  const wxPoint on = OnLabel(*cut.label);
  const struct {
    const char* where;
    wxPoint to;
  } moves[] = {
      {"below the rows of the same box", Inside(*cut.item)},
      {"the frame's margin beside the control", wxPoint(-5, on.y)},
      {"outside the window", wxPoint(ctrl_->GetSize().x + 60, on.y)},
  };
  for (const auto& move : moves) {
    ASSERT_TRUE(TipAt(on)) << move.where;
    uitest::ClearLog();
    uitest::MovePointer(ctrl_, move.to);
    EXPECT_TRUE(uitest::PumpUntil([this] { return TipWindows(ctrl_) == 0; }, 3s)) << move.where << ": the tip stayed";
    // Taken away by the pointer, not by the timer.
    EXPECT_FALSE(Logged("Auto-delete tip")) << move.where;
    uitest::MovePointer(ctrl_, wxPoint(2, 2));
  }
}

TEST_F(DiskCtrlTest, ANewDiskTakesTheOldModelsTipAway) {
  Open(300);
  const PartitionLabel* cut = FindCut();
  ASSERT_NE(cut, nullptr);
  for (const DiskDesc* next : {&machine_->Disk(1), static_cast<const DiskDesc*>(nullptr)}) {
    ASSERT_TRUE(TipAt(OnLabel(*cut)));
    EXPECT_TRUE(ctrl_->SetDisk(next, 0));
    uitest::PumpUntilIdle();
    EXPECT_EQ(TipWindows(ctrl_), 0u) << (next ? "another disk" : "no disk");
    uitest::MovePointer(ctrl_, wxPoint(2, 2));
    EXPECT_TRUE(ctrl_->SetDisk(&machine_->Disk(0), 0));
    uitest::Snapshot(ctrl_);
    cut = FindCut();
    ASSERT_NE(cut, nullptr);
  }
}

TEST_F(DiskCtrlTest, TheExtendedFrameTipFollowsThePointer) {
  Open(640);
  const wxPoint first = OnFrame();
  ASSERT_TRUE(TipAt(first));
  // Down the frame's left band, then along its top band.
  const wxPoint along[] = {first + wxPoint(0, 12), first + wxPoint(0, 30),
                           wxPoint(Extended().Rect.x + 40, Extended().Rect.y + 2)};
  for (const wxPoint& at : along) {
    ASSERT_TRUE(ctrl_->HitTestBorder(at.x, at.y));
    uitest::MovePointer(ctrl_, at);
    const wxPoint beside = ctrl_->ClientToScreen(at) + wxPoint(16, 0);
    EXPECT_TRUE(uitest::PumpUntil([&] { return Tips(ctrl_).size() == 1 && Tips(ctrl_)[0]->GetScreenPosition() == beside; }, 2s))
        << "pointer at " << at.x << "," << at.y << ": tip at "
        << (Tips(ctrl_).empty() ? wxPoint() : Tips(ctrl_)[0]->GetScreenPosition()).x << ","
        << (Tips(ctrl_).empty() ? wxPoint() : Tips(ctrl_)[0]->GetScreenPosition()).y;
    EXPECT_LE(TipWindows(ctrl_), 1u);
  }
  if (!Tips(ctrl_).empty()) uitest::SaveScreenshot(Tips(ctrl_)[0], "DiskCtrl.ExtendedTip");
}

TEST_F(DiskCtrlTest, TheExtendedFrameShowsItsPartitionTextBesideThePointer) {
  Open(640);
  const wxString text = FormatPartitionText(Extended().RealPartition);
  EXPECT_TRUE(text.EndsWith(", Extended")) << text;
  uitest::MovePointer(ctrl_, OnFrame());
  ASSERT_TRUE(uitest::PumpUntil([this] { return !Tips(ctrl_).empty(); }));
  EXPECT_TRUE(Logged("Create tip: " + text.ToStdString()));
  const wxPoint pointer = ctrl_->ClientToScreen(OnFrame());
  EXPECT_EQ(Tips(ctrl_)[0]->GetScreenPosition(), pointer + wxPoint(16, 0));

  // The tip stands beside the pointer and takes no click: the frame is
  // selected under it.
  wxUIActionSimulator simulator;
  ASSERT_TRUE(simulator.MouseClick());
  uitest::PumpUntilIdle();
  ASSERT_EQ(clicks_.size(), 1u);
  EXPECT_EQ(clicks_[0].selected, &Extended());

  // Off every box, the tip goes.
  uitest::MovePointer(ctrl_, wxPoint(2, 2));
  EXPECT_TRUE(uitest::PumpUntil([this] { return Tips(ctrl_).empty(); }));
}

TEST_F(DiskCtrlTest, AControlDestroyedWithItsTipOpenLeavesNothingBehind) {
  Open(300);
  const PartitionLabel* cut = FindCut();
  ASSERT_NE(cut, nullptr);
  uitest::MovePointer(ctrl_, wxPoint(cut->Rect.x + 4, cut->Rect.y + cut->Rect.height / 2));
  ASSERT_TRUE(uitest::PumpUntil([this] { return !Tips(ctrl_).empty(); }));
  ctrl_->Destroy();
  ctrl_ = nullptr;
  uitest::PumpFor(300ms);
  // The pointer still moves over where the tip was; nothing writes into the
  // control that is gone (the sanitizers would say so).
  uitest::MovePointer(frame_, wxPoint(30, 30));
  uitest::PumpUntilIdle();
}

}  // namespace
