/*
 * Converts a restore job into the engine's disk or volume record. Both builders copy the path and
 * version index as they stand, so MapRestorePoint has to run on the job first, as DoRestore does
 * before it makes the runner.
 */
#include "ui/app/restore_image_params.h"

#include "image/image_paths.h"
#include "platform/memory.h"
#include "ui/app/trx_util.h"

// A plain memset could be optimised away here, since nothing reads the key afterwards.
RestoreImageParams::~RestoreImageParams() { SecureZeroMemory(key, sizeof key); }

void BuildDiskRestoreParams(const RestoreImageParams& job, DiskRestoreParams& out) {
  out.imagePath = job.imagePath;
  out.versionIndex = static_cast<int>(job.versionIndex);
  out.destinationDisk = static_cast<DWORD>(job.destinationDisk);
  out.sourcePartitions.clear();
  out.destinationPartitions.clear();
  out.sourcePartitionSet = job.sourcePartitionSet;
  out.destinationPartitionSet = job.destinationPartitionSet;
  out.force = job.force;
  CopyKeyText(out.key, job.key);
  out.plannedChanges = job.plannedChanges;
}

void BuildVolumeRestoreParams(const RestoreImageParams& job, VolumeRestoreParams& out) {
  out.imagePath = job.imagePath;
  out.versionIndex = static_cast<int>(job.versionIndex);
  CopyKeyText(out.key, job.key);
  // The restore job's force flag rides along; the engine does not read it.
  out.reserved = job.force;
  SetVolumeRestoreNames(out, job.volumeName.c_str(), job.volumeMountPath.c_str());
}

bool MapRestorePoint(RestoreImageParams& params) {
  if (!HbxIsDiffImagePath(params.imagePath.c_str())) return true;
  if (params.versionIndex == 0) return TrxDiffPathToParent(params.imagePath);
  // The record is changed in place, so map it once: index 3 becomes 2, and a second call would
  // make it 1.
  params.versionIndex -= 1;
  return true;
}
