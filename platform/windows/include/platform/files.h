// Files and devices: the system's calls, and the program's own extensions.
#pragma once

#include <string>

#include "platform/sync.h"
#include "platform/types.h"

BOOL IsFolderClosedToOthersW(LPCWSTR folder);
void SetModuleFileNameForTest(LPCWSTR path);
// The form of a file path that the path calls take at any length: a path too
// long for the system's 260 characters in its "\\?\" form.
std::wstring LongPathW(LPCWSTR path);
