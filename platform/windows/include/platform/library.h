// Plug-in libraries: the system's loader, and the program's lookup helper.
#pragma once

#include "platform/sysinfo.h"
#include "platform/types.h"

FARPROC GetLoadedLibraryProcAddress(HMODULE module, LPCSTR name);
