// Path helpers of the image files: extension tests, file-name parts, sibling
// paths, remote-path detection and making the folders above a new image.
#pragma once

#include "platform/types.h"

bool HbxIsFullImagePath(const WCHAR* path);
bool HbxIsDiffImagePath(const WCHAR* path);
// The text after the last '\' (else '/'), or the whole path.
const WCHAR* GetFileNamePart(const WCHAR* path);
// out (MAX_PATH characters) = path with its file name replaced by fileName.
bool MakeSiblingPath(const WCHAR* path, const WCHAR* fileName, WCHAR* out);
// A UNC path with a host and a share.
bool IsRemotePath(const WCHAR* path);
// Makes the missing folders above a file path, upper ones first.
DWORD CreateFileDirectory(const WCHAR* path);
