// The restore of a volume image to one volume, found by its volume GUID
// path: refused for the system volume, for a disk image, for an image larger
// than the volume and for a volume that holds the image file itself.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/restore_image.h"
#include "engine/restore_image_checks.h"
#include "engine/task_displayer.h"
#include "engine/volume_storage_target.h"
#include "image/codec_table.h"
#include "image/hbx_image.h"
#include "platform/errors.h"
#include "storage/impersonation.h"
#include "storage/system_storage.h"
#include "storage/trace_log.h"
#include "storage/volume_storage.h"

namespace {
constexpr const WCHAR* kTag = L"ImageOps";

struct VolumeRestoreJob {
  CSystemStorage* manager = nullptr;
  CBasicImage* image = nullptr;  // owned by the source
  std::unique_ptr<CImageStorageSource> source;
  std::unique_ptr<CVolumeStorageTarget> target;

  ~VolumeRestoreJob() {
    target.reset();  // unlocks the volume, which the manager still owns
    if (source) source->SetKey(nullptr);
    source.reset();
    if (manager != nullptr) {
      manager->Destroy();
      delete manager;
      g_SystemStorage = nullptr;
    }
  }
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

DWORD RunVolumeRestore(VolumeRestoreJob& job, VolumeRestoreParams& params) {
  const WCHAR* path = params.imagePath.c_str();
  job.manager = CSystemStorage::Create();
  if (job.manager == nullptr) {
    RestoreSay(TRACE_ERROR, L"Could not instance system storage\n");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  DWORD rc = job.manager->Refresh();
  if (rc != 0) {
    RestoreSay(TRACE_ERROR, L"Could not refresh system storage(%u)\n", rc);
    return rc;
  }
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

  job.image = NewRestoreImage(path, params.versionIndex);
  if (job.image == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  job.source.reset(new (std::nothrow) CImageStorageSource(job.image, 0, 1, g_Impersonation));
  if (!job.source) {
    delete job.image;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  rc = job.source->Init();
  if (rc != 0) {
    if (g_TaskDisplayer != nullptr) g_TaskDisplayer->SetMessageText(job.source->GetErrorText());
    RestoreSay(TRACE_ERROR, L"Could not initialize image %s(%s)\n", path, job.source->GetErrorText());
    return rc;
  }
  // A disk image's offsets are disk offsets: written to a volume they would
  // lay a partition table over its file system.
  if (job.image->IsDiskImage()) {
    RestoreSay(TRACE_ERROR, L"Image %s is not a volume image\n", path);
    return TASK_RESULT_RESTORE_REFUSED;
  }
  rc = CheckRestoreKey(job.image, job.source.get(), params.key, path);
  if (rc != 0) return rc;
  if (g_TaskDisplayer != nullptr) g_TaskDisplayer->SetTotal(job.source->GetTotalSize());

  job.target.reset(new (std::nothrow) CVolumeStorageTarget(volume));
  if (!job.target) return ERROR_NOT_ENOUGH_MEMORY;
  rc = job.target->Init();
  if (rc != 0) {
    RestoreSay(TRACE_ERROR, L"Could not initialize target volume %s(%s)(%s)\n", params.volumeName,
               params.volumeDisplayPath, job.target->GetErrorText());
    return rc;
  }
  HBX_BACKUP_INFO info{};
  rc = job.image->GetBackupInfo(&info);
  if (info.Layout != nullptr) FreeDriveLayout(info.Layout);
  if (rc != 0) return rc;
  if (volume->length < 0 || info.SourceSize > static_cast<UINT64>(volume->length)) {
    RestoreSay(TRACE_ERROR, L"Image %s holds %I64u bytes, more than volume %s(%s) of %I64d bytes\n", path,
               info.SourceSize, params.volumeName, params.volumeDisplayPath, volume->length);
    return TASK_RESULT_RESTORE_REFUSED;
  }
  job.target->SetCompressionType(job.image->GetCompressionType());
  job.target->SelectCipher(job.image->GetEncryptAlgorithm(), params.key);

  rc = RunRestoreTask(job.source.get(), job.target.get());
  job.target->SelectCipher(job.image->GetEncryptAlgorithm(), nullptr);
  TraceRestoreTotals();
  return rc;
}
}  // namespace

TaskResultCode RestoreImageToVolume(VolumeRestoreParams& params) {
  Trace(kTag, TRACE_NOTICE, L"Restore image %s:%d to volume %s(%s)\n", params.imagePath.c_str(), params.versionIndex,
        params.volumeName, params.volumeDisplayPath);
  ImageLibInit();
  DWORD rc = 0;
  {
    VolumeRestoreJob job;
    rc = RunVolumeRestore(job, params);
  }
  std::memset(params.key, 0, sizeof params.key);
  if (g_TaskDisplayer != nullptr) g_TaskDisplayer->Finish(rc);
  ImageLibUninit();
  return rc;
}
