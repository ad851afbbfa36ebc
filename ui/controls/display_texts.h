// The words every window uses for sizes, disks, partitions, volumes, times,
// image kinds, planned resizes and results, so that all of them say a thing
// alike. Formats are translated where they are looked up; the numbers of a
// size and the file-system and partition-style names are the same in every
// language.
#pragma once

#include <vector>

#include <wx/string.h>

#include "engine/operation_params.h"
#include "platform/types.h"
#include "ui/controls/storage_snapshot.h"

// "N/A" for a code not in the table.
const wchar_t* FileSystemKindName(DWORD fileSystemKind);  // "RAW", "FAT", "FAT32", "NTFS"
const wchar_t* PartitionStyleName(DWORD partitionStyle);  // "MBR", "GPT"
// A partition's own file-system name as its probe set it; the translated
// "Unknown" for a partition no probe knew (or an empty name).
wxString PartitionFileSystemText(const std::wstring& name);

// The translated "Yes" or "No", owned by the translations.
const wxString& YesNoText(bool yes);
// Bytes, KB, MB rounded to the nearest unit; GB with one decimal; the
// translated "N/A" for 0xFFFFFFFFFFFFFFFF, the value of an unknown size.
wxString FormatSize(UINT64 bytes);
// Whole MiB, a half rounding up.
wxString FormatMegabytes(UINT64 bytes);
// "Label (C:)", or "Label " for a volume without a mount path.
wxString FormatVolumeName(const std::wstring& mountPath, const std::wstring& label);
wxString FormatPartitionNumber(const PartitionDesc& p);
wxString FormatPartitionText(const PartitionDesc& p);
wxString FormatBackupPartitionText(const PartitionDesc& p, bool backedUp);
// A disk described from an image (Number -1) has no number to show: these
// give its description instead.
wxString FormatDiskNumber(const DiskDesc& d);
wxString FormatDiskName(const DiskDesc& d);
wxString FormatDiskText(const DiskDesc& d);
wxString FormatDiskLayoutText(const DiskDesc& d);
// UTC, shown in local time.
wxString FormatFileTime(const FILETIME& time);
wxString ImageKindText(bool differential);
wxString FormatVolumeLocation(const std::vector<VolumeExtent>& extents);
wxString FormatResizeStep(const ResizeOperation& op);
// Translated "Success", "User abort" or "Failure".
wxString TaskResultText(DWORD result);
// TaskResultText, and "Invalid encryption key" for a wrong key.
wxString ImageTaskResultText(DWORD result);
