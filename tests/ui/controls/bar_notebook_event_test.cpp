// The bar notebook's event: what the toolkit creates by its class name, what
// a copy keeps, and the sixteen event types taken in their order.
#include <gtest/gtest.h>

#include <memory>

#include "ui/controls/bar_notebook_event.h"

namespace {

// Reads the event's defaults from an object made through the toolkit's class table, then clones an
// event whose fields were moved away from those defaults, and last compares the event type numbers
// with each other.
TEST(BarNotebookEventTest, CreatedByNameWithNothingSelected) {
  std::unique_ptr<wxObject> object(wxCreateDynamicObject("CBarNotebookEvent"));
  // An unregistered class name gives a null object, which the cast passes on to the assertion
  // below.
  auto* event = dynamic_cast<CBarNotebookEvent*>(object.get());
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event->IsKindOf(wxCLASSINFO(wxBookCtrlEvent)));
  EXPECT_EQ(event->GetEventType(), wxEVT_NULL);
  EXPECT_EQ(event->GetId(), 0);
  EXPECT_TRUE(event->IsAllowed());
  EXPECT_EQ(event->GetSelection(), -1);
  EXPECT_EQ(event->GetOldSelection(), -1);
  EXPECT_EQ(event->GetDragSource(), nullptr);
}

TEST(BarNotebookEventTest, CloneKeepsEveryField) {
  CBarNotebookEvent event(EVT_BARNOTEBOOK_ALLOW_DND, 5380);
  event.SetSelection(3);
  event.SetOldSelection(1);
  // Only a recognisable address: it is compared, never dereferenced.
  event.SetDragSource(reinterpret_cast<CBarNotebook*>(&event));
  // Allowed is the default, so only a vetoed event shows that the flag was copied.
  event.Veto();
  std::unique_ptr<wxEvent> copy(event.Clone());
  // The cast fails if Clone yields only the base event, which would lose the drag source.
  auto* clone = dynamic_cast<CBarNotebookEvent*>(copy.get());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->GetEventType(), EVT_BARNOTEBOOK_ALLOW_DND);
  EXPECT_EQ(clone->GetId(), 5380);
  EXPECT_EQ(clone->GetSelection(), 3);
  EXPECT_EQ(clone->GetOldSelection(), 1);
  EXPECT_FALSE(clone->IsAllowed());
  EXPECT_EQ(clone->GetDragSource(), event.GetDragSource());
}

TEST(BarNotebookEventTest, SixteenTypesInTheirOrder) {
  const wxEventType types[] = {
      EVT_BARNOTEBOOK_PAGE_CLOSE,      EVT_BARNOTEBOOK_PAGE_CLOSED,     EVT_BARNOTEBOOK_PAGE_CHANGING,
      EVT_BARNOTEBOOK_PAGE_CHANGED,    EVT_BARNOTEBOOK_BUTTON,          EVT_BARNOTEBOOK_BEGIN_DRAG,
      EVT_BARNOTEBOOK_END_DRAG,        EVT_BARNOTEBOOK_CANCEL_DRAG,     EVT_BARNOTEBOOK_DRAG_MOTION,
      EVT_BARNOTEBOOK_ALLOW_DND,       EVT_BARNOTEBOOK_BG_DCLICK,       EVT_BARNOTEBOOK_DRAG_DONE,
      EVT_BARNOTEBOOK_TAB_MIDDLE_UP,   EVT_BARNOTEBOOK_TAB_MIDDLE_DOWN, EVT_BARNOTEBOOK_TAB_RIGHT_UP,
      EVT_BARNOTEBOOK_TAB_RIGHT_DOWN};
  // wxWidgets numbers new event types from a running counter, so swapping two definitions or
  // putting another between them breaks the run of consecutive values.
  for (size_t i = 1; i < std::size(types); ++i) {
    EXPECT_EQ(types[i], types[i - 1] + 1) << "type " << i;
  }
}

}  // namespace
