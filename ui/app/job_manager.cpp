/*
 * Builds the job records and keeps the pointer to the single job manager.
 */
#include "ui/app/job_manager.h"

#include <wx/debug.h>

CJobManager* CJobManager::m_Instance = nullptr;

BackupJob::BackupJob(INT64 start, const CreateImageParams& params, const wxString& text, const wxString& summaryText,
                     int code)
    : startTime(start), parameters(params), description(text), summary(summaryText), result(code) {
  // Clears the key in the record's own copy, after the initializers have filled it; the caller's
  // parameters are const and keep theirs.
  CopyKeyText(parameters.key, nullptr);
}

RestoreJob::RestoreJob(INT64 start, const RestoreImageParams& params, const wxString& text,
                       const wxString& summaryText, int code)
    : startTime(start), parameters(params), description(text), summary(summaryText), result(code) {
  CopyKeyText(parameters.key, nullptr);
}

CJobManager* CJobManager::Instance() {
  wxASSERT(0 == m_Instance);
  if (m_Instance == nullptr) m_Instance = new CJobManager;
  return m_Instance;
}

CJobManager::~CJobManager() {
  // Without this reset, a later Instance call would return a pointer to the deleted manager
  // instead of making a new one.
  if (m_Instance == this) m_Instance = nullptr;
}
