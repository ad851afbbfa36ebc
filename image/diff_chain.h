// Image chains made of a full image and its differential image: creating the
// ".hdi" beside its base, and the ".hdi" answers of the information queries.
#pragma once

#include <string>
#include <vector>

#include "image/image_records.h"
#include "image/image_version_info.h"
#include "platform/types.h"

// diffPath receives the ".hdi" path; 80 when a sound one existed already, 0
// when it was made.
DWORD HbxCreateDiffImage(const WCHAR* basePath, std::wstring* diffPath, DWORD compressionId, DWORD encryptAlgorithm,
                         const char* key);
DWORD OpenOrCreateDiffImage(const WCHAR* diffPath, const WCHAR* basePath, DWORD compressionId,
                            DWORD encryptAlgorithm, const char* key);
// The head region of a new ".hdi" naming its base; the file is 0x40000 bytes.
// A base file name longer than a ".hdi" records is refused with 206.
DWORD CreateDiffImageFile(const WCHAR* diffPath, const WCHAR* basePath);
// One entry (kind 1) per finalized version; a missing file gives none.
DWORD AddDiffImageVersions(const WCHAR* path, std::vector<ImageVersionEntry>* versions);
// The full image a ".hdi" builds on, found as the differential image finds
// it when it opens: the base name stored in the ".hdi", beside it, and only
// when that file's image id is the one the ".hdi" records. basePath is
// emptied on failure. 0; the read error of either file (2 when missing);
// HBX_ERROR_INVALID_FORMAT when the file is no differential image or names no
// full image; HBX_ERROR_BASE_MISMATCH for a name that leaves the folder or a
// file there that is another image; 87 for a path without a folder.
DWORD HbxGetDiffImageBasePath(const WCHAR* diffPath, std::wstring* basePath);
// The ".hdi" branch of HbxImageGetVersionInfo: the base's entry and facts,
// then the versions.
DWORD HbxDiffImageGetVersionInfo(const WCHAR* path, ImageBackupInfo* info);
// The ".hdi" branch of HbxImageGetBackupInfo: the base's facts. region is a
// page-aligned 64 KiB buffer owned by the caller.
DWORD HbxDiffImageGetBackupInfo(const WCHAR* path, HBX_BACKUP_INFO* out, BYTE* region);
