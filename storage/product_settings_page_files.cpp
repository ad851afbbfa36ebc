// The Windows system volume and the volumes that hold page files.
#include <cwchar>
#include <cwctype>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/volumes.h"
#include "storage/product_settings.h"
#include "storage/trace_log.h"

namespace {

constexpr const WCHAR* kTag = L"HbUtil";
// A page-file list is a few paths; anything larger is not one.
constexpr DWORD kMaxPageFileListBytes = 64 * 1024;

// Size query, then the data; the multi-string comes back as WCHAR units.
LSTATUS ReadMultiString(HKEY key, const WCHAR* name, std::vector<WCHAR>& text) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  if (type != REG_MULTI_SZ || size > kMaxPageFileListBytes) return static_cast<LSTATUS>(ERROR_INVALID_DATA);
  text.assign(size / sizeof(WCHAR) + 2, L'\0');
  size = static_cast<DWORD>((text.size() - 2) * sizeof(WCHAR));
  status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size);
  if (status != ERROR_SUCCESS) return status;
  // Always two terminators behind what was read, whatever the value held.
  text.resize(size / sizeof(WCHAR) + 2, L'\0');
  text[text.size() - 1] = text[text.size() - 2] = L'\0';
  return ERROR_SUCCESS;
}

// The volume that holds the system folder, found through the folder's mount
// point: its letter's, or on a volume without a letter a mount folder's or
// the volume's own path.
DWORD FindSystemVolumeName(WCHAR* name, bool quiet) {
  name[0] = L'\0';
  WCHAR system[kProductPathChars] = {};
  const UINT length = GetSystemDirectoryW(system, kProductPathChars);
  if (length < 3 || length >= kProductPathChars) return length == 0 ? GetLastError() : ERROR_BAD_PATHNAME;
  WCHAR root[kProductPathChars] = {};
  if (!GetVolumePathNameW(system, root, kProductPathChars) ||
      !GetVolumeNameForVolumeMountPointW(root, name, kProductPathChars)) {
    const DWORD error = GetLastError();
    if (!quiet) Trace(kTag, TRACE_ERROR, L"Could not get %s's volume name(%u)\n", system, error);
    name[0] = L'\0';
    return error != 0 ? error : ERROR_PATH_NOT_FOUND;
  }
  if (!quiet) Trace(kTag, TRACE_NOTICE, L"Windows system volume %s(%s)\n", root, name);
  return ERROR_SUCCESS;
}

size_t WithoutLastSeparator(const WCHAR* text) {
  size_t n = std::wcslen(text);
  if (n > 0 && text[n - 1] == L'\\') --n;
  return n;
}

}  // namespace

DWORD GetSystemVolumeName(WCHAR* name) { return FindSystemVolumeName(name, false); }

bool IsSystemVolumeName(const WCHAR* volumeName) {
  if (volumeName == nullptr || volumeName[0] == 0) return false;
  WCHAR system[kProductPathChars] = {};
  if (FindSystemVolumeName(system, true) != ERROR_SUCCESS) return false;
  const size_t a = WithoutLastSeparator(system), b = WithoutLastSeparator(volumeName);
  if (a != b) return false;
  for (size_t i = 0; i < a; ++i)
    if (std::towupper(system[i]) != std::towupper(volumeName[i])) return false;
  return true;
}

DWORD ReadPageFileList(HKEY key, PtrArray* array) {
  std::vector<WCHAR> text;
  LSTATUS status = ReadMultiString(key, L"ExistingPageFiles", text);
  if (status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) status = ReadMultiString(key, L"PagingFiles", text);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  size_t at = 0;
  while (at < text.size() && text[at] != L'\0') {
    const size_t start = at;
    while (text[at] != L'\0') ++at;  // the list ends in two terminators
    std::wstring_view entry(text.data() + start, at - start);
    ++at;
    // "C:\pagefile.sys 1024 2048": the path ends at the first blank.
    const size_t blank = entry.find(L' ');
    if (blank != std::wstring_view::npos) entry = entry.substr(0, blank);
    if (entry.rfind(L"\\??\\", 0) == 0) entry.remove_prefix(4);
    if (entry.empty()) continue;
    if (PtrArrayAddString(array, entry.data(), entry.size()) == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

int IsPagingFileVolume(const WCHAR* guidRoot) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMemoryManagementKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  PtrArray files;
  int found = 0;
  if (ReadPageFileList(key, &files) == ERROR_SUCCESS) {
    for (DWORD i = 0; i < files.count && !found; ++i) {
      const WCHAR* path = static_cast<const WCHAR*>(files.items[i]);
      if (path[0] == L'\0' || path[1] != L':') continue;
      const WCHAR root[4] = {path[0], L':', L'\\', L'\0'};
      WCHAR name[kProductPathChars] = {};
      if (!GetVolumeNameForVolumeMountPointW(root, name, kProductPathChars)) {
        DebugTrace(L"Could not get volume name for %s, rc: %u\n", root, GetLastError());
        continue;
      }
      found = std::wcscmp(name, guidRoot) == 0 ? 1 : 0;
    }
  }
  PtrArrayFree(&files);
  return found;
}
