#include "ui/app/disk_panel.h"

#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/app/job_flows.h"
#include "ui/app/trx_util.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/disk_map_panel.h"

namespace {

// A partition set has bits for partitions 1 to 31 only (bit 31 stands for
// the areas outside partitions): a larger number has no bit of its own and
// must not fall back to the whole disk.
bool HasPartitionBit(DWORD number) { return number <= 31; }

// A partition restore writes into partitions 1 to 16 only: a higher one
// would be asked about and then refused by the job.
bool Restorable(DWORD number) { return number <= 16; }

DWORD PartitionBit(DWORD number) { return number == 0 ? 0 : 1u << (number - 1); }

bool IsPartition(const PartitionViewItem& item) { return item.RealPartition.Type != PT_UNALLOCATED; }

// A set names a partition by its layout number; the running index that the
// map shows ("Partition 4") is another number wherever an extended partition
// or a table out of disk order lies before it.
DWORD LayoutNumber(const PartitionViewItem& item) { return item.RealPartition.Entry.PartitionNumber; }

}  // namespace

CDiskPanel::BackupFlow CDiskPanel::s_BackupFlow = DoBackup;
CDiskPanel::RestoreFlow CDiskPanel::s_RestoreFlow = DoRestore;

CDiskPanel::CDiskPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  m_Caption = new wxStaticText(this, wxID_ANY, _("Disks"), wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTRE_HORIZONTAL, "staticText");
  m_DiskMap = new CDiskVisualPanel(this);

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(5);
  sizer->Add(m_Caption, 0, wxEXPAND);
  sizer->AddSpacer(5);
  sizer->Add(m_DiskMap, 1, wxEXPAND);
  SetSizer(sizer);

  Bind(EVT_DISKVISUALPANEL_RCLICK, &CDiskPanel::OnDiskVisualPanelRClick, this);
  Bind(wxEVT_MENU, &CDiskPanel::OnBackupDisk, this, ID_DISKPANEL_BACKUP_DISK);
  Bind(wxEVT_MENU, &CDiskPanel::OnBackupPartition, this, ID_DISKPANEL_BACKUP_PARTITION);
  Bind(wxEVT_MENU, &CDiskPanel::OnRestoreDisk, this, ID_DISKPANEL_RESTORE_DISK);
  Bind(wxEVT_MENU, &CDiskPanel::OnRestorePartition, this, ID_DISKPANEL_RESTORE_PARTITION);
}

void CDiskPanel::FillContextMenu(wxMenu& menu, const PartitionViewItem& item) {
  const bool partition = IsPartition(item);
  const bool ownBit = partition && HasPartitionBit(LayoutNumber(item));
  const bool restorable = ownBit && Restorable(LayoutNumber(item));
  if (partition) {
    menu.Append(ID_DISKPANEL_BACKUP_DISK, _("Backup Disk"), wxEmptyString);
    if (ownBit) menu.Append(ID_DISKPANEL_BACKUP_PARTITION, _("Backup Partition"), wxEmptyString);
    menu.AppendSeparator();
  }
  menu.Append(ID_DISKPANEL_RESTORE_DISK, _("Restore Disk"), wxEmptyString);
  if (restorable) menu.Append(ID_DISKPANEL_RESTORE_PARTITION, _("Restore Partition"), wxEmptyString);
}

// The map selects the item under the pointer before it sends the event.
void CDiskPanel::OnDiskVisualPanelRClick(CDiskVisualPanelEvent&) {
  const PartitionViewItem* item = SelectedItem();
  if (item == nullptr) return;
  wxMenu menu;
  FillContextMenu(menu, *item);
  PopupMenu(&menu);
}

const PartitionViewItem* CDiskPanel::SelectedItem() const { return m_DiskMap->GetMap()->GetSelectedItem(); }

bool CDiskPanel::Target(bool partition, bool forRestore, int& disk, DWORD& partitionSet) const {
  const PartitionViewItem* item = SelectedItem();
  if (item == nullptr) return false;
  const DWORD number = LayoutNumber(*item);
  if (partition && !HasPartitionBit(number)) return false;
  if (partition && forRestore && !Restorable(number)) return false;
  disk = item->DiskNumber;
  partitionSet = partition ? PartitionBit(number) : 0;
  return true;
}

void CDiskPanel::Backup(bool partition) {
  int disk = 0;
  CreateImageParams params;
  if (!Target(partition, false, disk, params.PartitionSet)) return;
  params.diskNumber = static_cast<DWORD>(disk);
  params.dataSet = 0;
  params.differential = 0;
  s_BackupFlow(params, this);
}

void CDiskPanel::Restore(bool partition) {
  RestoreImageParams params;
  if (!Target(partition, true, params.destinationDisk, params.destinationPartitionSet)) return;
  // Windows can neither lock nor dismount a partition it runs from, boots
  // from or pages to: the wizard would offer it no check box and the job
  // would refuse it, so the user learns why now.
  const PartitionViewItem* item = SelectedItem();
  if (partition && item->RealPartition.System != 0) {
    TrxMessageBox(wxString::Format(_("%s is in use by the running system (it holds Windows, its boot manager or a "
                                     "page file) and cannot be restored while that system runs."),
                                   FormatPartitionNumber(item->RealPartition)),
                  wxOK | wxICON_EXCLAMATION);
    return;
  }
  params.sourcePartitionSet = 0;
  s_RestoreFlow(params, this);
}

void CDiskPanel::OnBackupDisk(wxCommandEvent&) { Backup(false); }
void CDiskPanel::OnBackupPartition(wxCommandEvent&) { Backup(true); }
void CDiskPanel::OnRestoreDisk(wxCommandEvent&) { Restore(false); }
void CDiskPanel::OnRestorePartition(wxCommandEvent&) { Restore(true); }
