// The "Disks" page: a caption above the disk map. A right click on a
// partition or a gap of the map opens a menu that backs up or restores that
// disk or partition through the job flows.
#pragma once

#include <wx/panel.h>

#include "engine/operation_params.h"
#include "ui/app/restore_image_params.h"

class CDiskVisualPanel;
class CDiskVisualPanelEvent;
class wxMenu;
class wxStaticText;
struct PartitionViewItem;

enum {
  ID_DISKPANEL_BACKUP_DISK = 6000,
  ID_DISKPANEL_BACKUP_PARTITION = 6001,
  ID_DISKPANEL_RESTORE_DISK = 6002,
  ID_DISKPANEL_RESTORE_PARTITION = 6003,
};

class CDiskPanel : public wxPanel {
 public:
  explicit CDiskPanel(wxWindow* parent);

  CDiskVisualPanel* GetDiskMap() const { return m_DiskMap; }

  // The menu for one map item: the partition entries only for a partition
  // whose number a partition set can hold (1 to 31, or 0 for the whole disk).
  static void FillContextMenu(wxMenu& menu, const PartitionViewItem& item);

  // The flows the menu starts; tests put their own in to see the records.
  using BackupFlow = void (*)(CreateImageParams& params, wxWindow* parent);
  using RestoreFlow = void (*)(RestoreImageParams& params, wxWindow* parent);
  static BackupFlow s_BackupFlow;
  static RestoreFlow s_RestoreFlow;

 private:
  void OnDiskVisualPanelRClick(CDiskVisualPanelEvent& event);
  void OnBackupDisk(wxCommandEvent& event);
  void OnBackupPartition(wxCommandEvent& event);
  void OnRestoreDisk(wxCommandEvent& event);
  void OnRestorePartition(wxCommandEvent& event);
  const PartitionViewItem* SelectedItem() const;
  // The selected item's disk and the set an entry names; false when the
  // entry has nothing to work on.
  bool Target(bool partition, bool forRestore, int& disk, DWORD& partitionSet) const;
  void Backup(bool partition);
  void Restore(bool partition);

  wxStaticText* m_Caption = nullptr;
  CDiskVisualPanel* m_DiskMap = nullptr;
};
