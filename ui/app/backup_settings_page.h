// CBackupSettingsPage: the backup wizard's third page; whether the image's
// data is compressed.
#pragma once

#include "ui/controls/toc_wizard_page.h"

class CTocWizard;
class wxCheckBox;
struct CreateImageParams;

class CBackupSettingsPage : public CTocWizardPage {
 public:
  enum { ID_COMPRESS = 140 };

  CBackupSettingsPage() = default;
  bool Create(CTocWizard* wizard, const wxString& stepCaption, const wxString& title, CreateImageParams* params);

  bool TransferDataFromWindow() override;

 private:
  CreateImageParams* m_params = nullptr;
  wxCheckBox* m_compress = nullptr;
};
