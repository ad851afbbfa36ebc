// CBackupSourcePage: the backup wizard's first page. The user picks one of
// the machine's disks and checks its partitions; Next stores the disk and
// the partition set (0 when every partition is checked: the whole disk).
#pragma once

#include "ui/controls/toc_wizard_page.h"

class CPartitionTreeCtrl;
class CTocWizard;
class wxComboBox;
class wxCommandEvent;
struct CreateImageParams;
struct DiskDesc;

class CBackupSourcePage : public CTocWizardPage {
 public:
  enum { ID_DISKS = 140, ID_PARTITIONS = 141 };

  CBackupSourcePage() = default;
  bool Create(CTocWizard* wizard, const wxString& stepCaption, const wxString& title, CreateImageParams* params);

  bool TransferDataFromWindow() override;

  // The combo box's disks, the record's disk selected and its set checked.
  void FillDiskList();

 private:
  const DiskDesc* SelectedDisk() const;
  void OnDiskSelected(wxCommandEvent& event);

  CreateImageParams* m_params = nullptr;
  wxComboBox* m_disks = nullptr;
  CPartitionTreeCtrl* m_tree = nullptr;

  wxDECLARE_EVENT_TABLE();
};
