// The words a job uses when an image's own bytes fail it, so a damaged or
// cut-short image is never taken for a disk that could not be read or
// written: the check and both restores say it the same way.
#pragma once

#include <string>

#include "platform/types.h"

// "Image X is damaged: ..." (or "is cut short") with the code, for the codes
// an image's reads give when its stored bytes are wrong; empty for any other.
std::wstring ImageDamageWords(const WCHAR* path, DWORD rc);
