// The restore operations: one image version written to a disk (whole, with
// its drive layout and planned partition changes, or into chosen partitions)
// or a volume image written to one volume. Results are the task's codes; the
// running job's progress interface (g_TaskDisplayer) gets the total and the
// finish on every path.
#pragma once

#include <atomic>

#include "engine/operation_params.h"
#include "engine/task_result.h"

// Starts at 1; cleared when a restored system partition could not be marked.
extern std::atomic<int> g_SystemRestoredMarkOk;

// Rewrites the record's layout numbers and partition sets. The key is padded
// in place.
TaskResultCode RestoreImageToDisk(DiskRestoreParams& params);
TaskResultCode RestoreImageToVolume(VolumeRestoreParams& params);
