// CRestoreDestinationPage: the restore wizard's destination page for an image
// of a disk. The user picks the backed-up partitions, the destination disk
// and its partitions, or restores the drive layout, optionally with moves
// and resizes planned in the resize workshop.
#pragma once

#include "image/image_version_info.h"
#include "ui/app/restore_image_params.h"
#include "ui/controls/storage_snapshot.h"
#include "ui/controls/toc_wizard_page.h"

class CPartitionTreeCtrl;
class wxButton;
class wxCheckBox;
class wxComboBox;
class wxStaticText;
class wxCommandEvent;
class wxTreeEvent;

class CRestoreDestinationPage : public CTocWizardPage {
 public:
  enum { ID_SOURCE_TREE = 140, ID_RESTORE_LAYOUT = 141, ID_RESIZE = 142, ID_DISKS = 143, ID_DESTINATION_TREE = 144 };

  CRestoreDestinationPage(RestoreImageParams* params, ImageBackupInfo* info, CTocWizard* wizard,
                          const wxString& stepCaption, const wxString& title);
  ~CRestoreDestinationPage() override;

  // Each time the page is entered forward, in this order.
  void PrepareSource();
  // Next, and the line that says why it cannot go on.
  void UpdateButtons();
  bool TransferDataFromWindow() override;

  // The disk the image describes, for the wizard's summary.
  const DiskDesc& GetBackedUpDisk() const { return m_BackedUpDisk; }
  // The disk of the selected destination entry; null when none is.
  const DiskDesc* GetSelectedDisk() const;

 private:
  void FillDestinationList(const DiskDesc* select);
  // The disks a restored layout leaves out, as the page's line names them.
  wxString HeldDisksText() const;
  void ShowReason(const wxString& refusal);
  void WrapReason();
  void ShowDestinationDisk();
  bool IsSameLayout() const;
  void UpdateTrees();
  void SetTreeStyles(bool sameLayout);
  // Each checked source partition has a destination of its own; false with
  // the user told which one has none.
  bool CheckPairs(DWORD sources, DWORD destinations);
  // A plan made for one disk means nothing on another.
  void DestinationChanged(const DiskDesc* before);

  void OnSourceTreeClick(wxTreeEvent& event);
  void OnDestinationTreeClick(wxTreeEvent& event);
  void OnRestoreLayout(wxCommandEvent& event);
  void OnResizePartitions(wxCommandEvent& event);
  void OnDestinationSelected(wxCommandEvent& event);

  RestoreImageParams* m_Params;
  ImageBackupInfo* m_Info;
  DiskDesc m_BackedUpDisk;
  bool m_RestoreLayout;
  // The destination partition the user (or "Restore Partition" on the disk
  // page) chose on the selected disk; 0 while it follows the source.
  DWORD m_ChosenDestination;
  // Set once the user picks a disk: the page then keeps it, and the plan
  // made for it, however often it is entered again.
  bool m_DiskChosen = false;
  CPartitionTreeCtrl* m_SourceTree = nullptr;
  wxCheckBox* m_Layout = nullptr;
  wxButton* m_Resize = nullptr;
  wxComboBox* m_Disks = nullptr;
  CPartitionTreeCtrl* m_DestinationTree = nullptr;
  // Why a disk is not offered or Next cannot go on: a line each, or empty.
  wxStaticText* m_Reason = nullptr;
  wxString m_ReasonText;  // as said, before its lines are fitted to the page

  wxDECLARE_EVENT_TABLE();
};
