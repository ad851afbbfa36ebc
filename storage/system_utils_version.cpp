// This machine's OS version code, from the native processor architecture and
// the extended version record.
#include "platform/memory.h"
#include "platform/sysinfo.h"
#include "storage/system_utils.h"

OsVersionCode GetOsVersionCode() {
  SYSTEM_INFO system{};
  // A 32-bit program on 64-bit Windows must ask for the native architecture.
  using NativeInfoFunction = void (*)(LPSYSTEM_INFO);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  auto native = kernel32 != nullptr
                    ? reinterpret_cast<NativeInfoFunction>(GetProcAddress(kernel32, "GetNativeSystemInfo"))
                    : nullptr;
  if (native != nullptr)
    native(&system);
  else
    GetSystemInfo(&system);
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) return 0;
  return OsVersionCodeFor(version.dwMajorVersion, version.dwMinorVersion, version.wProductType,
                          system.wProcessorArchitecture);
}
