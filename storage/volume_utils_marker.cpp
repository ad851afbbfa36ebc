// The marker a restore leaves on a restored system volume, so that the
// product on that system knows it was restored.
#include <cwchar>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "platform/time.h"
#include "storage/trace_log.h"
#include "storage/volume_utils.h"

namespace {

constexpr const WCHAR* kTag = L"HbUtil";
constexpr int kMarkerAttempts = 10;

// A root the marker path may be built on: "X:\" or "\\?\Volume{...}\", with
// no component that climbs or stays ("..", ".") and no forward slash, so the
// file lands inside that volume's own product folder.
bool IsPlainRoot(const WCHAR* root) {
  const size_t length = std::wcslen(root);
  if (length < 3 || length >= MAX_PATH || root[length - 1] != L'\\') return false;
  const bool letterRoot = length == 3 && root[1] == L':' &&
                          ((root[0] >= L'A' && root[0] <= L'Z') || (root[0] >= L'a' && root[0] <= L'z'));
  if (letterRoot) return true;
  if (std::wcsncmp(root, L"\\\\?\\", 4) != 0) return false;
  const WCHAR* body = root + 4;
  const size_t bodyLength = length - 5;  // without the prefix and the last backslash
  if (bodyLength == 0) return false;
  for (size_t i = 0; i < bodyLength; ++i) {
    const WCHAR c = body[i];
    if (c == L'\\' || c == L'/' || c == L':' || c < 0x20) return false;
  }
  return !(bodyLength <= 2 && body[0] == L'.' && (bodyLength == 1 || body[1] == L'.'));
}

}  // namespace

DWORD TouchSystemRestoredMarker(const WCHAR* volumeRoot) {
  if (volumeRoot == nullptr || !IsPlainRoot(volumeRoot)) return ERROR_INVALID_NAME;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  WCHAR path[MAX_PATH];
  if (FormatW(path, MAX_PATH, L"%sProgram Files\\Quendle\\Harborix\\Conf\\SYSTEM_RESTORED-%4d%02d%02d%02d%02d%02d",
              volumeRoot, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond) < 0)
    return ERROR_FILENAME_EXCED_RANGE;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    Trace(kTag, TRACE_NOTICE, L"Could not touch %s(%u)\n", path, error);
    return error;
  }
  CloseHandle(file);
  Trace(kTag, TRACE_NOTICE, L"%s touched successfully\n", path);
  return ERROR_SUCCESS;
}

DWORD MarkVolumeRestored(DWORD disk, DWORD partition) {
  WCHAR name[MAX_PATH] = {};
  for (int attempt = 0; attempt < kMarkerAttempts; ++attempt) {
    const DWORD error = FindVolumeNameForPartition(disk, partition, name);
    if (error == ERROR_SUCCESS) {
      Trace(kTag, TRACE_INFO, L"%u:%u volume name: %s\n", disk, partition, name);
      return TouchSystemRestoredMarker(name);
    }
    if (error != ERROR_FILE_NOT_FOUND) {
      Trace(kTag, TRACE_ERROR, L"Could not find volume name for %u:%u(%u)\n", disk, partition, error);
      return error;
    }
    Trace(kTag, TRACE_INFO, L"Volume name for %u:%u not found\n", disk, partition);
    Sleep(VolumeRetryDelayMarkerMs());
  }
  return ERROR_FILE_NOT_FOUND;
}
