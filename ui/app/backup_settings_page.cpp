/*
 * Offers a single choice, compression, and stores it in the wizard's shared record as a codec id
 * when the page is left.
 */
#include "ui/app/backup_settings_page.h"

#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "engine/operation_params.h"

namespace {
// The codec of a compressed backup.
constexpr DWORD kBackupCompressionId = 4;
}  // namespace

bool CBackupSettingsPage::Create(CTocWizard* wizard, const wxString& stepCaption, const wxString& title,
                                 CreateImageParams* params) {
  if (!CTocWizardPage::Create(wizard, stepCaption, title)) return false;
  m_params = params;
  auto* caption =
      new wxStaticText(this, wxID_ANY, _("Backup settings:"), wxDefaultPosition, wxDefaultSize, 0, "staticText");
  m_compress = new wxCheckBox(this, ID_COMPRESS, _("Compress data"), wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, "check");
  // Ticked at creation without looking at the record, so a backup is compressed unless the user
  // clears the box.
  m_compress->SetValue(true);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(5);
  sizer->Add(caption, 0, wxEXPAND);
  sizer->AddSpacer(20);
  sizer->Add(m_compress, 0);
  SetSizer(sizer);
  return true;
}

bool CBackupSettingsPage::TransferDataFromWindow() {
  // 0 means uncompressed; the wizard's summary shows "Compress data" as yes for any other id.
  m_params->compressionId = m_compress->GetValue() ? kBackupCompressionId : 0;
  return true;
}
