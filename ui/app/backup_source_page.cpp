/*
 * Lists the snapshot's disks, shows the selected one's partitions in a tree and turns the ticks
 * into the record's disk number and partition set. The combo box entries carry pointers to the
 * snapshot's own disk records, and both the tree and the final transfer work from them. The
 * snapshot's disk list must therefore stay unchanged while the page is in use.
 */
#include "ui/app/backup_source_page.h"

#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "engine/operation_params.h"
#include "storage/partition_mask.h"
#include "ui/app/trx_util.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/partition_tree_ctrl.h"
#include "ui/controls/storage_snapshot.h"

wxBEGIN_EVENT_TABLE(CBackupSourcePage, CTocWizardPage)
  EVT_COMBOBOX(CBackupSourcePage::ID_DISKS, CBackupSourcePage::OnDiskSelected)
wxEND_EVENT_TABLE()

bool CBackupSourcePage::Create(CTocWizard* wizard, const wxString& stepCaption, const wxString& title,
                               CreateImageParams* params) {
  if (!CTocWizardPage::Create(wizard, stepCaption, title)) return false;
  m_params = params;
  auto* caption = new wxStaticText(this, wxID_ANY, _("Disks:"), wxDefaultPosition, wxDefaultSize, 0, "staticText");
  m_disks = new wxComboBox(this, ID_DISKS, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                           wxCB_DROPDOWN | wxCB_READONLY, wxDefaultValidator, "comboBox");
  m_tree = new CPartitionTreeCtrl(this, ID_PARTITIONS);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(5);
  sizer->Add(caption, 0, wxEXPAND);
  sizer->AddSpacer(5);
  sizer->Add(m_disks, 0, wxEXPAND);
  sizer->AddSpacer(20);
  sizer->Add(m_tree, 1, wxEXPAND);
  SetSizer(sizer);
  FillDiskList();
  return true;
}

void CBackupSourcePage::FillDiskList() {
  m_disks->Clear();
  if (g_StorageSnapshot != nullptr) {
    for (const DiskDesc& disk : g_StorageSnapshot->disks) {
      m_disks->Append(FormatDiskText(disk), const_cast<DiskDesc*>(&disk));
    }
  }
  int selected = wxNOT_FOUND;
  for (unsigned i = 0; i < m_disks->GetCount(); ++i) {
    if (static_cast<const DiskDesc*>(m_disks->GetClientData(i))->Number == static_cast<int>(m_params->diskNumber)) {
      selected = static_cast<int>(i);
      break;
    }
  }
  // A disk number of -1 means the caller chose none, so the first disk is offered. A specific
  // number that is not in the list selects nothing, and TransferDataFromWindow refuses until the
  // user picks a disk.
  if (selected == wxNOT_FOUND && m_params->diskNumber == static_cast<DWORD>(-1) && m_disks->GetCount() > 0) {
    selected = 0;
  }
  if (selected == wxNOT_FOUND) return;
  m_disks->SetSelection(selected);
  const DWORD set = m_params->PartitionSet;
  // SetSelection raises no event, so OnDiskSelected does not run to reset the record's set, and
  // the tree has to be filled here.
  m_tree->SetDisk(SelectedDisk(), set != PARTITION_MASK_WHOLE_DISK ? set : 0xFFFFFFFFu);
}

const DiskDesc* CBackupSourcePage::SelectedDisk() const {
  const int selected = m_disks->GetSelection();
  return selected == wxNOT_FOUND ? nullptr : static_cast<const DiskDesc*>(m_disks->GetClientData(selected));
}

void CBackupSourcePage::OnDiskSelected(wxCommandEvent&) {
  // Partition numbers mean nothing on another disk, so the earlier set is dropped and everything
  // is ticked.
  m_params->PartitionSet = PARTITION_MASK_WHOLE_DISK;
  m_tree->SetDisk(SelectedDisk(), 0xFFFFFFFFu);
}

bool CBackupSourcePage::TransferDataFromWindow() {
  const DiskDesc* disk = SelectedDisk();
  if (disk == nullptr) return false;
  m_params->diskNumber = static_cast<DWORD>(disk->Number);
  // Some partitions always take the areas outside partitions along; all of
  // them are the whole disk.
  const DWORD set = m_tree->GetCheckedMask() | PARTITION_MASK_OUTSIDE;
  // The outside areas are in both masks, so the partitions alone decide. With partitions 1 and 3,
  // ticking both stores the whole-disk value; ticking only 3 stores its mask plus the outside
  // areas.
  const DWORD everything = TrxPartitionNumberMask(disk->Partitions) | PARTITION_MASK_OUTSIDE;
  m_params->PartitionSet = set == everything ? PARTITION_MASK_WHOLE_DISK : set;
  return true;
}
