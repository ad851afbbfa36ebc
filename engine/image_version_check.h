// The version a check or restore asks of an image, tested once the image is
// open and before its data is read or a destination written: a version the
// image does not hold would otherwise be found only by the task, after a
// restore cleaned its disk.
#pragma once

#include <string>

#include "image/basic_image.h"
#include "platform/types.h"

// The version is the one the image object was made for. A differential
// image holds its finalized versions 0 to n-1 (the newest may also be asked
// for as such); a chain without versions reads as its base at version 0. A
// full image holds one version and reads it whatever the index. 0, or
// ERROR_INVALID_PARAMETER with the refusal's words in why ("Image X holds
// versions 0 to 2; version 5 is not in it").
DWORD CheckImageVersion(CBasicImage* image, const WCHAR* path, std::wstring* why);
