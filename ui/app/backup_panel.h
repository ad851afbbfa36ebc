// The "Backup" page of the "Backup & Restore" catalog: the backup jobs of
// this run, oldest first, with their status and result.
#pragma once

#include <wx/panel.h>

class wxListCtrl;

class CBackupPanel : public wxPanel {
 public:
  explicit CBackupPanel(wxWindow* parent);

  // Rebuilds the rows from the job manager's backup jobs.
  void RefreshJobList();

 private:
  wxListCtrl* m_JobList;

  wxDECLARE_EVENT_TABLE();
};
