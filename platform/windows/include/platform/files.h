// Files and devices: the system's calls, and the program's own extensions.
#pragma once

#include "platform/sync.h"
#include "platform/types.h"

BOOL IsFolderClosedToOthersW(LPCWSTR folder);
void SetModuleFileNameForTest(LPCWSTR path);
