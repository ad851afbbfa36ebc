// The restore of a volume image to one volume, found by its volume GUID
// path: refused for the system volume, for a disk image, for an image larger
// than the volume and for a volume that holds the image file itself.
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>

#include "engine/destination_hold.h"
#include "engine/restore_image.h"
#include "engine/restore_image_checks.h"
#include "engine/task_displayer.h"
#include "engine/volume_storage_target.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "storage/disk_job_hold.h"
#include "storage/error_text.h"
#include "storage/impersonation.h"
#include "storage/scan_stop.h"
#include "storage/system_storage.h"
#include "storage/trace_log.h"
#include "storage/volume_storage.h"

namespace {
constexpr const WCHAR* kTag = L"ImageOps";

struct VolumeRestoreJob : RestoreJobBase {
  std::list<CDiskJobHold> holds;  // the volume's disks, let go of once the target is gone
  std::unique_ptr<CVolumeStorageTarget> target;  // unlocks the volume, which the manager owns

  ~VolumeRestoreJob() { target.reset(); }
};

CVolumeStorage* FindVolumeByName(CSystemStorage* manager, const WCHAR* name) {
  CVolumeStorage* volume = manager->FindVolume(name);
  if (volume != nullptr || name[0] == 0) return volume;
  // The record may carry the GUID path with or without its last backslash.
  std::wstring other = name;
  if (other.back() == L'\\') other.pop_back();
  else other += L'\\';
  return manager->FindVolume(other.c_str());
}

DWORD CheckVolumeRestore(VolumeRestoreJob& job, VolumeRestoreParams& params) {
  const WCHAR* path = params.imagePath.c_str();
  DWORD rc = OpenRestoreManager(job);
  if (rc != 0) return rc;
  CVolumeStorage* volume = FindVolumeByName(job.manager, params.volumeName);
  if (volume == nullptr) {
    RestoreSay(TRACE_WARNING, L"Restore volume %s(%s) not found\n", params.volumeName, params.volumeDisplayPath);
    return ERROR_INVALID_PARAMETER;
  }
  if (volume->IsSystem()) {
    RestoreSay(TRACE_WARNING, L"Could not restore system volume %s(%s)\n", params.volumeName,
               params.volumeDisplayPath);
    return ERROR_INVALID_PARAMETER;
  }
  if (ImagePathOnVolume(path, volume->guidRoot[0] != 0 ? volume->guidRoot : params.volumeName)) {
    RestoreSay(TRACE_ERROR, L"Image %s lies on the restore destination, volume %s(%s)\n", path, params.volumeName,
               params.volumeDisplayPath);
    return RESTORE_IMAGE_ON_DESTINATION;
  }

  rc = OpenRestoreSource(job, path, params.versionIndex, 0, params.key);
  if (rc != 0) return rc;
  // A disk image's offsets are disk offsets: written to a volume they would
  // lay a partition table over its file system.
  if (job.image->IsDiskImage()) {
    RestoreSay(TRACE_ERROR, L"Image %s is not a volume image\n", path);
    return TASK_RESULT_RESTORE_REFUSED;
  }
  // Refused before the volume is opened for write: that locks it, or
  // dismounts it when the lock is refused.
  HBX_BACKUP_INFO info{};
  rc = job.image->GetBackupInfo(&info);
  if (info.Layout != nullptr) FreeDriveLayout(info.Layout);
  if (rc != 0) {
    RestoreSay(TRACE_ERROR, L"Could not read backup information of image %s(%u)\n", path, rc);
    return rc;
  }
  // Its size, read without opening it for write.
  rc = volume->Initialize();
  if (rc == ERROR_OPERATION_ABORTED) return rc;
  if (IsDeviceFailure(rc)) {
    // A volume that did not answer is said to fail, in words.
    RestoreSay(TRACE_ERROR, L"Volume %s could not be read: %s(%u)\n",
               FormatString(L"%s(%s)", params.volumeName, params.volumeDisplayPath), FailureWords(rc), rc);
    return rc;
  }
  if (rc != 0) {
    RestoreSay(TRACE_ERROR, L"Could not initialize object for volume %s(%s)(%u)\n", params.volumeName,
               params.volumeDisplayPath, rc);
    return rc;
  }
  if (volume->length < 0 || info.SourceSize > static_cast<UINT64>(volume->length)) {
    RestoreSay(TRACE_ERROR, L"Image %s holds %I64u bytes, more than volume %s(%s) of %I64d bytes\n", path,
               info.SourceSize, params.volumeName, params.volumeDisplayPath, volume->length);
    return TASK_RESULT_RESTORE_REFUSED;
  }
  for (const DISK_EXTENT& extent : volume->extents) {
    bool held = false;
    for (const CDiskJobHold& hold : job.holds) held = held || hold.Holds(extent.DiskNumber);
    if (held) continue;
    rc = TakeDestinationDisk(job.holds.emplace_back(), extent.DiskNumber);
    if (rc != 0) return rc;
  }
  job.target.reset(new (std::nothrow) CVolumeStorageTarget(volume));
  if (!job.target) return ERROR_NOT_ENOUGH_MEMORY;
  job.target->SetImageLength(info.SourceSize);
  rc = job.target->Init();
  if (rc != 0) {
    RestoreSay(TRACE_ERROR, L"Could not initialize target volume %s(%s)(%s)\n", params.volumeName,
               params.volumeDisplayPath, job.target->GetErrorText());
    return rc;
  }
  return 0;
}

DWORD RunVolumeRestore(VolumeRestoreJob& job, VolumeRestoreParams& params) {
  CUnchangedDestination unchanged(FormatString(L"volume %s(%s)", params.volumeName, params.volumeDisplayPath));
  DWORD rc = 0;
  {
    CStoppableReadsScope stoppable;
    rc = CheckVolumeRestore(job, params);
  }
  rc = EndRestoreChecks(rc);
  if (rc != 0) return rc;
  // The task writes the volume as it starts.
  unchanged.Written();
  rc = RunRestoreTask(job, job.target.get(), params.key);
  return rc;
}
}  // namespace

TaskResultCode RestoreImageToVolume(VolumeRestoreParams& params) {
  Trace(kTag, TRACE_NOTICE, L"Restore image %s:%d to volume %s(%s)\n", params.imagePath.c_str(), params.versionIndex,
        params.volumeName, params.volumeDisplayPath);
  return RunRestoreJob(params.key, [&params] {
    VolumeRestoreJob job;
    return RunVolumeRestore(job, params);
  });
}
