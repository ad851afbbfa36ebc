// The create operation: a disk, or chosen partitions of it, backed up into a
// new full image or a new version of the differential image of a full image. The job entry checks the request against the machine's
// disks, runs one task from a disk source into an image target and always
// ends with the progress interface's Finish.
#pragma once

#include <string>

#include "engine/disk_source.h"
#include "engine/operation_params.h"
#include "engine/storage_target.h"
#include "engine/task_result.h"
#include "platform/types.h"

// The job entry; it fills in the record's layout numbers and sets.
TaskResultCode CreateDiskImage(CreateImageParams& params);

// Backs the source up into a new full image at imagePath. The key text is
// padded as verify and restore expect it before it is used. A failure
// leaves no new image behind and never touches a file that was there.
DWORD BackupDiskToFullImage(CDiskStorageSource* source, const std::wstring& imagePath, DWORD compression,
                            DWORD encryption, const char* key);

// Adds a version, named label, to the differential image beside the full
// image at basePath (made when absent), holding what changed since the chain's
// newest version. A failure removes only the new version.
DWORD BackupDiskToDiffImage(CDiskStorageSource* source, const std::wstring& basePath, const std::wstring& label,
                            DWORD compression, DWORD encryption, const char* key);

// Shared by the two backups: a refusal on standard output, in the trace log
// and in the message text; and one task run from source to target.
void ReportCreateRefusal(int level, const std::wstring& text);
DWORD RunCreateTask(CStorageSource* source, CStorageTarget* target);

// "Harborix|YYYY-MM-DD hh:mm:ss" of the job context's backup time, else of now.
std::wstring MakeDiffVersionLabel();
