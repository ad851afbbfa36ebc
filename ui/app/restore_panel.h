// The "Restore" page of the "Backup & Restore" catalog: the restore jobs of
// this run, oldest first, with their status and result.
#pragma once

#include <wx/panel.h>

class wxListCtrl;

class CRestorePanel : public wxPanel {
 public:
  explicit CRestorePanel(wxWindow* parent);

  // Rebuilds the rows from the job manager's restore jobs.
  void RefreshJobList();

 private:
  wxListCtrl* m_JobList;

  wxDECLARE_EVENT_TABLE();
};
