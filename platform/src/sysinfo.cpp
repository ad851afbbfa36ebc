// System facts for the program: version from the description (else 6.1 build
// 7601, a workstation), the user, memory figures of this computer, lookups by
// name in the system libraries, and the boot manager's device.
#include "platform/sysinfo.h"
#include "platform/library.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "platform/memory.h"
#include "platform/ntapi.h"
#include "platform/strings.h"
#include "platform/src/machine.h"
#include "platform/src/volume_table.h"

namespace {

// These calls answer questions about the system from three sources: the described machine for
// version and boot device, the host's own C library for user and memory, and fixed tables for
// modules and functions. Most report failure through Fail, which sets the last error, but
// QueryBootManagerDevicePath returns its error code directly. GetModuleHandleW and GetProcAddress
// work as a pair: the first gives out marker handles, the second picks its table by them and
// passes other handles on to the loaded libraries.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Key and name must match exactly, including case. A missing value and an empty one both give an
// empty string, which callers take as "not described".
std::wstring DescribedText(const wchar_t* key, const wchar_t* name) {
  std::shared_ptr<MachineState> m = CurrentMachine();
  for (const MachineRegistryValue& v : m->description.registry)
    if (v.type == REG_SZ && v.key == key && v.name == name) return v.text;
  return std::wstring();
}

std::wstring Lower(std::wstring s) {
  for (WCHAR& c : s) c = static_cast<WCHAR>(std::towlower(c));
  // Drops the extension so that "NTDLL.DLL" and "ntdll" compare equal. A bare ".dll" is left as it
  // is, because the length must exceed 4.
  if (s.size() > 4 && s.compare(s.size() - 4, 4, L".dll") == 0) s.resize(s.size() - 4);
  return s;
}

// Stand-in module handles: never real addresses.
HMODULE const kNtdll = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x7FFE0001));
// The handles are only compared, never followed, so all they need is to differ from each other.
HMODULE const kKernel32 = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x7FFE0002));

}  // namespace

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  DWORD size = info->dwOSVersionInfoSize;
  // The size tells which of the two structures the caller passed, and so how much may be written.
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  const wchar_t* key = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  DWORD major = 6, minor = 1, build = 7601;
  std::wstring version = DescribedText(key, L"CurrentVersion");
  // "6.3" gives 6 and 3, since wcstoul stops at the dot. A text without a dot leaves both defaults
  // in place.
  if (size_t dot = version.find(L'.'); dot != std::wstring::npos) {
    major = static_cast<DWORD>(std::wcstoul(version.c_str(), nullptr, 10));
    minor = static_cast<DWORD>(std::wcstoul(version.c_str() + dot + 1, nullptr, 10));
  }
  std::wstring number = DescribedText(key, L"CurrentBuildNumber");
  if (!number.empty()) build = static_cast<DWORD>(std::wcstoul(number.c_str(), nullptr, 10));
  // Clears everything behind the size field, which keeps the caller's value.
  std::memset(reinterpret_cast<std::uint8_t*>(info) + sizeof(DWORD), 0, size - sizeof(DWORD));
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // Only the longer structure has this field; writing it to the shorter one would run past its
  // end.
  if (size == sizeof(OSVERSIONINFOEXW)) reinterpret_cast<OSVERSIONINFOEXW*>(info)->wProductType = VER_NT_WORKSTATION;
  return TRUE;
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The user the process runs as (its effective user), by the account
  // database, else by the login environment.
  std::wstring name;
  // The strings that found points to live in this array, so it must last until the name is
  // converted.
  char entries[4096];
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so found has to be tested as well.
  if (getpwuid_r(geteuid(), &entry, entries, sizeof(entries), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != 0) {
    name = Utf8ToWide(found->pw_name);
  } else if (const char* login = std::getenv("USER"); login != nullptr && login[0] != 0) {
    name = Utf8ToWide(login);
  } else {
    return Fail(ERROR_NONE_MAPPED);
  }
  // Counted in characters with the terminator: "root" needs 5. The same count is reported on
  // success and when the buffer is too small.
  DWORD need = static_cast<DWORD>(name.size() + 1);
  if (buffer == nullptr || *size < need) {
    *size = need;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  wmemcpy(buffer, name.c_str(), need);
  *size = need;
  return TRUE;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) return Fail(ERROR_INVALID_PARAMETER);
  // sysconf gives -1 for a figure it can't tell; the tests for > 0 below turn that into 0.
  long pages = sysconf(_SC_PHYS_PAGES), free = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  ULONGLONG total = pages > 0 && page > 0 ? static_cast<ULONGLONG>(pages) * static_cast<ULONGLONG>(page) : 0;
  ULONGLONG avail = free > 0 && page > 0 ? static_cast<ULONGLONG>(free) * static_cast<ULONGLONG>(page) : 0;
  // Percent in use: 8 GiB in total with 2 GiB available gives 100 - 25 = 75. The test for zero
  // avoids a division by zero.
  status->dwMemoryLoad = total != 0 ? static_cast<DWORD>(100 - avail * 100 / total) : 0;
  status->ullTotalPhys = total;
  status->ullAvailPhys = avail;
  status->ullTotalPageFile = total;
  status->ullAvailPageFile = avail;
  status->ullTotalVirtual = 0x7FFFFFFE0000ull;  // the user address space of 64-bit Windows
  status->ullAvailVirtual = 0x7FFFFFFE0000ull;
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  // A null name becomes an empty one, which matches no module and ends in ERROR_MOD_NOT_FOUND.
  std::wstring n = Lower(name != nullptr ? name : L"");
  if (n == L"ntdll") return kNtdll;
  if (n == L"kernel32") return kKernel32;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // std::string can't be built from null, so a null name becomes empty and matches no entry in the
  // two tables.
  std::string n = name != nullptr ? name : "";
  if (module == kNtdll) {
    if (n == "NtOpenSymbolicLinkObject") return reinterpret_cast<FARPROC>(&NtOpenSymbolicLinkObject);
    if (n == "NtQuerySymbolicLinkObject") return reinterpret_cast<FARPROC>(&NtQuerySymbolicLinkObject);
    if (n == "NtOpenDirectoryObject") return reinterpret_cast<FARPROC>(&NtOpenDirectoryObject);
    if (n == "NtQueryDirectoryObject") return reinterpret_cast<FARPROC>(&NtQueryDirectoryObject);
    if (n == "NtCreateFile") return reinterpret_cast<FARPROC>(&NtCreateFile);
    if (n == "NtClose") return reinterpret_cast<FARPROC>(&NtClose);
  } else if (module == kKernel32) {
    if (n == "GetNativeSystemInfo") return reinterpret_cast<FARPROC>(&GetNativeSystemInfo);
    if (n == "GetVersionExW") return reinterpret_cast<FARPROC>(&GetVersionExW);
  } else {
    // Any other handle may be a plug-in library.
    return GetLoadedLibraryProcAddress(module, name);
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

DWORD QueryBootManagerDevicePath(LPWSTR path, DWORD capacity, DWORD* failedStep) {
  // The outputs are reset first, so an early return leaves no old step or path behind.
  if (failedStep != nullptr) *failedStep = BOOT_MANAGER_STEP_NONE;
  if (path != nullptr && capacity > 0) path[0] = 0;
  // Holding the shared list keeps its entries alive during the search.
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  for (const VolumeEntry& v : *list) {
    if (!v.bootManager) continue;
    // The capacity counts characters, with one for the terminator. The step stays at
    // BOOT_MANAGER_STEP_NONE here, because the volume was found and only the buffer is short.
    if (path == nullptr || v.deviceName.size() + 1 > capacity) return ERROR_INSUFFICIENT_BUFFER;
    wmemcpy(path, v.deviceName.c_str(), v.deviceName.size() + 1);
    return ERROR_SUCCESS;
  }
  // Reached only when no volume is marked as the boot manager's; the step tells this apart from a
  // short buffer.
  if (failedStep != nullptr) *failedStep = BOOT_MANAGER_STEP_OBJECT;
  return ERROR_NOT_SUPPORTED;
}
