// The disk map panel on a generated machine (an MBR disk with volumes, a
// hidden partition and an extended partition, a GPT disk and a blank disk),
// driven with real input: what it shows, hits with the map scrolled, right
// clicks and the notification, the tips over cut labels, and a rebuild of
// the map under it.
#include "ui/controls/disk_map_panel.h"

#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/uiaction.h>

#include <chrono>
#include <memory>
#include <vector>

#include "ui/controls/support/disk_views.h"
#include "ui/support/window/window_test.h"

namespace {

using namespace diskviews;
using namespace std::chrono_literals;
using uitest::ColourText;
using uitest::PixelAt;
using uitest::SameColour;

struct Notice {
  int x, y, id;
  wxObject* object;
  PartitionViewItem* selected;
};

class DiskMapPanelTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    machine_ = std::make_unique<MachineSnapshot>();
    ASSERT_TRUE(machine_->ok());
    g_DiskMap = new CDiskMap;
    ASSERT_EQ(g_DiskMap->Rebuild(), 0u);
  }
  void TearDown() override {
    WindowTest::TearDown();
    DeleteDiskMap();
    machine_.reset();
  }

  // A frame holding the panel, as the disk page holds it.
  void Open(wxSize size) {
    frame_ = new wxFrame(nullptr, wxID_ANY, "Disks", wxPoint(40, 40), size);
    panel_ = new CDiskVisualPanel(frame_);
    map_ = panel_->GetMap();
    frame_->Bind(EVT_DISKVISUALPANEL_RCLICK, [this](CDiskVisualPanelEvent& e) {
      notices_.push_back({e.X, e.Y, e.GetId(), e.GetEventObject(), map_->GetSelectedItem()});
    });
    frame_->Show();
    ASSERT_TRUE(uitest::PumpUntil([this] { return frame_->IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
    uitest::Snapshot(map_);  // every pending paint done: the labels know whether they fit
  }

  DiskViewModel& Model(size_t disk) { return g_DiskMap->Models[disk]; }
  // A point inside a box in the map's client coordinates, at its scroll
  // position.
  wxPoint At(const PartitionViewItem& item) const { return Inside(item, 126 * map_->GetViewStart().y); }

  std::unique_ptr<MachineSnapshot> machine_;
  wxFrame* frame_ = nullptr;
  CDiskVisualPanel* panel_ = nullptr;
  CDiskVisualPanelImpl* map_ = nullptr;
  std::vector<Notice> notices_;
};

TEST_F(DiskMapPanelTest, ShowsEveryDiskOfTheMachineWithItsLegend) {
  Open(wxSize(900, 480));
  ASSERT_EQ(g_DiskMap->Models.size(), 3u);
  // MBR: p1 hidden e3[l5 l6 gap l7] gap; GPT: three partitions and the free
  // end; the blank disk one gap.
  DiskViewModel& mbr = Model(0);
  ASSERT_EQ(mbr.Partitions.size(), 4u);
  const PartitionViewItem& system = mbr.Partitions[0];
  const PartitionViewItem& hidden = mbr.Partitions[1];
  const PartitionViewItem& extended = mbr.Partitions[2];
  ASSERT_EQ(extended.RealPartition.Type, PT_EXTENDED);
  ASSERT_EQ(extended.Children.size(), 4u);
  const PartitionViewItem& data = extended.Children[0];
  EXPECT_EQ(system.Labels[0].Text.ToStdString(), "SYSTEM (C:)");
  EXPECT_EQ(system.Labels[1].Text.ToStdString(), "64 MB FAT32");
  EXPECT_EQ(hidden.Labels[0].Text.ToStdString(), "Hidden");
  EXPECT_EQ(data.Labels[0].Text.ToStdString(), "DATA (D:)");
  EXPECT_EQ(data.Labels[1].Text.ToStdString(), "64 MB FAT");
  EXPECT_GT(data.UsedRatio, 0.25);
  EXPECT_LT(data.UsedRatio, 0.5);
  EXPECT_EQ(extended.Children[2].Labels[2].Text.ToStdString(), "Unallocated");
  EXPECT_EQ(mbr.Partitions[3].RealPartition.Type, PT_UNALLOCATED);
  ASSERT_EQ(Model(1).Partitions.size(), 4u);
  ASSERT_EQ(Model(2).Partitions.size(), 1u);
  EXPECT_EQ(Model(2).Partitions[0].RealPartition.GapLength, 64u << 20);

  // The largest disk spans the map less 12 px; the others by their log-size.
  const int span = map_->GetClientSize().x - 12;
  EXPECT_EQ(mbr.BarRect, wxRect(6, 6, span, 120));
  EXPECT_EQ(Model(1).BarRect.width, span * 7 / 8);
  EXPECT_EQ(Model(2).BarRect, wxRect(6, 6 + 2 * 126, span * 6 / 8, 120));

  const wxImage shown = uitest::Snapshot(map_);
  const wxRect& s = system.Rect;
  const wxRect& d = data.Rect;
  const wxRect& e = extended.Rect;
  const wxRect& blank = Model(2).Partitions[0].Rect;
  const struct {
    const char* what;
    wxPoint at;
    wxColour colour;
  } probes[] = {
      {"system strip", {s.x + 10, s.y + 5}, kPrimary},
      {"system's used space", {s.x + 5, s.y + 70}, kUsed},
      {"data strip", {d.x + 10, d.y + 5}, kLogical},
      {"data's used space", {d.x + 5, d.y + 70}, kUsed},
      {"past data's used space", {d.x + 5 + (d.width - 10) / 2 + 2, d.y + 70}, uitest::SystemColour(wxSYS_COLOUR_3DFACE)},
      {"extended frame", {e.x + 2, e.y + 60}, kExtended},
      {"blank disk", {blank.x + 10, blank.y + 5}, kUnallocated},
  };
  for (const auto& p : probes)
    EXPECT_TRUE(SameColour(PixelAt(shown, p.at), p.colour)) << p.what << ": " << ColourText(PixelAt(shown, p.at));

  // The legend's five swatches, "Used space" last.
  CDiskVisualPanelLegend* legend = panel_->GetLegend();
  const wxImage key = uitest::Snapshot(legend);
  const int y = 2 + (legend->GetClientSize().y - 4 - 10) / 2 + 5;
  wxClientDC fontDc(legend);
  fontDc.SetFont(legend->GetFont());
  const int step = DiskLegendStep(fontDc);
  const wxColour swatches[] = {kUnallocated, kPrimary, kExtended, kLogical, kUsed};
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(SameColour(PixelAt(key, 2 + step * i + 5, y), swatches[i])) << i << ": " << ColourText(PixelAt(key, 2 + step * i + 5, y));
  uitest::SaveScreenshot(frame_, "DiskMapPanel.Machine");
}

TEST_F(DiskMapPanelTest, HitsAndTipsFollowTheScrolledMap) {
  // Narrow, so that labels are cut; low, so that one disk row scrolls away.
  Open(wxSize(420, 300));
  map_->Scroll(0, 1);
  uitest::PumpUntilIdle();
  ASSERT_EQ(map_->GetViewStart().y, 1);
  uitest::Snapshot(map_);

  // The second bar's top row is now at the top of the window.
  PartitionViewItem& efi = Model(1).Partitions[0];
  const wxPoint at = At(efi);
  EXPECT_LT(at.y, 126);
  EXPECT_EQ(map_->HitTest(at.x, at.y), &efi);
  uitest::Click(map_, at);
  EXPECT_EQ(map_->GetSelectedItem(), &efi);
  EXPECT_TRUE(efi.Highlighted);
  const wxImage shown = uitest::Snapshot(map_);
  const wxPoint mark(efi.Rect.x + 2, efi.Rect.y + 11 - 126);
  EXPECT_TRUE(SameColour(PixelAt(shown, mark), kHighlight)) << ColourText(PixelAt(shown, mark));
  uitest::SaveScreenshot(frame_, "DiskMapPanel.Scrolled");

  // A cut label of that row shows a tip at the row's place on the screen,
  // which goes when the pointer leaves the row.
  const PartitionLabel* cut = FindCutLabel(Model(1).Partitions);
  ASSERT_NE(cut, nullptr) << "no label of the GPT disk is cut at this width";
  const wxPoint row(cut->Rect.x + cut->Rect.width / 2, cut->Rect.y + cut->Rect.height / 2 - 126);
  uitest::MovePointer(map_, row);
  ASSERT_TRUE(uitest::PumpUntil([this] { return !Tips(map_).empty(); })) << "no tip over " << cut->Text;
  EXPECT_EQ(Tips(map_)[0]->GetScreenPosition(), map_->ClientToScreen(cut->Rect.GetTopLeft() - wxPoint(0, 126)));
  uitest::MovePointer(map_, wxPoint(row.x, row.y + 60));
  EXPECT_TRUE(uitest::PumpUntil([this] { return Tips(map_).empty(); })) << "the tip stayed";
}

TEST_F(DiskMapPanelTest, ClicksOnACutLabelReachTheMapUnderItsTip) {
  Open(wxSize(420, 480));
  const CutLabel cut = FindCut(Model(0).Partitions);
  ASSERT_NE(cut.item, nullptr) << "no label of the MBR disk is cut at this width";
  const wxPoint on = OnLabel(*cut.label);
  for (int button : {wxMOUSE_BTN_LEFT, wxMOUSE_BTN_RIGHT}) {
    // Nothing selected: the click has a selection to make.
    uitest::Click(map_, wxPoint(2, 2));
    ASSERT_EQ(map_->GetSelectedItem(), nullptr);
    notices_.clear();
    uitest::MovePointer(map_, on + wxPoint(button == wxMOUSE_BTN_LEFT ? 0 : 1, 0));
    ASSERT_TRUE(uitest::PumpUntil([this] { return !Tips(map_).empty(); })) << "no tip over " << cut.label->Text;
    // The tip shows the whole text over the cut one, under the pointer.
    EXPECT_TRUE(Tips(map_)[0]->GetScreenRect().Contains(wxGetMousePosition()));
    wxUIActionSimulator simulator;
    ASSERT_TRUE(simulator.MouseClick(button));
    uitest::PumpUntilIdle();
    EXPECT_EQ(map_->GetSelectedItem(), cut.item) << "button " << button;
    const wxImage shown = uitest::Snapshot(map_);
    const wxPoint mark(cut.item->Rect.x + 2, cut.item->Rect.y + 11);
    EXPECT_TRUE(SameColour(PixelAt(shown, mark), kHighlight)) << ColourText(PixelAt(shown, mark));
    // A right click tells the disk page, which opens its menu.
    EXPECT_EQ(notices_.size(), button == wxMOUSE_BTN_RIGHT ? 1u : 0u);
    if (!notices_.empty()) EXPECT_EQ(notices_[0].selected, cut.item);
    EXPECT_EQ(TipWindows(map_), 0u) << "the tip stayed through the click";
  }
}

TEST_F(DiskMapPanelTest, ATipGoesWhenThePointerLeavesItsRowTheWindowOrThePage) {
  Open(wxSize(420, 480));
  const CutLabel cut = FindCut(Model(0).Partitions);
  ASSERT_NE(cut.item, nullptr);
  const wxPoint on = OnLabel(*cut.label);
  const wxPoint away(map_->GetClientSize().x + 60, on.y);  // right of the frame
  const struct {
    const char* what;
    wxPoint to;
    bool hide;
  } cases[] = {
      {"below the rows of the same box", Inside(*cut.item), false},
      {"outside the window", away, false},
      {"the panel hidden under the pointer, as a page is", on, true},
  };
  for (const auto& c : cases) {
    uitest::MovePointer(map_, wxPoint(2, 2));
    panel_->Show();
    uitest::PumpUntilIdle();
    uitest::MovePointer(map_, on);
    ASSERT_TRUE(uitest::PumpUntil([this] { return !Tips(map_).empty(); })) << c.what;
    if (c.hide) {
      panel_->Hide();
    } else {
      uitest::MovePointer(map_, c.to);
    }
    EXPECT_TRUE(uitest::PumpUntil([this] { return TipWindows(map_) == 0; }, 2s)) << c.what << ": the tip stayed";
  }
}

TEST_F(DiskMapPanelTest, RightClicksReportPartitionsAndGapsButNeverTheExtendedFrame) {
  Open(wxSize(900, 480));
  DiskViewModel& mbr = Model(0);
  PartitionViewItem& extended = mbr.Partitions[2];
  PartitionViewItem& gap = extended.Children[2];

  uitest::Click(map_, At(gap), wxMOUSE_BTN_RIGHT);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(wxPoint(notices_[0].x, notices_[0].y), At(gap));
  EXPECT_EQ(notices_[0].id, map_->GetId());
  EXPECT_EQ(notices_[0].object, map_);
  EXPECT_EQ(notices_[0].selected, &gap);
  EXPECT_TRUE(gap.Highlighted);

  // The frame around the logical drives selects nothing and says nothing.
  uitest::Click(map_, wxPoint(extended.Rect.x + 2, extended.Rect.y + 60), wxMOUSE_BTN_RIGHT);
  EXPECT_EQ(notices_.size(), 1u);
  EXPECT_EQ(map_->GetSelectedItem(), nullptr);
  EXPECT_FALSE(gap.Highlighted);
  EXPECT_FALSE(extended.Highlighted);
  uitest::Click(map_, wxPoint(extended.Rect.x + 2, extended.Rect.y + 60));
  EXPECT_EQ(map_->GetSelectedItem(), nullptr);

  // A left click selects without a notification.
  PartitionViewItem& logical = extended.Children[0];
  uitest::Click(map_, At(logical));
  EXPECT_EQ(map_->GetSelectedItem(), &logical);
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(DiskMapPanelTest, ARightPressLeavingTheWindowSendsNothingOnRelease) {
  Open(wxSize(900, 480));
  PartitionViewItem& system = Model(0).Partitions[0];
  const wxPoint on = At(system);
  wxUIActionSimulator simulator;
  uitest::MovePointer(map_, on);
  ASSERT_TRUE(simulator.MouseDown(wxMOUSE_BTN_RIGHT));
  uitest::PumpUntilIdle();
  // Out of the window and back onto the same partition, then released.
  uitest::MovePointer(map_, wxPoint(on.x, -40));
  uitest::MovePointer(map_, on);
  ASSERT_TRUE(simulator.MouseUp(wxMOUSE_BTN_RIGHT));
  uitest::PumpUntilIdle();
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(map_->GetSelectedItem(), nullptr);

  // Pressed and released without leaving: reported.
  // Away from the first press, so that the toolkit does not take the two
  // for a double click.
  uitest::Click(map_, on + wxPoint(20, 0), wxMOUSE_BTN_RIGHT);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].selected, &system);
}

TEST_F(DiskMapPanelTest, ARebuildDropsTheSelectionAndSizesTheScrolledAreaForTheNewDisks) {
  g_DiskMap->Clear();
  Open(wxSize(600, 300));
  EXPECT_LE(map_->GetVirtualSize().y, map_->GetClientSize().y);

  // The storage refresh: the map rebuilt with three disks, laid out again.
  ASSERT_EQ(g_DiskMap->Rebuild(), 0u);
  g_DiskMap->Layout(g_DiskMap->LastRect);
  map_->Refresh();
  uitest::Snapshot(map_);
  EXPECT_EQ(map_->GetVirtualSize().y, 3 * 126);
  EXPECT_GT(Model(0).Partitions[0].Rect.width, 0);

  PartitionViewItem& system = Model(0).Partitions[0];
  uitest::Click(map_, At(system));
  ASSERT_EQ(map_->GetSelectedItem(), &system);

  // Rebuilt again: the old items are gone with their models, and the panel
  // holds nothing of them; the next click selects in the new ones.
  ASSERT_EQ(g_DiskMap->Rebuild(), 0u);
  g_DiskMap->Layout(g_DiskMap->LastRect);
  map_->Refresh();
  EXPECT_EQ(map_->GetSelectedItem(), nullptr);
  uitest::Click(map_, At(Model(0).Partitions[1]));
  EXPECT_EQ(map_->GetSelectedItem(), &Model(0).Partitions[1]);
  EXPECT_FALSE(Model(0).Partitions[0].Highlighted);
}

}  // namespace
