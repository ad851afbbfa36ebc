// RestoreImageParams: one restore job as the restore wizard collects it, from
// which the restore runner builds the engine's disk or volume record. The
// flow, its job record and the runner each hold their own copy; each copy's
// key is wiped when the copy goes.
#pragma once

#include <string>
#include <vector>

#include "engine/operation_params.h"
#include "platform/types.h"

struct RestoreImageParams {
  RestoreImageParams() = default;
  RestoreImageParams(const RestoreImageParams&) = default;
  RestoreImageParams& operator=(const RestoreImageParams&) = default;
  ~RestoreImageParams();

  // The .hpi or .hdi chosen; the flow may put the full image's path here.
  std::wstring imagePath;
  // The restore point: 0 the full image, k the k-th differential version.
  DWORD versionIndex = 0;
  // NUL-terminated, at most 63 bytes; empty when none was typed.
  char key[OPERATION_KEY_BYTES] = {};
  // 1: the image holds a disk; 0: a volume.
  DWORD restoreToDisk = 0;
  // Set by the flow once the user agreed that the destination is erased.
  DWORD force = 0;
  // Bit n-1 for partition n; bit 31 when the drive layout is restored.
  DWORD sourcePartitionSet = 0;
  int destinationDisk = -1;
  // 0 when the drive layout is restored, and for a volume restore.
  DWORD destinationPartitionSet = 0;
  // Volume restore: the volume's path as the storage snapshot lists it, and
  // its mount path.
  std::wstring volumeName;
  std::wstring volumeMountPath;
  // The resize workshop's plan, used only when the layout is restored.
  std::vector<ResizeOperation> plannedChanges;
};

// The engine's records for the job: empty partition lists, so the engine
// works from the sets alone, and the volume texts cut at 63 characters.
void BuildDiskRestoreParams(const RestoreImageParams& job, DiskRestoreParams& out);
void BuildVolumeRestoreParams(const RestoreImageParams& job, VolumeRestoreParams& out);

// A ".hdi" names its restore points from the full image on: the first is the
// full image's own file, each later one a version inside the ".hdi". Maps the
// record's path and index to the file and version the engine opens. False
// when the full image is no longer found: the ".hdi" at index 0 would be its
// first version, another restore point than the one chosen.
bool MapRestorePoint(RestoreImageParams& params);
