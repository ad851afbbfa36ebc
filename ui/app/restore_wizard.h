// CRestoreWizard: collects one restore job into the caller's record: the
// image and its key, the restore point, a disk or a volume destination as
// the image requires, and the summary the user confirms.
#pragma once

#include <wx/string.h>

#include "image/image_version_info.h"
#include "ui/app/restore_image_params.h"
#include "ui/controls/toc_wizard.h"

class CConfirmPage;
class CRestoreDestinationPage;
class CRestoreSourcePage;
class CRestoreVersionPage;
class CRestoreVolumeDstPage;

class CRestoreWizard : public CTocWizard {
 public:
  CRestoreWizard(RestoreImageParams* params, wxWindow* parent);

  // Built when the user left a destination page forward.
  const wxString& GetSummary() const { return m_Summary; }
  wxString GetDiskRestoreSummary() const;
  wxString GetVolumeRestoreSummary() const;

  CRestoreSourcePage* GetSourcePage() const { return m_SourcePage; }
  CRestoreVersionPage* GetVersionPage() const { return m_VersionPage; }
  CRestoreDestinationPage* GetDestinationPage() const { return m_DestinationPage; }
  CRestoreVolumeDstPage* GetVolumeDstPage() const { return m_VolumeDstPage; }
  CConfirmPage* GetConfirmPage() const { return m_ConfirmPage; }

 private:
  void OnPageChanging(wxWizardEvent& event);
  void OnPageChanged(wxWizardEvent& event);
  // "    timestamp: ..." of the chosen restore point.
  wxString TimestampLine() const;

  RestoreImageParams* m_Params;
  ImageBackupInfo m_Info;
  // Children of the wizard, destroyed with it.
  CRestoreSourcePage* m_SourcePage;
  CRestoreDestinationPage* m_DestinationPage;
  CRestoreVolumeDstPage* m_VolumeDstPage;
  CRestoreVersionPage* m_VersionPage;
  CConfirmPage* m_ConfirmPage;
  wxString m_Summary;

  wxDECLARE_EVENT_TABLE();
};
