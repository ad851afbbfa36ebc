// What the program reads from its surroundings at start-up: a RAM-disk boot,
// the install, Conf, Log and meta folders from the product key; and small
// system helpers used across the storage layer (system volume, page-file
// volumes, master boot record copy, image label).
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "storage/product_settings_ptr_array.h"

constexpr size_t kProductPathChars = 260;
constexpr size_t kImageLabelChars = 64;

constexpr const WCHAR* kProductKey = L"SOFTWARE\\Quendle\\Harborix";
constexpr const WCHAR* kControlKey = L"SYSTEM\\CurrentControlSet\\Control";
constexpr const WCHAR* kMemoryManagementKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

extern int g_RamdiskBootDetected;
extern WCHAR g_InstallDirectory[kProductPathChars];
extern WCHAR g_ConfDirectory[kProductPathChars];
extern WCHAR g_LogDirectory[kProductPathChars];
extern WCHAR g_MetaDirectory[kProductPathChars];

// 1 when "SystemBootDevice" reads exactly "ramdisk(0)"; 0 otherwise or when
// it cannot be read.
int IsRamdiskBoot();
// Sets the globals above: 0, or 87 when the executable's path has no folder.
DWORD InitProductPaths();
// Reads a text value of the product key into data (kProductPathChars
// characters, always terminated; an empty or non-text value is not read).
// 0 or the error.
DWORD ReadProductRegistryValue(const WCHAR* name, WCHAR* data);

// The "\\?\Volume{GUID}\" name (kProductPathChars) of the Windows system
// folder's volume: 0 or the error.
DWORD GetSystemVolumeName(WCHAR* name);
// Whether the volume ("\\?\Volume{...}", with its last backslash or
// without) holds the system folder; nothing is logged.
bool IsSystemVolumeName(const WCHAR* volumeName);
// Appends the page files of the open key ("ExistingPageFiles", else
// "PagingFiles") to the array as paths without "\??\" or size fields, and
// closes the key. 0, 8, or the error of the read.
DWORD ReadPageFileList(HKEY key, PtrArray* array);
// 1 when a page file lies on the volume named guidRoot ("\\?\Volume{GUID}\").
int IsPagingFileVolume(const WCHAR* guidRoot);

// The Conf folder (kProductPathChars): the one InitProductPaths set, or
// before that the one it will set. 0 or the error.
DWORD ProductConfDirectory(WCHAR* folder);

// Writes length bytes at the start of "C:\mbr" (created when missing; the
// rest of a longer file stays). Where C: holds no files of this machine, the
// copy goes to "mbr" in the Conf folder instead, which is made private to
// the user and must be closed to others; a copy that cannot be written is
// reported in the trace log. 0 or the error.
DWORD DumpToMbrFile(const void* buffer, DWORD length);
// "name|yyyy-mm-dd hh:mm:ss" of fileTime in local time (the current local
// time when null), cut to kImageLabelChars characters with the terminator.
void FormatImageLabel(const WCHAR* name, const FILETIME* fileTime, WCHAR* label);
