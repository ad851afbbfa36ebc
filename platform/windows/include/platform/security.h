// Tokens and security identifiers: the system's calls, and the program's
// own token hooks (the Windows build needs no provider: it has tokens).
#pragma once

#include "platform/types.h"

#include <sddl.h>
#include <shlobj.h>

#include "../../../include/platform/token_provider.h"

void SetHeapAllocFailureForTest(DWORD nthCall);
// A token is an ordinary handle here.
BOOL CloseTokenHandle(HANDLE token);
