// The backup flow: wizard, question, the job under the progress dialog, its
// result and record.
#include <ctime>

#include <wx/msgdlg.h>

#include "engine/task_result.h"
#include "ui/app/backup_wizard.h"
#include "ui/app/job_flows.h"
#include "ui/app/job_manager.h"
#include "ui/app/job_message.h"
#include "ui/app/progress_dialog.h"
#include "ui/app/task_runner.h"
#include "ui/app/trx_util.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/storage_snapshot.h"

namespace {

// "Disk 0, <description>" for the whole disk, "Disk 0, Partition 1, 3" for
// some of its partitions.
wxString BackupSourceText(const DiskDesc& disk, DWORD partitionSet) {
  if (partitionSet == 0) return FormatDiskName(disk);
  return FormatDiskNumber(disk) + _(", ") + FormatPartitionCaption(disk, partitionSet);
}

}  // namespace

void DoBackup(CreateImageParams& params, wxWindow* parent) {
  params.encryptAlgorithm = 0;
  CopyKeyText(params.key, nullptr);

  CBackupWizard wizard(&params, parent);
  if (!wizard.RunWizard(nullptr)) return;
  if (TrxMessageBox(_("Please note that Trovex cannot guarantee the integrity of the backup if the system or other "
                      "applications write to the disk during the backup.\r\n\r\nAre you sure you want to do the "
                      "backup?"),
                    wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION) != wxYES) {
    return;
  }

  const INT64 startTime = static_cast<INT64>(std::time(nullptr));
  wxString summary;
  wizard.GetSummary(summary);
  // The machine may have changed since the snapshot the wizard showed.
  const DiskDesc* disk =
      g_StorageSnapshot != nullptr ? g_StorageSnapshot->FindDisk(static_cast<int>(params.diskNumber)) : nullptr;
  if (disk == nullptr) {
    TrxMessageBox(wxString::Format(_("Disk %u is no longer present. Please refresh the storage and try again."),
                                   static_cast<unsigned>(params.diskNumber)),
                  wxOK | wxICON_ERROR);
    return;
  }
  const wxString description =
      wxString::Format(_("Backup %s to %s"), BackupSourceText(*disk, params.PartitionSet), wxString(params.imagePath));

  CCreateImageRunner runner(params);
  TaskResultCode result = TASK_RESULT_USER_ABORT;
  std::wstring message;
  {
    CTaskProgressDlg progress(&runner, _("Create image..."), description, parent);
    // A job that ended by itself while the stop question was up, or before
    // the stop reached its task, ends the dialog with wxID_OK too, so it
    // keeps the engine's code; so does one whose dialog was cancelled only
    // after it had ended.
    if (progress.ShowModal() == wxID_OK || progress.JobEnded()) {
      result = runner.GetResult();
      if (result == 0) {
        // A note the engine left beside its Success (a disk copied whole
        // because of its table) follows the box's own line.
        TrxMessageBox(ResultBoxText(_("Task completed successfully."), progress.GetMessageText(), TaskResultText(0)),
                      wxOK | wxICON_INFORMATION);
      } else {
        // What happened and whether an image was left, under the code.
        message = progress.GetMessageText();
        TrxMessageBox(ResultBoxText(wxString::Format(_("Task failed, return code: %u"), static_cast<unsigned>(result)),
                                    message, TaskResultText(result)),
                      wxOK | wxICON_ERROR);
      }
    }
  }

  BackupJob job(startTime, params, description, summary, static_cast<int>(result));
  job.message = message;
  if (CJobManager::m_Instance != nullptr) CJobManager::m_Instance->m_BackupJobs.push_back(job);
  LogBackup(job);
  PostFrameNotification(EVT_MYFRAME_REFRESH_BACKUP_JOBS);
}

void StartBackup(wxWindow* parent) {
  CreateImageParams params;
  params.diskNumber = static_cast<DWORD>(-1);  // the wizard asks
  DoBackup(params, parent);
}
