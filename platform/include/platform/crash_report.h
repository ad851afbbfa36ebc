// The calls a crash report is written with and the thread filters it runs
// under, on every build; the exception records come from crash.h (the
// layer's own, or the system's).
#pragma once

#include "platform/types.h"

// The result is ignored: after the filter the search goes on to the
// system's default action, as EXCEPTION_CONTINUE_SEARCH would.
using PEXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* exception, PVOID filterContext);

// Runs body(parameter) with filter as the calling thread's filter (nested
// calls stack, the innermost filter is asked). The process-wide handler is
// installed on the first call. Returns body's result.
DWORD RunWithExceptionFilter(DWORD (*body)(LPVOID), LPVOID parameter, PEXCEPTION_FILTER filter,
                             PVOID filterContext);

// Facts the report needs that cannot be asked for in signal context,
// gathered on the first RunWithExceptionFilter. Tests that change the module
// path call CaptureCrashProcessFacts again.
struct CRASH_PROCESS_FACTS {
  WCHAR executablePath[520];  // "Unknown" when it cannot be had
  WCHAR userName[128];        // "Unknown" when it cannot be had
  DWORD processorCount;
  DWORD processorType;        // 8664 for x64, as the system reports it
  LONGLONG utcOffsetSeconds;  // local time minus UTC at capture
};
void CaptureCrashProcessFacts();
const CRASH_PROCESS_FACTS* GetCrashProcessFacts();

// The calling thread's id as GetCurrentThreadId gave it when the thread's
// filter was set (0 outside RunWithExceptionFilter).
DWORD CrashCurrentThreadId();

// Local time from the clock and the captured UTC offset.
void CrashGetLocalTime(SYSTEMTIME* time);
// A UTC file time shown in local time by the captured UTC offset.
void CrashFileTimeToLocalTime(const FILETIME* fileTime, SYSTEMTIME* time);

struct CRASH_MEMORY_STATUS {
  DWORD memoryLoad;  // percent of physical memory in use
  ULONGLONG totalPhys;
  ULONGLONG availPhys;
  ULONGLONG totalPageFile;  // physical memory and swap together
  ULONGLONG availPageFile;
  ULONGLONG totalVirtual;  // the user address space
  ULONGLONG availVirtual;
};
BOOL CrashGetMemoryStatus(CRASH_MEMORY_STATUS* status);

// Creates a new report file, replacing an old one: readable by its owner
// only, never through a symbolic link, never anything but a plain file, and
// only in a folder closed to other users (IsFolderClosedToOthersW).
// INVALID_HANDLE_VALUE on failure.
HANDLE CrashCreateReportFile(LPCWSTR path);
BOOL CrashWriteFile(HANDLE file, LPCVOID data, DWORD length);
void CrashCloseFile(HANDLE file);

// Debug output (standard error when TROVEX_DEBUG_OUTPUT=1 at capture).
void CrashDebugOutput(LPCWSTR text);

// One executable file mapped into the process.
struct CRASH_MODULE {
  DWORD64 base;
  DWORD64 size;  // from the first to the end of the last mapping of the file
  WCHAR path[520];
  ULONGLONG fileSize;
  FILETIME lastWriteTime;  // UTC
};
// Calls visit for each mapped executable file in address order until it
// returns FALSE; returns the number visited.
DWORD CrashEnumModules(BOOL (*visit)(const CRASH_MODULE* module, PVOID context), PVOID context);
