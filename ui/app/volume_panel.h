// The "Volumes" page: the machine's volumes from the storage snapshot, one
// row each, refilled after each storage refresh.
#pragma once

#include <wx/panel.h>

class wxListCtrl;
class wxStaticText;

class CVolumePanel : public wxPanel {
 public:
  explicit CVolumePanel(wxWindow* parent);

  // Rebuilds the rows from g_StorageSnapshot's volumes, in their order.
  void FillList();
  wxListCtrl* GetList() const { return m_List; }

 private:
  wxStaticText* m_Caption = nullptr;
  wxListCtrl* m_List = nullptr;

  wxDECLARE_EVENT_TABLE();
};
