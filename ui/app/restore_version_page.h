// CRestoreVersionPage: the restore wizard's second page, the restore points
// of the image chain; the chosen one leads on to the disk or the volume
// destination page, as the image requires.
#pragma once

#include "image/image_version_info.h"
#include "ui/app/restore_image_params.h"
#include "ui/controls/toc_wizard_page.h"

class wxListCtrl;
class wxListEvent;

class CRestoreVersionPage : public CTocWizardPage {
 public:
  enum { ID_VERSIONS = 140 };

  CRestoreVersionPage(RestoreImageParams* params, ImageBackupInfo* info, CTocWizard* wizard,
                      CTocWizardPage* diskPage, CTocWizardPage* volumePage, const wxString& stepCaption,
                      const wxString& title);

  // Rebuilt each time the page is shown, the latest restore point selected.
  void FillList();
  wxWizardPage* GetNext() const override;
  bool TransferDataFromWindow() override;

 private:
  void OnItemSelected(wxListEvent& event);
  void OnItemDeselected(wxListEvent& event);

  RestoreImageParams* m_Params;
  ImageBackupInfo* m_Info;
  CTocWizardPage* m_DiskPage;
  CTocWizardPage* m_VolumePage;
  wxListCtrl* m_List = nullptr;

  wxDECLARE_EVENT_TABLE();
};
