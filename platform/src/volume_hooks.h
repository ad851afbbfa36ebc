// Internal: where the path calls of the core meet the volume table. A path on
// a volume of the machine that has no host folder is answered by the volume
// code; other paths stay with the host.
#pragma once

#include <string>

#include "platform/src/kernel_object.h"

// True when the path lies on such a volume; then `error` is 0 with the
// counts filled, or the failure.
bool VolumeFreeSpaceOfPath(const std::wstring& path, ULONGLONG& freeBytes, ULONGLONG& totalBytes, DWORD& error);

// A file below a drive letter or mount folder of such a volume ("C:\pagefile.sys").
// Null with error 0 when the path is not on one.
FileObject* OpenVolumePathFile(const std::wstring& path, DWORD access, DWORD disposition, DWORD& error);
