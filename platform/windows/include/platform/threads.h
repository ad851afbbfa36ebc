// Threads: the system's calls, and the program's own thread name.
#pragma once

#include "platform/sync.h"
#include "platform/types.h"

// Windows 10 1607 has it; mingw-w64 10 does not declare it.
extern "C" HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
const WCHAR* GetCurrentThreadName();
