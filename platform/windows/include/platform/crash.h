// Exception filters and the calls a crash report is written with. The
// exception records are the system's; the Crash* calls are the program's
// own (over Win32 on this build).
#pragma once

#include "platform/types.h"

#ifndef STATUS_FATAL_APP_EXIT
constexpr DWORD STATUS_FATAL_APP_EXIT = 0x40000015u;
#endif

using PEXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* exception, PVOID filterContext);

DWORD RunWithExceptionFilter(DWORD (*body)(LPVOID), LPVOID parameter, PEXCEPTION_FILTER filter,
                             PVOID filterContext);

struct CRASH_PROCESS_FACTS {
  WCHAR executablePath[520];
  WCHAR userName[128];
  DWORD processorCount;
  DWORD processorType;
  LONGLONG utcOffsetSeconds;
};
void CaptureCrashProcessFacts();
const CRASH_PROCESS_FACTS* GetCrashProcessFacts();
DWORD CrashCurrentThreadId();
void CrashGetLocalTime(SYSTEMTIME* time);
void CrashFileTimeToLocalTime(const FILETIME* fileTime, SYSTEMTIME* time);

struct CRASH_MEMORY_STATUS {
  DWORD memoryLoad;
  ULONGLONG totalPhys;
  ULONGLONG availPhys;
  ULONGLONG totalPageFile;
  ULONGLONG availPageFile;
  ULONGLONG totalVirtual;
  ULONGLONG availVirtual;
};
BOOL CrashGetMemoryStatus(CRASH_MEMORY_STATUS* status);
HANDLE CrashCreateReportFile(LPCWSTR path);
BOOL CrashWriteFile(HANDLE file, LPCVOID data, DWORD length);
void CrashCloseFile(HANDLE file);
void CrashDebugOutput(LPCWSTR text);

struct CRASH_MODULE {
  DWORD64 base;
  DWORD64 size;
  WCHAR path[520];
  ULONGLONG fileSize;
  FILETIME lastWriteTime;
};
DWORD CrashEnumModules(BOOL (*visit)(const CRASH_MODULE* module, PVOID context), PVOID context);
