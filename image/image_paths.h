// Path helpers of the image files: extension tests, file-name parts, sibling
// paths, remote-path detection, making the folders above a new image and the
// temporary name a new image is written under.
#pragma once

#include <string>

#include "platform/types.h"

bool HbxIsFullImagePath(const WCHAR* path);
bool HbxIsDiffImagePath(const WCHAR* path);
// The text after the last '\' (else '/'), or the whole path.
const WCHAR* GetFileNamePart(const WCHAR* path);
// out = path with its file name replaced by fileName; false when path has no
// folder. Paths are held whole at any length.
bool MakeSiblingPath(const WCHAR* path, const WCHAR* fileName, std::wstring* out);
// A UNC path with a host and a share.
bool IsRemotePath(const WCHAR* path);
// Makes the missing folders above a file path, upper ones first.
DWORD CreateFileDirectory(const WCHAR* path);

// A new image is written beside its path as "<path>.trovex-<16 hex>.tmp"
// (the digits random for each backup) and renamed when it is complete, so
// writers to one path never share a file and a crash leaves a name no user
// file has.
constexpr WCHAR HBX_WRITING_TAG[] = L".trovex-";
constexpr WCHAR HBX_WRITING_SUFFIX[] = L".tmp";
constexpr size_t HBX_WRITING_DIGITS = 16;
// The longest file name (one path component) the file systems take.
constexpr size_t HBX_FILE_NAME_CHARS = 255;
// out = a fresh temporary name for the image at path; false when the image's
// file name leaves no room for it in one path component.
bool MakeWritingPath(const WCHAR* path, std::wstring* out);
// Whether fileName (a name without folder) is a temporary name of the image
// at path.
bool IsWritingNameOf(const WCHAR* path, const WCHAR* fileName);
// Deletes the temporary files of the image at path that crashed backups
// left. One that a running backup holds open is refused by its share mode
// and stays; nothing but our own names is ever touched.
void RemoveWritingLeftovers(const WCHAR* path);
