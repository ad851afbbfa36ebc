// What the program asks about the system it runs on: the Windows version
// (a 64-bit Windows 7 unless the description's CurrentVersion key says
// otherwise), the user, memory, functions looked up by name in the system
// libraries, and the boot manager's device from the description.
#pragma once

#include "platform/boot_manager_device.h"
#include "platform/types.h"

constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_SERVER = 3;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

// The record's size field picks the plain or the extended form; 122 otherwise.
BOOL GetVersionExW(OSVERSIONINFOW* info);

// The name of the user the process runs as; 122 with the size needed
// (terminator included) when short, 1332 when it has none.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);

struct MEMORYSTATUSEX {
  DWORD dwLength;  // sizeof(MEMORYSTATUSEX), else 87
  DWORD dwMemoryLoad;
  ULONGLONG ullTotalPhys;
  ULONGLONG ullAvailPhys;
  ULONGLONG ullTotalPageFile;
  ULONGLONG ullAvailPageFile;
  ULONGLONG ullTotalVirtual;
  ULONGLONG ullAvailVirtual;
  ULONGLONG ullAvailExtendedVirtual;
};
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

// "ntdll.dll" and "kernel32.dll" (any case, with or without ".dll") and the
// functions of theirs that the program looks up by name; null with 126 / 127.
using FARPROC = void (*)();
HMODULE GetModuleHandleW(LPCWSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

