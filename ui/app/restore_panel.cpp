/*
 * Builds the job list page once and refills its rows from the job manager when RefreshJobList is
 * called.
 */
#include "ui/app/restore_panel.h"

#include <wx/intl.h>

#include "ui/app/job_list_page.h"
#include "ui/app/job_manager.h"

wxBEGIN_EVENT_TABLE(CRestorePanel, wxPanel)
wxEND_EVENT_TABLE()

CRestorePanel::CRestorePanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  m_JobList = BuildJobListPage(this, _("Restore Jobs"));
}

void CRestorePanel::RefreshJobList() {
  // With no job manager, the rows already shown are left alone.
  if (CJobManager::m_Instance == nullptr) return;
  FillJobList(m_JobList, JobListRows(CJobManager::m_Instance->m_RestoreJobs));
}
