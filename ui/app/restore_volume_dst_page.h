// CRestoreVolumeDstPage: the restore wizard's destination page for an image
// of a volume. The backed-up volume is listed checked; the user checks the
// one volume of this machine that receives it.
#pragma once

#include "image/image_version_info.h"
#include "ui/app/restore_image_params.h"
#include "ui/controls/toc_wizard_page.h"

struct VolumeDesc;
class wxCheckedListCtrl;
class wxListEvent;

class CRestoreVolumeDstPage : public CTocWizardPage {
 public:
  enum { ID_SOURCE = 140, ID_DESTINATION = 141 };

  CRestoreVolumeDstPage(RestoreImageParams* params, ImageBackupInfo* info, CTocWizard* wizard,
                        const wxString& stepCaption, const wxString& title);

  // Each time the page is entered forward: the source row, and which
  // volumes may receive it.
  void PrepareSource();
  // Next needs a checked source and a checked destination.
  void UpdateButtons();
  bool TransferDataFromWindow() override;

 private:
  void FillDestinationList();
  bool CanReceive(const VolumeDesc& volume) const;

  void OnSourceChanged(wxListEvent& event);
  void OnDestinationChecked(wxListEvent& event);
  void OnDestinationUnchecked(wxListEvent& event);

  RestoreImageParams* m_Params;
  ImageBackupInfo* m_Info;
  wxCheckedListCtrl* m_Source = nullptr;
  wxCheckedListCtrl* m_Destination = nullptr;
};
