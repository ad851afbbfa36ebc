// CBackupWizard: collects one backup job into the caller's record over four
// pages (source disk and partitions, image file, compression, summary). The
// backup flow runs it and starts the job when it ends with wxID_OK.
#pragma once

#include "ui/app/backup_destination_page.h"
#include "ui/app/backup_settings_page.h"
#include "ui/app/backup_source_page.h"
#include "ui/app/confirm_page.h"
#include "ui/controls/toc_wizard.h"

struct CreateImageParams;

class CBackupWizard : public CTocWizard {
 public:
  CBackupWizard(CreateImageParams* params, wxWindow* parent);

  // What the job will do, as the confirmation page shows it.
  void GetSummary(wxString& text) const;

  CBackupSourcePage& SourcePage() { return m_source; }
  CBackupDestinationPage& DestinationPage() { return m_destination; }
  CBackupSettingsPage& SettingsPage() { return m_settings; }
  CConfirmPage& ConfirmPage() { return m_confirm; }

 private:
  void OnPageChanging(wxWizardEvent& event);
  void OnPageChanged(wxWizardEvent& event);

  CreateImageParams* m_params;
  // Destroyed in reverse: confirmation, settings, destination, source.
  CBackupSourcePage m_source;
  CBackupDestinationPage m_destination;
  CBackupSettingsPage m_settings;
  CConfirmPage m_confirm;

  wxDECLARE_EVENT_TABLE();
};
