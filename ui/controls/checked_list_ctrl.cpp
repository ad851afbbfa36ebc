/*
 * Keeps a checked and an enabled bit for each list row in m_stateList, whose index is the row
 * number, and shows them as one of four icons plus a background colour. Inserting, changing and
 * deleting rows go through overrides that strip the two extra bits before the base list sees the
 * item and update the vector alongside. Reading a row puts the bits back from the vector. A click
 * on a row's icon ends in the same SetItem path as a call from code, and then queues an event.
 */
#include "ui/controls/checked_list_ctrl.h"

#include "ui/controls/resource_images.h"

wxDEFINE_EVENT(EVT_CHECKEDLIST_ITEM_CHECKED, wxListEvent);
wxDEFINE_EVENT(EVT_CHECKEDLIST_ITEM_UNCHECKED, wxListEvent);

wxIMPLEMENT_ABSTRACT_CLASS(wxCheckedListCtrl, wxListCtrl);

namespace {

constexpr long kExtraBits = CHECKEDLIST_STATE_CHECKED | CHECKEDLIST_STATE_ENABLED;
constexpr int kImageSize = 16;
const wxColour kDisabledBackground(212, 208, 200);

// Checked + 2 x disabled: the order of the four pictures in the strip.
int ImageOfState(int state) {
  // Gives 0 for unchecked, 1 for checked, 2 for unchecked and disabled, 3 for checked and
  // disabled. GetItem's assertions rely on this order too.
  const int checked = (state & CHECKEDLIST_STATE_CHECKED) ? 1 : 0;
  const int disabled = (state & CHECKEDLIST_STATE_ENABLED) ? 0 : 2;
  return checked + disabled;
}

// The extra bits the item carries, counted only where its state mask names
// them; they leave the item's own state and mask, which the base must not see.
int TakeExtraState(wxListItem& item) {
  // The state mask is left for the caller to strip, because InsertItem and SetItem still need to
  // know which bits were named.
  const int state = static_cast<int>(item.m_state & item.m_stateMask & kExtraBits);
  item.m_state &= ~kExtraBits;
  return state;
}

}  // namespace

wxCheckedListCtrl::wxCheckedListCtrl() : m_imageList(kImageSize, kImageSize, true, 1) {}

wxCheckedListCtrl::~wxCheckedListCtrl() = default;

bool wxCheckedListCtrl::Create(wxWindow* parent, wxWindowID id, const wxString& name) {
  if (!wxListCtrl::Create(parent, id, wxDefaultPosition, wxDefaultSize,
                          wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxLC_VRULES, wxDefaultValidator, name)) {
    return false;
  }
  // SetImageList does not take ownership, so the list stays a member and lives as long as the
  // control.
  SetImageList(&m_imageList, wxIMAGE_LIST_SMALL);
  const wxBitmap strip = TrxLoadBitmap("BMP_CHECKLIST");
  for (int i = 0; i < 4; ++i) {
    // Pictures are cut from the strip left to right, 16 px each, so all four need a strip at least
    // 64 px wide. A picture the strip does not reach is not added.
    if (strip.IsOk() && strip.GetWidth() >= kImageSize * (i + 1)) {
      m_imageList.Add(strip.GetSubBitmap(wxRect(i * kImageSize, 0, kImageSize, kImageSize)));
    }
  }
  // The generic list takes clicks on an inner window of its own, the first
  // child it makes (the column header comes after it). The second of two
  // quick clicks arrives as a double click only, and toggles as well.
  if (!GetChildren().empty()) {
    wxWindow* rows = GetChildren().front();
    rows->Bind(wxEVT_LEFT_DOWN, &wxCheckedListCtrl::OnMouseEvent, this);
    rows->Bind(wxEVT_LEFT_DCLICK, &wxCheckedListCtrl::OnMouseEvent, this);
  }
  return true;
}

wxColour wxCheckedListCtrl::GetRowBackgroundColour(int state) const {
  // White needs both the row and the whole control enabled; a disabled control gives the grey even
  // for an enabled row.
  if ((state & CHECKEDLIST_STATE_ENABLED) && IsEnabled()) return *wxWHITE;
  return kDisabledBackground;
}

long wxCheckedListCtrl::InsertItem(wxListItem& item) {
  const long count = GetItemCount();
  // Checked before anything changes: a refused row must leave the states as
  // they were.
  wxCHECK_MSG(item.m_itemId >= 0 && item.m_itemId <= count, -1, "Invalid index !");
  int state = TakeExtraState(item);
  // A row whose item does not name the enabled bit starts enabled and unchecked, even if the
  // checked bit was passed. To insert a checked row, name both bits in the state mask and set both
  // in the state.
  if (!(item.m_mask & wxLIST_MASK_STATE) || !(item.m_stateMask & CHECKEDLIST_STATE_ENABLED)) {
    state = CHECKEDLIST_STATE_ENABLED;
  }
  item.m_stateMask &= ~kExtraBits;
  item.m_mask |= wxLIST_MASK_IMAGE;
  item.m_image = ImageOfState(state);
  item.SetBackgroundColour(GetRowBackgroundColour(state));
  const long row = wxListCtrl::InsertItem(item);
  if (row < 0) return row;
  // The base's returned row is used, not the requested id, so that the entry lands beside the row
  // it describes. Entries after it move up by one, as the rows do.
  m_stateList.insert(m_stateList.begin() + row, state);
  return row;
}

long wxCheckedListCtrl::InsertItemText(long index, const wxString& label) {
  wxListItem item;
  // The mask names no state, so InsertItem gives the row its default one.
  item.SetMask(wxLIST_MASK_TEXT);
  item.SetId(index);
  item.SetText(label);
  return InsertItem(item);
}

// Changes a row, merging the extra bits named in the state mask with those already stored. Without
// a state in the item's mask, or for an unknown row, the stored bits stay as they are and the rest
// goes to the base.
bool wxCheckedListCtrl::SetItem(wxListItem& item) {
  const long row = item.m_itemId;
  const bool known = row >= 0 && static_cast<size_t>(row) < m_stateList.size();
  const long askedMask = item.m_stateMask;
  int state = TakeExtraState(item);
  item.m_stateMask &= ~kExtraBits;
  if ((item.m_mask & wxLIST_MASK_STATE) && known) {
    const int current = m_stateList[row];
    // Bits the caller did not name keep their stored value. Checking an enabled row with mask
    // 0x10000 takes 0x10000 from the item and 0x100000 from the list, giving 0x110000 and picture
    // 1.
    state |= current & ~static_cast<int>(askedMask) & kExtraBits;
    item.m_mask |= wxLIST_MASK_IMAGE;
    item.m_image = ImageOfState(state);
    // Setting the background replaces the row's attributes: keep its colour
    // and font.
    item.SetTextColour(GetItemTextColour(row));
    item.SetFont(GetItemFont(row));
    item.SetBackgroundColour(GetRowBackgroundColour(state));
    m_stateList[row] = state;
  } else {
    // The icon stands for the stored state, so a caller cannot change it by itself.
    item.m_mask &= ~wxLIST_MASK_IMAGE;
  }
  return wxListCtrl::SetItem(item);
}

bool wxCheckedListCtrl::GetItem(wxListItem& item) const {
  const long askedMask = item.m_mask;
  const long askedStateMask = item.m_stateMask;
  // The icon is fetched even if the caller did not ask for it, because the assertions below
  // compare it with the stored state.
  item.m_mask |= wxLIST_MASK_IMAGE;
  item.m_stateMask &= ~kExtraBits;
  if (!wxListCtrl::GetItem(item)) return false;
  wxASSERT_MSG((int)m_stateList.size() == (int)GetItemCount(), "Something wrong ! See InsertItem()");
  if ((askedMask & wxLIST_MASK_STATE) && item.m_itemId >= 0 &&
      static_cast<size_t>(item.m_itemId) < m_stateList.size()) {
    const int state = m_stateList[item.m_itemId];
    const bool checked = (state & CHECKEDLIST_STATE_CHECKED) != 0;
    const bool imagecheck = item.m_image == 1 || item.m_image == 3;
    wxASSERT_MSG((checked && imagecheck) || (!checked && !imagecheck),
                 "This is item has checked state but it's shown as unchecked (or viceversa)");
    const bool enabled = (state & CHECKEDLIST_STATE_ENABLED) != 0;
    const bool imageenabled = item.m_image == 0 || item.m_image == 1;
    wxASSERT_MSG((enabled && imageenabled) || (!enabled && !imageenabled),
                 "This is item has enabled state but it's shown as disabled (or viceversa)");
    // Just the extra bits the caller asked for are handed back: for a checked, enabled row and
    // mask 0x10000, the state gains 0x10000 and not 0x100000.
    const long extra = askedStateMask & kExtraBits;
    item.m_state = (item.m_state & ~extra) | (state & extra);
    item.m_stateMask = (item.m_stateMask & ~kExtraBits) | extra;
  }
  return true;
}

bool wxCheckedListCtrl::SetItemState(long row, long state, long stateMask) {
  wxListItem item;
  item.SetId(row);
  item.SetMask(wxLIST_MASK_STATE);
  item.SetState(state);
  item.SetStateMask(stateMask);
  return SetItem(item);
}

int wxCheckedListCtrl::GetItemState(long row, long stateMask) const {
  wxListItem item;
  item.SetId(row);
  item.SetMask(wxLIST_MASK_STATE);
  item.SetStateMask(stateMask);
  // -1 stands for a row that could not be read, while 0 means that none of the asked bits is set.
  if (row < 0 || row >= GetItemCount() || !GetItem(item)) return -1;
  return static_cast<int>(item.m_state & item.m_stateMask);
}

bool wxCheckedListCtrl::DeleteItem(long row) {
  if (!wxListCtrl::DeleteItem(row)) return false;
  // Erased after the base has removed the row, so a refused deletion leaves rows and states in
  // step.
  if (row >= 0 && static_cast<size_t>(row) < m_stateList.size()) m_stateList.erase(m_stateList.begin() + row);
  return true;
}

bool wxCheckedListCtrl::DeleteAllItems() {
  m_stateList.clear();
  return wxListCtrl::DeleteAllItems();
}

void wxCheckedListCtrl::ClearAll() {
  m_stateList.clear();
  wxListCtrl::ClearAll();
}

void wxCheckedListCtrl::OnMouseEvent(wxMouseEvent& event) {
  // Passed on in every case, so the list still selects the row.
  event.Skip();
  int flags = 0;
  const long row = HitTest(event.GetPosition(), flags);
  // A click on a disabled row still selects it but does not toggle it.
  if (row < 0 || GetItemState(row, CHECKEDLIST_STATE_ENABLED) == 0) return;
  // The icon always toggles; the label and state icon do so under the check-row style.
  const bool counts = (flags & wxLIST_HITTEST_ONITEMICON) ||
                      (HasFlag(CHECKEDLIST_STYLE_CHECK_ROW) &&
                       (flags & (wxLIST_HITTEST_ONITEMICON | wxLIST_HITTEST_ONITEMLABEL |
                                 wxLIST_HITTEST_ONITEMSTATEICON)));
  if (!counts) return;
  const bool checked = GetItemState(row, CHECKEDLIST_STATE_CHECKED) != 0;
  // The event type names the state after the click, so it is chosen from the old state before
  // SetItemState changes it.
  wxListEvent changed(checked ? EVT_CHECKEDLIST_ITEM_UNCHECKED : EVT_CHECKEDLIST_ITEM_CHECKED, GetId());
  changed.m_itemIndex = row;
  SetItemState(row, checked ? 0 : CHECKEDLIST_STATE_CHECKED, CHECKEDLIST_STATE_CHECKED);
  // The queue keeps its own copy of the event, and handlers run later, outside this mouse handler.
  GetEventHandler()->AddPendingEvent(changed);
}
