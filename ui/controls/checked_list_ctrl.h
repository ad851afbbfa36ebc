// A report list whose rows carry a check box in the small-icon column and can
// be enabled or disabled one by one. The native list keeps neither state, so
// the control keeps them beside the rows, one entry per row, and shows them
// through the row's icon and background.
#pragma once

#include <vector>

#include <wx/imaglist.h>
#include <wx/listctrl.h>

// Extra state bits in a list item's state and state mask.
constexpr long CHECKEDLIST_STATE_CHECKED = 0x10000;
constexpr long CHECKEDLIST_STATE_ENABLED = 0x100000;
// Window style: a click anywhere on a row toggles it.
constexpr long CHECKEDLIST_STYLE_CHECK_ROW = 0x10000;

// Posted to the control's own queue after a click changed a row; the row's
// new state is already stored when a handler runs.
wxDECLARE_EVENT(EVT_CHECKEDLIST_ITEM_CHECKED, wxListEvent);
wxDECLARE_EVENT(EVT_CHECKEDLIST_ITEM_UNCHECKED, wxListEvent);

class wxCheckedListCtrl : public wxListCtrl {
 public:
  wxCheckedListCtrl();
  ~wxCheckedListCtrl() override;

  bool Create(wxWindow* parent, wxWindowID id, const wxString& name);

  // Row operations that keep the state list in step with the rows. The
  // base's other insert forms are hidden on purpose: they would add rows
  // without a state.
  long InsertItem(wxListItem& item);
  long InsertItemText(long index, const wxString& label);
  bool SetItem(wxListItem& item);
  using wxListCtrl::SetItem;
  bool GetItem(wxListItem& item) const;
  bool SetItemState(long row, long state, long stateMask);
  int GetItemState(long row, long stateMask) const;
  bool DeleteItem(long row);
  bool DeleteAllItems();
  void ClearAll();

  bool IsChecked(long row) const { return GetItemState(row, CHECKEDLIST_STATE_CHECKED) != 0; }
  bool IsItemEnabled(long row) const { return GetItemState(row, CHECKEDLIST_STATE_ENABLED) != 0; }

  wxColour GetRowBackgroundColour(int state) const;

 protected:
  void OnMouseEvent(wxMouseEvent& event);

  std::vector<int> m_stateList;
  wxImageList m_imageList;

 private:
  wxDECLARE_ABSTRACT_CLASS(wxCheckedListCtrl);
  wxDECLARE_NO_COPY_CLASS(wxCheckedListCtrl);
};
