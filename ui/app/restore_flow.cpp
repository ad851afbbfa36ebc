// The restore flow: wizard, question, the job under the progress dialog, its
// result and record.
#include <ctime>

#include <wx/intl.h>

#include "engine/restore_image.h"
#include "image/hbx_diff_image.h"
#include "image/image_paths.h"
#include "ui/app/job_flows.h"
#include "ui/app/job_manager.h"
#include "ui/app/job_message.h"
#include "ui/app/progress_dialog.h"
#include "ui/app/restore_wizard.h"
#include "ui/app/task_runner.h"
#include "ui/app/trx_util.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/storage_snapshot.h"

namespace {

// What the question and the job's description call the destination. A disk
// or volume the snapshot no longer lists is named by what the record holds.
wxString RestoreDestinationText(const RestoreImageParams& params) {
  if (params.restoreToDisk != 0) {
    const DiskDesc* found = g_StorageSnapshot != nullptr ? g_StorageSnapshot->FindDisk(params.destinationDisk)
                                                         : nullptr;
    DiskDesc gone;
    gone.Number = params.destinationDisk;
    const DiskDesc& disk = found != nullptr ? *found : gone;
    if (params.destinationPartitionSet == 0) return found != nullptr ? FormatDiskName(disk) : FormatDiskNumber(disk);
    return FormatDiskNumber(disk) + _(", ") + FormatPartitionCaption(disk, params.destinationPartitionSet);
  }
  const VolumeDesc* volume =
      g_StorageSnapshot != nullptr ? g_StorageSnapshot->FindVolumeByName(params.volumeName) : nullptr;
  return volume != nullptr ? FormatVolumeName(volume->MountPath, volume->Label)
                           : FormatVolumeName(params.volumeMountPath, params.volumeName);
}

}  // namespace

void DoRestore(RestoreImageParams& params, wxWindow* parent) {
  wxString summary;
  {
    CRestoreWizard wizard(&params, parent);
    if (!wizard.RunWizard(nullptr)) return;
    summary = wizard.GetSummary();
  }
  const INT64 startTime = static_cast<INT64>(std::time(nullptr));
  // The record keeps the job as the wizard left it, but not its key.
  RestoreImageParams recorded = params;
  CopyKeyText(recorded.key, nullptr);
  const wxString destination = RestoreDestinationText(params);
  const int answer = TrxMessageBox(
      wxString::Format(_("All data on \r\n\t%s\r\nwill be erased after restore task started.\r\n\r\nAre you sure "
                         "you want to start the task?"),
                       destination),
      wxYES_NO | wxNO_DEFAULT | wxICON_EXCLAMATION);
  if (answer != wxYES) return;
  params.force = 1;
  const wxString description = wxString::Format(_("Restore image %s to %s"), params.imagePath, destination);
  TaskResultCode result = TASK_RESULT_USER_ABORT;
  bool ended = false;
  std::wstring message;
  if (!MapRestorePoint(params)) {
    result = HBX_ERROR_BASE_MISMATCH;
    ended = true;
  } else {
    CRestoreImageRunner runner(params);
    CTaskProgressDlg progress(&runner, _("Restore image..."), description, parent);
    if (progress.ShowModal() == wxID_OK || progress.JobEnded()) {
      result = runner.GetResult();
      ended = true;
    }
    // What the engine said of the job: what happened, and the disk's state.
    message = progress.GetMessageText();
  }
  if (ended) {
    if (result == 0) {
      wxString text = _("Task completed successfully.");
      if (g_SystemRestoredMarkOk.load() == 0)
        text += "\r\n\r\n" + _("Please remove any existing policies after booting into the restored system.");
      TrxMessageBox(text, wxOK | wxICON_INFORMATION);
    } else {
      const wxString line =
          wxString::Format(_("Task failed, %s(%u)"), ImageTaskResultText(result), static_cast<unsigned>(result));
      TrxMessageBox(ResultBoxText(line, message, ImageTaskResultText(result)), wxOK | wxICON_ERROR);
    }
  } else {
    // A stop is quiet while the disk is as it was; one that left it without
    // its table, or a partition half written, is said before anything else.
    const wxString state = StoppedJobState(message);
    if (!state.empty()) TrxMessageBox(_("The restore was stopped.") + "\r\n\r\n" + state, wxOK | wxICON_WARNING);
  }
  RestoreJob job(startTime, recorded, description, summary, static_cast<int>(result));
  if (result != 0) job.message = message;
  LogRestore(job);
  if (CJobManager::m_Instance != nullptr) CJobManager::m_Instance->m_RestoreJobs.push_back(job);
  // Every restore that ran may have written its destination, a single
  // partition as much as a whole disk: what shows the disks is read again.
  PostFrameNotification(EVT_MYFRAME_REFRESH_STORAGE);
  PostFrameNotification(EVT_MYFRAME_REFRESH_RESTORE_JOBS);
}

void StartRestore(wxWindow* parent) {
  RestoreImageParams params;
  params.destinationDisk = -1;  // the wizard asks
  DoRestore(params, parent);
}
