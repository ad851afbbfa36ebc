// The checked list as a user meets it: real clicks on a row's check box and
// on its label, rows disabled one by one, and the row states kept with their
// rows through inserts and deletes.
#include <vector>

#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include "ui/controls/checked_list_ctrl.h"
#include "ui/support/window/window_test.h"

namespace {

const wxColour kGrey(212, 208, 200);

struct Change {
  bool checked;
  long row;
  bool stored;  // the row's state when the handler ran
};

class CheckedListWindowTest : public uitest::WindowTest {
 protected:
  void SetUp() override {
    uitest::WindowTest::SetUp();
    frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxPoint(60, 60), wxSize(360, 220));
    list = new wxCheckedListCtrl;
    ASSERT_TRUE(list->Create(frame, 140, "listCtrl"));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(list, 1, wxEXPAND);
    frame->SetSizer(sizer);
    list->InsertColumn(0, "Volume", wxLIST_FORMAT_LEFT, 200);
    list->InsertColumn(1, "Size", wxLIST_FORMAT_LEFT, 100);
    frame->Bind(EVT_CHECKEDLIST_ITEM_CHECKED, [this](wxListEvent& e) { Seen(true, e); });
    frame->Bind(EVT_CHECKEDLIST_ITEM_UNCHECKED, [this](wxListEvent& e) { Seen(false, e); });
    frame->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) { selected.push_back(e.GetIndex()); });
  }

  void Seen(bool checked, wxListEvent& e) {
    EXPECT_EQ(e.GetId(), 140);
    changes.push_back({checked, e.GetIndex(), list->IsChecked(e.GetIndex())});
  }

  // Four rows, one in each state: enabled, enabled checked, disabled,
  // disabled checked.
  void FourRows() {
    for (const char* name : {"System (C:)", "Data (D:)", "Boot", "Recovery (E:)"}) {
      list->InsertItemText(list->GetItemCount(), name);
    }
    list->SetItemState(1, CHECKEDLIST_STATE_CHECKED, CHECKEDLIST_STATE_CHECKED);
    list->SetItemState(2, 0, CHECKEDLIST_STATE_ENABLED);
    list->SetItemState(3, CHECKEDLIST_STATE_CHECKED, CHECKEDLIST_STATE_CHECKED | CHECKEDLIST_STATE_ENABLED);
  }

  void Open() {
    frame->Show();
    ASSERT_TRUE(uitest::PumpUntil([this] { return frame->IsShownOnScreen(); }));
    uitest::PumpUntilIdle();
  }

  wxRect RowRect(long row) {
    wxRect rect;
    EXPECT_TRUE(list->GetItemRect(row, rect));
    return rect;
  }
  wxPoint IconOf(long row) { return wxPoint(RowRect(row).x + 8, RowRect(row).y + RowRect(row).height / 2); }
  wxPoint LabelOf(long row) { return wxPoint(RowRect(row).x + 60, RowRect(row).y + RowRect(row).height / 2); }

  int ImageOf(long row) {
    wxListItem item;
    item.SetId(row);
    item.SetMask(wxLIST_MASK_IMAGE);
    EXPECT_TRUE(list->GetItem(item));
    return item.GetImage();
  }

  std::vector<int> States() {
    std::vector<int> states;
    for (long row = 0; row < list->GetItemCount(); ++row) {
      states.push_back(list->GetItemState(row, CHECKEDLIST_STATE_CHECKED | CHECKEDLIST_STATE_ENABLED));
    }
    return states;
  }

  wxFrame* frame = nullptr;
  wxCheckedListCtrl* list = nullptr;
  std::vector<Change> changes;
  std::vector<long> selected;
};

constexpr int E = CHECKEDLIST_STATE_ENABLED;
constexpr int C = CHECKEDLIST_STATE_CHECKED;

TEST_F(CheckedListWindowTest, RowsShowTheirStateAsImageAndBackground) {
  FourRows();
  Open();
  EXPECT_EQ(States(), (std::vector<int>{E, E | C, 0, C}));
  for (long row = 0; row < 4; ++row) EXPECT_EQ(ImageOf(row), static_cast<int>(row)) << row;

  const wxImage shot = uitest::Snapshot(list);
  // Far right of the label column: the row's background.
  const wxColour backgrounds[] = {*wxWHITE, *wxWHITE, kGrey, kGrey};
  for (long row = 0; row < 4; ++row) {
    const wxRect rect = RowRect(row);
    const wxColour seen = uitest::PixelAt(shot, rect.x + 190, rect.y + rect.height / 2);
    EXPECT_TRUE(uitest::SameColour(seen, backgrounds[row])) << row << " " << uitest::ColourText(seen);
  }
  uitest::SaveScreenshot(frame, "CheckedListFourStates");
}

TEST_F(CheckedListWindowTest, ClickOnTheCheckBoxTogglesAndTheLabelOnlySelects) {
  FourRows();
  Open();
  uitest::Click(list, IconOf(0));
  ASSERT_TRUE(uitest::PumpUntil([this] { return changes.size() == 1; }));
  EXPECT_TRUE(changes[0].checked);
  EXPECT_EQ(changes[0].row, 0);
  EXPECT_TRUE(changes[0].stored);
  EXPECT_EQ(ImageOf(0), 1);
  // The click is passed on: the list still selected the row.
  EXPECT_NE(list->GetItemState(0, wxLIST_STATE_SELECTED), 0);

  // A label click selects row 1 and leaves it checked.
  uitest::Click(list, LabelOf(1));
  uitest::PumpUntilIdle();
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_NE(list->GetItemState(1, wxLIST_STATE_SELECTED), 0);
  EXPECT_TRUE(list->IsChecked(1));
  ASSERT_FALSE(selected.empty());
  EXPECT_EQ(selected.back(), 1);

  // Disabled rows, checked or not, do not toggle and send nothing.
  uitest::Click(list, IconOf(2));
  uitest::Click(list, IconOf(3));
  uitest::PumpUntilIdle();
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(States(), (std::vector<int>{E | C, E | C, 0, C}));

  // Back to unchecked with a second click.
  uitest::Click(list, IconOf(0));
  ASSERT_TRUE(uitest::PumpUntil([this] { return changes.size() == 2; }));
  EXPECT_FALSE(changes[1].checked);
  EXPECT_FALSE(changes[1].stored);
}

TEST_F(CheckedListWindowTest, TwoQuickClicksPostTwoEventsInOrder) {
  FourRows();
  Open();
  const wxPoint icon = IconOf(0);
  uitest::MovePointer(list, icon);
  wxUIActionSimulator simulator;
  // Both presses before either posted event is handled.
  ASSERT_TRUE(simulator.MouseClick());
  ASSERT_TRUE(simulator.MouseClick());
  ASSERT_TRUE(uitest::PumpUntil([this] { return changes.size() == 2; }));
  EXPECT_TRUE(changes[0].checked);
  EXPECT_FALSE(changes[1].checked);
  EXPECT_FALSE(list->IsChecked(0));
}

TEST_F(CheckedListWindowTest, WholeRowStyleTogglesOnTheLabel) {
  list->SetWindowStyleFlag(list->GetWindowStyleFlag() | CHECKEDLIST_STYLE_CHECK_ROW);
  FourRows();
  Open();
  uitest::Click(list, LabelOf(0));
  ASSERT_TRUE(uitest::PumpUntil([this] { return changes.size() == 1; }));
  EXPECT_TRUE(list->IsChecked(0));
}

TEST_F(CheckedListWindowTest, StatesStayWithTheirRowsThroughInsertsAndDeletes) {
  FourRows();
  Open();
  // Inserted before the others: new rows are enabled and unchecked.
  EXPECT_EQ(list->InsertItemText(0, "New"), 0);
  EXPECT_EQ(States(), (std::vector<int>{E, E, E | C, 0, C}));
  EXPECT_EQ(ImageOf(0), 0);

  // An item naming only the checked bit is still made enabled and unchecked.
  wxListItem item;
  item.SetId(2);
  item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_STATE);
  item.SetText("Checked only");
  item.SetState(C);
  item.SetStateMask(C);
  EXPECT_EQ(list->InsertItem(item), 2);
  EXPECT_EQ(States(), (std::vector<int>{E, E, E, E | C, 0, C}));
  // With both bits named, the item's own state is kept.
  item.SetId(6);
  item.SetState(C);
  item.SetStateMask(C | E);
  EXPECT_EQ(list->InsertItem(item), 6);
  EXPECT_EQ(States(), (std::vector<int>{E, E, E, E | C, 0, C, C}));
  EXPECT_EQ(ImageOf(6), 3);

  // Deleting a row drops its state; the later rows keep theirs.
  ASSERT_TRUE(list->DeleteItem(3));
  EXPECT_EQ(States(), (std::vector<int>{E, E, E, 0, C, C}));
  EXPECT_EQ(list->GetItemText(3), "Boot");

  // Past the end: refused, nothing changed.
  {
    uitest::ExpectAsserts asserts;
    EXPECT_EQ(list->InsertItemText(7, "Too far"), -1);
    ASSERT_EQ(asserts.caught().size(), 1u);
    EXPECT_EQ(asserts.caught()[0].message, "Invalid index !");
  }
  EXPECT_EQ(States(), (std::vector<int>{E, E, E, 0, C, C}));
  EXPECT_EQ(list->GetItemState(6, C), -1);

  // Emptied and refilled: the new rows start fresh.
  ASSERT_TRUE(list->DeleteAllItems());
  list->InsertItemText(0, "Again");
  EXPECT_EQ(States(), (std::vector<int>{E}));
  list->ClearAll();
  EXPECT_EQ(list->GetItemCount(), 0);
}

TEST_F(CheckedListWindowTest, RowsSetWhileTheControlIsDisabledGetTheGreyBackground) {
  FourRows();
  list->Disable();
  list->SetItemState(0, C, C);
  list->Enable();
  list->InsertItemText(4, "Later");
  Open();
  EXPECT_EQ(ImageOf(0), 1);
  // A checked disabled row keeps the grey too.
  list->SetItemState(2, C, C);
  EXPECT_EQ(ImageOf(2), 3);
  EXPECT_EQ(list->GetItemBackgroundColour(0), kGrey);
  EXPECT_EQ(list->GetItemBackgroundColour(1), *wxWHITE);
  EXPECT_EQ(list->GetItemBackgroundColour(2), kGrey);
  EXPECT_EQ(list->GetItemBackgroundColour(4), *wxWHITE);
}

}  // namespace
