// The backup and restore jobs of this run, in memory only: the flows append
// one record per job that reached its job stage, whatever its result, and
// the two job pages list them. Image checks are not recorded.
#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

#include "engine/operation_params.h"
#include "engine/task_result.h"
#include "platform/types.h"
#include "ui/app/restore_image_params.h"

// Both records keep the job as it ran, without its key: the lists never
// need it, and it would stay in memory to the program's end.
struct BackupJob {
  BackupJob() = default;
  BackupJob(INT64 startTime, const CreateImageParams& parameters, const wxString& description,
            const wxString& summary, int result);

  INT64 startTime = 0;  // seconds since 1970, UTC
  CreateImageParams parameters;
  wxString description;  // "Backup %s to %s"
  wxString summary;      // the wizard's summary, kept but not shown
  int result = 0;        // TaskResultCode
  std::wstring message;  // the engine's own words of a failed job, untranslated
};

struct RestoreJob {
  RestoreJob() = default;
  RestoreJob(INT64 startTime, const RestoreImageParams& parameters, const wxString& description,
             const wxString& summary, int result);

  INT64 startTime = 0;
  RestoreImageParams parameters;
  wxString description;  // "Restore image %s to %s"
  wxString summary;
  int result = 0;
  std::wstring message;  // the engine's own words of a failed job, untranslated
};

class CJobManager {
 public:
  // Makes the one instance; a second call is a programming error and
  // returns the first unchanged.
  static CJobManager* Instance();
  ~CJobManager();
  CJobManager(const CJobManager&) = delete;
  CJobManager& operator=(const CJobManager&) = delete;

  // Oldest first; records are appended and never changed.
  std::vector<BackupJob> m_BackupJobs;
  std::vector<RestoreJob> m_RestoreJobs;

  static CJobManager* m_Instance;

 private:
  CJobManager() = default;
};
