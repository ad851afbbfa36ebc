// CResizeWorkshopDlg: the modal "Resize Workshop" in which the user plans
// partition moves and resizes of an image's layout on the destination disk
// of a disk restore: the planned layout in a disk control, the numbered
// steps, the resize partition dialog for one partition at a time, merging a
// step into an earlier one for the same partition, and undo of the last.
// A plan the disk restore would refuse, or a grow of a file system it cannot
// grow, is refused here, with a message.
#pragma once

#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>

#include "engine/operation_params.h"
#include "platform/types.h"
#include "ui/app/resize_workshop_plan.h"
#include "ui/controls/disk_ctrl.h"
#include "ui/controls/storage_snapshot.h"

class CResizeWorkshopDlg : public wxDialog {
 public:
  // disk: the image's source disk with its layout and its partitions' file
  // systems (not owned, outlives the dialog); capacity and geometry: the
  // destination disk's; operations: the plan so far (copied).
  CResizeWorkshopDlg(const DiskDesc* disk, UINT64 capacity, DWORD tracksPerCylinder, DWORD sectorsPerTrack,
                     DWORD bytesPerSector, const std::vector<ResizeOperation>& operations, wxWindow* parent);
  ~CResizeWorkshopDlg() override;

  bool Create(wxWindow* parent, const wxString& title);
  // The plan as it stands; after OK, the one to keep.
  const std::vector<ResizeOperation>& Operations() const { return m_operations; }

 private:
  void RefreshPreview();
  void AddRow(const ResizeOperation& op);
  void RefillRows();
  void RemoveLastOperation();
  void SelectionChanged();

  void OnDiskCtrlLClick(CDiskCtrlEvent& event);
  void OnDiskCtrlRClick(CDiskCtrlEvent& event);
  void OnDiskCtrlLDClick(CDiskCtrlEvent& event);
  void OnResizeMove(wxCommandEvent& event);
  void OnUndo(wxCommandEvent& event);
  void OnOk(wxCommandEvent& event);

  const DiskDesc* m_disk;
  UINT64 m_capacity;
  DWORD m_tracksPerCylinder, m_sectorsPerTrack, m_bytesPerSector;
  ResizeAlignment m_alignment;
  CDiskCtrl* m_diskCtrl = nullptr;
  wxButton* m_resizeMove = nullptr;
  wxButton* m_undo = nullptr;
  wxListCtrl* m_list = nullptr;
  std::vector<ResizeOperation> m_operations;

  wxDECLARE_EVENT_TABLE();
};

// Runs the workshop modally over `plan`; true when the user pressed OK, and
// `plan` then holds the new plan (else it is left as it was).
bool RunResizeWorkshop(const DiskDesc& disk, UINT64 capacity, DWORD tracksPerCylinder, DWORD sectorsPerTrack,
                       DWORD bytesPerSector, std::vector<ResizeOperation>& plan, wxWindow* parent);
