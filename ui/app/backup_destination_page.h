// CBackupDestinationPage: the backup wizard's second page, the path of the
// new full image. Next is enabled only for a ".hpi" name; an existing file
// is replaced only when the user agrees, and never an image on the disk or
// partitions being backed up.
#pragma once

#include "ui/controls/toc_wizard_page.h"

class CTocWizard;
class wxCommandEvent;
class wxTextCtrl;
struct CreateImageParams;

class CBackupDestinationPage : public CTocWizardPage {
 public:
  enum { ID_PATH = 140, ID_BROWSE = 141 };

  CBackupDestinationPage() = default;
  bool Create(CTocWizard* wizard, const wxString& stepCaption, const wxString& title, CreateImageParams* params);

  bool TransferDataFromWindow() override;

  // Enables the wizard's Next button exactly for a path ending in ".hpi".
  void UpdateButtons();

 private:
  // Whether an existing file at the path may be replaced: the user is asked,
  // and told when differential images build on it.
  bool MayReplace(const wxString& path) const;

  void OnText(wxCommandEvent& event);
  void OnBrowse(wxCommandEvent& event);

  CreateImageParams* m_params = nullptr;
  wxTextCtrl* m_path = nullptr;

  wxDECLARE_EVENT_TABLE();
};
