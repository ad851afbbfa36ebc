// The boot configuration store is reached through the platform's one call
// for the boot manager's device, which sets the object services up around
// it; this layer turns where it stopped into the log's words and a result.
#include "storage/boot_manager.h"

#include <cwchar>
#include <vector>

#include "platform/errors.h"
#include "platform/sysinfo.h"
#include "storage/trace_log.h"

namespace {

constexpr const WCHAR* kTag = L"ImageLib";
constexpr DWORD ERROR_BUFFER_OVERFLOW_CODE = 111;
// A device path longer than this is refused whatever the platform says.
constexpr DWORD kLongestQueriedPath = 32768;

}  // namespace

DWORD GetBootManagerDevicePath(WCHAR* path) {
  path[0] = L'\0';
  std::vector<WCHAR> device(kBootManagerPathChars, L'\0');
  DWORD step = BOOT_MANAGER_STEP_NONE;
  DWORD error = QueryBootManagerDevicePath(device.data(), static_cast<DWORD>(device.size()), &step);
  if (error == ERROR_INSUFFICIENT_BUFFER) {
    // Learn the real length so the refusal can say it.
    device.assign(kLongestQueriedPath, L'\0');
    error = QueryBootManagerDevicePath(device.data(), kLongestQueriedPath, &step);
    if (error == ERROR_INSUFFICIENT_BUFFER) {
      Trace(kTag, TRACE_WARNING, L"Bootmgr device path size: %u > buffer size: %u\n", kLongestQueriedPath,
            static_cast<DWORD>(kBootManagerPathChars));
      return ERROR_BUFFER_OVERFLOW_CODE;
    }
  }
  if (error != ERROR_SUCCESS) {
    switch (step) {
      // Without the object services or the store nothing is known: the
      // caller hears why.
      case BOOT_MANAGER_STEP_COM:
        Trace(kTag, TRACE_ERROR, L"Failed to initialize COM library. Error code: 0x%08X\n", error);
        return error;
      case BOOT_MANAGER_STEP_STORE:
        Trace(kTag, TRACE_ERROR, L"Could not open BCD store(0x%08X)\n", error);
        return error;
      // No boot-manager object or device: the manager simply has no
      // boot-manager volume.
      case BOOT_MANAGER_STEP_OBJECT:
        Trace(kTag, TRACE_ERROR, L"Could not get object of boot manager(0x%08X)\n", error);
        return ERROR_SUCCESS;
      default:
        Trace(kTag, TRACE_ERROR, L"Could not get device path of boot manager(0x%08X)\n", error);
        return ERROR_SUCCESS;
    }
  }
  device.back() = L'\0';
  const size_t length = std::wcslen(device.data());
  if (length >= kBootManagerPathChars) {
    Trace(kTag, TRACE_WARNING, L"Bootmgr device path size: %u > buffer size: %u\n", static_cast<DWORD>(length),
          static_cast<DWORD>(kBootManagerPathChars));
    return ERROR_BUFFER_OVERFLOW_CODE;
  }
  std::wmemcpy(path, device.data(), length + 1);
  Trace(kTag, TRACE_INFO, L"Bootmgr device path: %s\n", path);
  return ERROR_SUCCESS;
}

DWORD QueryBootManagerDevice(WCHAR* path) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  path[0] = L'\0';
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version)) || version.dwMajorVersion < 6)
    return ERROR_NOT_SUPPORTED;
  return GetBootManagerDevicePath(path);
}
