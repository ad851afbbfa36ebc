// The product key, the RAM-disk boot check and the program's folders.
#include "storage/product_settings.h"

#include <cwchar>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "storage/trace_log.h"

int g_RamdiskBootDetected = 0;
WCHAR g_InstallDirectory[kProductPathChars] = {};
WCHAR g_ConfDirectory[kProductPathChars] = {};
WCHAR g_LogDirectory[kProductPathChars] = {};
WCHAR g_MetaDirectory[kProductPathChars] = {};

namespace {

constexpr const WCHAR* kTag = L"HbUtil";
constexpr size_t kBootDeviceChars = 256;  // 512 bytes of UTF-16 text where the value comes from

// Reads a text value into capacity characters. A value that fills the buffer
// without its own terminator is cut by one character and terminated.
DWORD ReadText(HKEY key, const WCHAR* name, WCHAR* data, size_t capacity) {
  DWORD type = REG_NONE;
  DWORD size = static_cast<DWORD>(capacity * sizeof(WCHAR));
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data), &size);
  if (status != ERROR_SUCCESS) {
    data[0] = L'\0';
    return static_cast<DWORD>(status);
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    data[0] = L'\0';
    return ERROR_INVALID_DATA;
  }
  const size_t chars = size / sizeof(WCHAR);
  data[chars < capacity ? chars : capacity - 1] = L'\0';
  return ERROR_SUCCESS;
}

// The executable's folder, without the last separator ('\' or '/').
bool ExecutableFolder(WCHAR* folder) {
  WCHAR path[kProductPathChars] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, kProductPathChars);
  if (length == 0 || length >= kProductPathChars) return false;
  WCHAR* last = nullptr;
  for (WCHAR* p = path; *p != L'\0'; ++p)
    if (*p == L'\\' || *p == L'/') last = p;
  if (last == nullptr) return false;
  *last = L'\0';
  std::wcscpy(folder, path);
  return true;
}

}  // namespace

int IsRamdiskBoot() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kControlKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  WCHAR device[kBootDeviceChars] = {};
  const DWORD error = ReadText(key, L"SystemBootDevice", device, kBootDeviceChars);
  RegCloseKey(key);
  return error == ERROR_SUCCESS && std::wcscmp(device, L"ramdisk(0)") == 0 ? 1 : 0;
}

DWORD ReadProductRegistryValue(const WCHAR* name, WCHAR* data) {
  data[0] = L'\0';
  HKEY key = nullptr;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) {
    Trace(kTag, TRACE_ERROR, L"Could not open \\HKEY_LOCAL_MACHINE\\%s(%u)\n", kProductKey, static_cast<DWORD>(status));
    return static_cast<DWORD>(status);
  }
  DWORD error = ReadText(key, name, data, kProductPathChars);
  RegCloseKey(key);
  // An empty folder would put the product's files at the root of the drive.
  if (error == ERROR_SUCCESS && data[0] == L'\0') error = ERROR_INVALID_DATA;
  return error;
}

namespace {

struct ProductFolders {
  WCHAR* install;
  WCHAR* conf;
  WCHAR* log;
};

// The Conf and Log folders of an install directory, in its own form of path;
// false when they would not fit.
bool FormFolders(const WCHAR* install, const ProductFolders& out) {
  std::wcscpy(out.install, install);
  return PathCchCombine(out.conf, kProductPathChars, out.install, L"Conf") == S_OK &&
         PathCchCombine(out.log, kProductPathChars, out.install, L"Log") == S_OK;
}

// The install directory (the product key's, else the executable's folder)
// with its Conf and Log folders.
DWORD ResolveProductFolders(int ramdiskBoot, const ProductFolders& out) {
  WCHAR folder[kProductPathChars] = {};
  bool formed = false;
  if (!ramdiskBoot && ReadProductRegistryValue(L"InstallDirectory", folder) == ERROR_SUCCESS)
    formed = FormFolders(folder, out);  // a folder too long for its Conf path is not cut into another one
  if (!formed) {
    if (!ExecutableFolder(folder)) return ERROR_INVALID_PARAMETER;
    if (!FormFolders(folder, out)) return ERROR_FILENAME_EXCED_RANGE;
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ProductConfDirectory(WCHAR* folder) {
  if (g_ConfDirectory[0] != 0) {
    std::wcscpy(folder, g_ConfDirectory);
    return ERROR_SUCCESS;
  }
  // Before the start-up set the folders (the engine on its own): the same
  // folder they will be.
  WCHAR install[kProductPathChars] = {}, log[kProductPathChars] = {};
  return ResolveProductFolders(IsRamdiskBoot(), {install, folder, log});
}

DWORD InitProductPaths() {
  g_RamdiskBootDetected = IsRamdiskBoot();
  const DWORD resolved =
      ResolveProductFolders(g_RamdiskBootDetected, {g_InstallDirectory, g_ConfDirectory, g_LogDirectory});
  if (resolved != ERROR_SUCCESS) return resolved;
  if (g_RamdiskBootDetected) {
    CreateDirectoryW(g_ConfDirectory, nullptr);
    CreateDirectoryW(g_LogDirectory, nullptr);
    std::wcscpy(g_MetaDirectory, g_ConfDirectory);
    return ERROR_SUCCESS;
  }
  if (ReadProductRegistryValue(L"MetaDirectory", g_MetaDirectory) != ERROR_SUCCESS)
    std::wcscpy(g_MetaDirectory, g_ConfDirectory);
  return ERROR_SUCCESS;
}
