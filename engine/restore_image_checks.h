// The pieces both restore operations share: telling the user why a restore is
// refused, numbering the image's partitions as the windows list them, the
// test that a destination does not hold the image file itself, opening the
// image and its key, and running the task.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/image_source.h"
#include "engine/operation_params.h"
#include "engine/storage_target.h"
#include "image/basic_image.h"
#include "platform/format.h"
#include "platform/types.h"

class CDiskStorage;

// A destination that holds the image being restored.
constexpr DWORD RESTORE_IMAGE_ON_DESTINATION = 0x70000041;

// A refusal or a failure goes to standard output, the trace log ("ImageOps")
// and the progress interface's message text, so a caller without a console
// still learns why.
void RestoreReport(int level, const std::wstring& text);
template <class... A>
void RestoreSay(int level, const WCHAR* format, const A&... args) {
  RestoreReport(level, FormatString(format, args...));
}

// Gives each source entry the layout number of the image partition that the
// windows list under its running number (from 1; an MBR's extended partition
// takes a number itself and its logical drives the numbers after it). Entry 0
// stands for the areas outside partitions. 87 for a number the image does not
// list, 0x7000000F for the extended partition itself (it has no data of its
// own, and its layout number 0 would turn the restore into a whole-disk one),
// 13 for a layout record that does not hold its count.
DWORD MapSourcePartitions(const void* layout, size_t layoutBytes, std::vector<PartitionEntry>& entries);

// True when the path lies below one of the volume's roots: its GUID root or
// any letter or folder it is mounted on (compared without regard to case,
// "/" taken as "\"). volumeName is "\\?\Volume{GUID}" with or without the
// trailing backslash.
bool ImagePathOnVolume(const WCHAR* imagePath, const WCHAR* volumeName);
// True when the path lies on a volume of one of the disk's partitions that
// the set names (bit 31: every partition of the disk, as a whole-disk restore
// deletes them all).
bool ImagePathOnDisk(const WCHAR* imagePath, CDiskStorage* disk, DWORD partitionSet);

// A full image for a ".hpi" path (any case), else the differential image at
// the version; opened read-only as an existing file. Null when out of memory.
CBasicImage* NewRestoreImage(const WCHAR* path, int versionIndex);

// Pads the key for the image's algorithm and checks it; a match goes into
// the source. 0, or 0x70000013 (logged without the key).
DWORD CheckRestoreKey(CBasicImage* image, CImageStorageSource* source, char* key, const WCHAR* path);

// Creates the task, publishes it while it runs and returns its result.
DWORD RunRestoreTask(CStorageSource* source, CStorageTarget* target);

// The progress interface's totals at the end of a job, at level 5.
void TraceRestoreTotals();
