// The resize control in a frame, driven with real drags: its picture at the
// pixels the drawing gives, the edges and the partition dragged to their
// limits with the change events on the way, the cursors over its parts, and
// an empty control that draws no partition.
#include "ui/controls/resize_ctrl.h"

#include <wx/frame.h>
#include <wx/sizer.h>

#include <vector>

#include "ui/controls/resource_images.h"
#include "ui/support/window/window_test.h"

namespace {

using uitest::ColourText;
using uitest::PixelAt;
using uitest::SameColour;

const wxColour kFree(64, 192, 64);
const wxColour kPartition(0, 128, 255);
const wxColour kOutline(112, 146, 190);
const wxColour kBlack(0, 0, 0);
const wxColour kGrey(128, 128, 128);
const wxColour kWhite(255, 255, 255);

struct Change {
  int id;
  wxObject* object;
  int32_t before, size, after;
};

class ResizeCtrlTest : public uitest::WindowTest {
 protected:
  // A control with a client area 322 x 80 (a row of 300 px), at one MiB per
  // pixel for a total of 300 MiB.
  void Open() {
    frame_ = new wxFrame(nullptr, wxID_ANY, "Resize", wxPoint(60, 60), wxDefaultSize);
    ctrl_ = new CResizeCtrl(frame_, "ResizeCtrl");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(ctrl_, 0, wxALL, 20);
    ctrl_->SetMinClientSize(wxSize(322, 80));
    frame_->SetSizerAndFit(sizer);
    frame_->Bind(EVT_RESIZECTRL_CHANGED, [this](CResizeCtrlEvent& e) {
      changes_.push_back({e.GetId(), e.GetEventObject(), e.before, e.size, e.after});
    });
    frame_->Show();
    ASSERT_TRUE(uitest::PumpUntil([this] { return frame_->IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
    ASSERT_EQ(ctrl_->GetClientSize(), wxSize(322, 80));
  }

  void Set(int32_t before, int32_t size, int32_t after, int32_t minimum) {
    CResizeLayout& l = ctrl_->m_layout;
    l.m_initialBefore = l.m_before = before;
    l.m_initialSize = l.m_size = size;
    l.m_initialAfter = l.m_after = after;
    l.m_minimumSize = minimum;
    ctrl_->UpdateLayout();
    ctrl_->Refresh();
    uitest::PumpUntilIdle();
    changes_.clear();
  }

  wxFrame* frame_ = nullptr;
  CResizeCtrl* ctrl_ = nullptr;
  std::vector<Change> changes_;
};

TEST_F(ResizeCtrlTest, DrawsTheThreePartsToScale) {
  Open();
  EXPECT_EQ(ctrl_->GetId(), 140);
  EXPECT_EQ(ctrl_->GetName(), "ResizeCtrl");
  auto* unsized = new CResizeCtrl(frame_, "other");
  EXPECT_EQ(unsized->GetBestSize(), wxSize(300, 80));
  unsized->Destroy();
  Set(50, 150, 100, 100);
  EXPECT_DOUBLE_EQ(ctrl_->m_layout.m_scale, 1.0);
  const wxImage shown = uitest::Snapshot(ctrl_);
  const struct {
    int x, y;
    wxColour colour;
  } probes[] = {
      {0, 40, kGrey},   {40, 0, kGrey},   {321, 40, kWhite}, {40, 79, kWhite},  // the sunken frame
      {5, 40, uitest::SystemColour(wxSYS_COLOUR_BTNFACE)},                       // the margin
      {11, 40, kFree},  {45, 40, kFree},                                         // 50 MiB before
      {61, 40, kOutline}, {65, 40, kOutline}, {66, 40, kPartition}, {205, 40, kPartition}, {210, 40, kOutline},
      {130, 1, kOutline}, {130, 6, kPartition},                                  // its 5-px outline
      {225, 40, kFree}, {310, 40, kFree},                                        // 100 MiB after
      {58, 39, kBlack}, {52, 31, kFree},   // the left arrow over the free space's end, pointing left
      {213, 39, kBlack}, {219, 31, kFree},  // the right arrow, pointing right
  };
  for (const auto& p : probes) {
    EXPECT_TRUE(SameColour(PixelAt(shown, p.x, p.y), p.colour)) << p.x << "," << p.y << ": "
                                                                << ColourText(PixelAt(shown, p.x, p.y));
  }
  uitest::SaveScreenshot(frame_, "ResizeCtrl.ThreeParts");

  // A partition narrower than 11 px is one plain box.
  Set(145, 8, 147, 0);
  const wxImage narrow = uitest::Snapshot(ctrl_);
  EXPECT_TRUE(SameColour(PixelAt(narrow, 11 + 145 + 4, 10), kOutline));
  EXPECT_TRUE(SameColour(PixelAt(narrow, 11 + 145 + 8, 10), kFree)) << ColourText(PixelAt(narrow, 11 + 145 + 8, 10));
}

TEST_F(ResizeCtrlTest, DragsKeepTheSumTheMinimumAndTheFreeSpaces) {
  Open();
  // Before 50, size 150, after 100, minimum 120: the left marker spans x 51
  // to 60, the partition 61 to 210, the right marker 211 to 220.
  const struct {
    const char* what;
    wxPoint from, to;
    int32_t before, size, after;
  } cases[] = {
      // Each press lies more than the double-click distance from the one
      // before: a second press there would be a double click, which the
      // control ignores.
      {"left edge to the far left", {52, 39}, {-20, 39}, 0, 200, 100},
      {"left edge right stops at the minimum", {59, 39}, {300, 39}, 80, 120, 100},
      {"right edge past the end", {212, 39}, {420, 39}, 50, 250, 0},
      {"right edge left stops at the minimum", {219, 39}, {-10, 39}, 50, 120, 130},
      {"move right", {100, 40}, {140, 40}, 90, 150, 60},
      {"move past the end", {140, 40}, {500, 40}, 150, 150, 0},
      {"move past the start", {180, 40}, {-40, 40}, 0, 150, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Set(50, 150, 100, 120);
    uitest::Drag(ctrl_, c.from, c.to);
    uitest::PumpUntilIdle();
    ASSERT_FALSE(changes_.empty());
    for (const Change& change : changes_) {
      EXPECT_EQ(change.id, 140);
      EXPECT_EQ(change.object, ctrl_);
      EXPECT_EQ(change.before + change.size + change.after, 300);
      EXPECT_GE(change.size, 120);
      EXPECT_GE(change.before, 0);
      EXPECT_GE(change.after, 0);
    }
    EXPECT_EQ(changes_.back().before, c.before);
    EXPECT_EQ(changes_.back().size, c.size);
    EXPECT_EQ(changes_.back().after, c.after);
    EXPECT_EQ(ctrl_->m_layout.m_before, c.before);
    EXPECT_FALSE(ctrl_->HasCapture());
  }
  // What the user sees after the last drag: the partition at the left end.
  const wxImage shown = uitest::Snapshot(ctrl_);
  EXPECT_TRUE(SameColour(PixelAt(shown, 20, 40), kPartition)) << ColourText(PixelAt(shown, 20, 40));
  EXPECT_TRUE(SameColour(PixelAt(shown, 250, 40), kFree));
  uitest::SaveScreenshot(frame_, "ResizeCtrl.AfterDrags");

  // Outside the markers and the partition nothing drags.
  Set(50, 150, 100, 120);
  uitest::Drag(ctrl_, {20, 40}, {200, 40});
  EXPECT_TRUE(changes_.empty());
}

TEST_F(ResizeCtrlTest, CursorsFollowWhatLiesUnderThePointer) {
  const wxImage arrow = TrxLoadImage("CURSOR_DBLARROW");
  ASSERT_TRUE(arrow.IsOk());
  EXPECT_EQ(arrow.GetSize(), wxSize(32, 32));
  ASSERT_TRUE(arrow.HasAlpha());
  EXPECT_EQ(arrow.GetAlpha(15, 15), 0) << "only the outline is drawn";
  EXPECT_EQ(arrow.GetAlpha(0, 0), 0);
  EXPECT_EQ(arrow.GetAlpha(4, 15), 255) << "the left tip";
  EXPECT_EQ(arrow.GetAlpha(26, 15), 255) << "the right tip";

  Open();
  Set(50, 150, 100, 0);
  const wxCursor initial = ctrl_->GetCursor();
  uitest::MovePointer(ctrl_, {55, 39});
  const wxCursor edge = ctrl_->GetCursor();
  EXPECT_TRUE(edge.IsOk());
  uitest::MovePointer(ctrl_, {215, 39});
  EXPECT_TRUE(ctrl_->GetCursor().IsSameAs(edge));
  uitest::MovePointer(ctrl_, {130, 40});
  EXPECT_TRUE(ctrl_->GetCursor().IsOk());
  EXPECT_FALSE(ctrl_->GetCursor().IsSameAs(edge));
  uitest::MovePointer(ctrl_, {30, 40});
  EXPECT_TRUE(ctrl_->GetCursor().IsSameAs(initial));
  uitest::MovePointer(ctrl_, {130, 40});
  uitest::MovePointer(frame_, {5, 5});  // leaves the control
  EXPECT_TRUE(ctrl_->GetCursor().IsSameAs(initial));
}

TEST_F(ResizeCtrlTest, NothingToShowDrawsNoPartitionAndDragsNothing) {
  Open();
  Set(0, 0, 0, 0);
  EXPECT_DOUBLE_EQ(ctrl_->m_layout.m_scale, 1.0);
  const wxImage shown = uitest::Snapshot(ctrl_);
  for (int x : {12, 100, 200})
    EXPECT_FALSE(SameColour(PixelAt(shown, x, 40), kPartition)) << ColourText(PixelAt(shown, x, 40));
  uitest::Drag(ctrl_, {11, 40}, {200, 40});
  EXPECT_TRUE(changes_.empty());

  // Only the partition: no free space is filled.
  Set(0, 100, 0, 0);
  EXPECT_DOUBLE_EQ(ctrl_->m_layout.m_scale, 1.0 / 3.0);
  const wxImage alone = uitest::Snapshot(ctrl_);
  EXPECT_TRUE(SameColour(PixelAt(alone, 150, 40), kPartition));
  EXPECT_TRUE(SameColour(PixelAt(alone, 5, 10), uitest::SystemColour(wxSYS_COLOUR_BTNFACE)));
  EXPECT_TRUE(SameColour(PixelAt(alone, 316, 10), uitest::SystemColour(wxSYS_COLOUR_BTNFACE)));
  EXPECT_TRUE(SameColour(PixelAt(alone, 8, 39), kBlack));
  EXPECT_TRUE(SameColour(PixelAt(alone, 313, 39), kBlack));
}

}  // namespace
