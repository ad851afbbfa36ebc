// Plug-in libraries: LoadLibraryW/LoadLibraryExW, GetProcAddress and
// FreeLibrary over the dynamic loader. Loading a library runs its code, so
// only a file that nobody but root could have placed or changed is loaded.
#pragma once

#include "platform/sysinfo.h"
#include "platform/types.h"

constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;

// Null on failure with the last error set: 161 for a path that is not
// absolute, 5 when the file or one of its folders is not owned by root or is
// writable by group or others (or the file is not a regular file), 126 when
// there is no such file or it cannot be loaded, 127 when it loads but breaks.
HMODULE LoadLibraryW(LPCWSTR path);
HMODULE LoadLibraryExW(LPCWSTR path, HANDLE reserved, DWORD flags);
// Each successful load is matched by one FreeLibrary.
BOOL FreeLibrary(HMODULE module);

// GetProcAddress (platform/sysinfo.h) answers loaded libraries through this:
// null with 127 for a name the library does not export, 6 for an unknown handle.
FARPROC GetLoadedLibraryProcAddress(HMODULE module, LPCSTR name);
