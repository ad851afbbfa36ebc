// The create operation: a disk, or chosen partitions of it, backed up into a
// new full image. The job entry checks the request against the machine's
// disks, runs one task from a disk source into an image target and always
// ends with the progress interface's Finish.
#pragma once

#include <string>

#include "engine/disk_source.h"
#include "engine/operation_params.h"
#include "engine/task_result.h"
#include "platform/types.h"

// The job entry; it fills in the record's layout numbers and sets.
TaskResultCode CreateDiskImage(CreateImageParams& params);

// Backs the source up into a new full image at imagePath. The key text is
// padded as verify and restore expect it before it is used. A failure
// leaves no new image behind and never touches a file that was there.
DWORD BackupDiskToFullImage(CDiskStorageSource* source, const std::wstring& imagePath, DWORD compression,
                            DWORD encryption, const char* key);
